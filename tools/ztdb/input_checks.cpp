#include "input_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "exit_codes.h"
#include "files.h"

namespace ztdb {

std::int32_t ParseNonNegativeInt32(const std::string& text, const std::string& what) {
    const std::string reason =
        what + " must be an integer from 0 to 2147483647, not '" + text + "'";
    if (text.empty() || text.size() > 10) {
        throw Failure(kExitUsage, reason);
    }
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            throw Failure(kExitUsage, reason);
        }
        value = value * 10 + (c - '0');
    }
    if (value > std::numeric_limits<std::int32_t>::max()) {
        throw Failure(kExitUsage, reason);
    }
    return static_cast<std::int32_t>(value);
}

void CheckUserId(const std::string& userId) {
    if (userId.size() > kMaxUserIdBytes) {
        throw Failure(kExitUsage, "user ID is " + std::to_string(userId.size()) +
                                      " bytes; at most " + std::to_string(kMaxUserIdBytes) +
                                      " are allowed");
    }
    if (userId.find('\0') != std::string::npos) {
        throw Failure(kExitUsage, "user ID contains a NUL character");
    }
}

void CheckMemo(const std::string& memo) {
    if (memo.size() > kMaxMemoBytes) {
        throw Failure(kExitUsage, "memo is " + std::to_string(memo.size()) + " bytes; at most " +
                                      std::to_string(kMaxMemoBytes) + " are allowed");
    }
    if (memo.find('\0') != std::string::npos) {
        throw Failure(kExitUsage, "memo contains a NUL character");
    }
}

void CheckTemplateSize(std::size_t size, const std::string& what) {
    if (size > kMaxTemplateBytes) {
        throw Failure(kExitUsage, what + " is " + std::to_string(size) + " bytes; at most " +
                                      std::to_string(kMaxTemplateBytes) + " are allowed");
    }
}

std::vector<std::uint8_t> ReadTemplateFile(const std::string& path) {
    if (path == "-") {
        // One byte past the limit tells an oversize template without reading it all.
        const std::string text = ReadStandardInput(kMaxTemplateBytes + 1);
        if (text.size() > kMaxTemplateBytes) {
            throw Failure(kExitUsage, "the template on standard input is larger than " +
                                          std::to_string(kMaxTemplateBytes) + " bytes");
        }
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }
    // Checked first because an ifstream opens a folder without complaint.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        throw Failure(kExitFile,
                      "cannot read template file: " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw Failure(kExitFile, "cannot read template file: " + path + ": not a regular file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure(kExitFile,
                      "cannot read template file: " + path + ": " + std::strerror(errno));
    }
    // Read one byte past the limit, enough to tell an oversize file without reading it all.
    std::vector<std::uint8_t> bytes(kMaxTemplateBytes + 1);
    errno = 0;
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) {
        throw Failure(kExitFile, "cannot read template file: " + path + ": " +
                                     (errno != 0 ? std::strerror(errno) : "unknown error"));
    }
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxTemplateBytes) {
        throw Failure(kExitUsage, "template file " + path + " is larger than " +
                                      std::to_string(kMaxTemplateBytes) + " bytes");
    }
    return bytes;
}

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    WriteWholeFile(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace ztdb
