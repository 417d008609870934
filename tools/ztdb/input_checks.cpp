#include "input_checks.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "exit_codes.h"
#include "files.h"

namespace ztdb {

std::int32_t ParseNonNegativeInt32(const std::string& text, const std::string& what) {
    return ParseInt32InRange(text, what, "an integer", 0, std::numeric_limits<std::int32_t>::max());
}

std::int32_t ParseInt32InRange(const std::string& text, const std::string& what,
                               const std::string& kind, std::int32_t low, std::int32_t high) {
    const std::string reason = what + " must be " + kind + " from " + std::to_string(low) + " to " +
                               std::to_string(high) + ", not '" + text + "'";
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
    if (value < low || value > high) {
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
    // A std::string can hold a NUL, but a C string ends at it, so the ID would be cut short
    // wherever it is passed as one.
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
    const bool fromInput = path == "-";
    if (!fromInput) {
        // A folder or a device is no template; refused before anything is read of it.
        struct stat info {};
        // stat follows a symbolic link, so a link to a regular file passes. The check comes before
        // the open, which would wait on a FIFO that has no writer.
        if (stat(path.c_str(), &info) != 0) {
            throw Failure(kExitFile,
                          "cannot read template file: " + path + ": " + std::strerror(errno));
        }
        if (!S_ISREG(info.st_mode)) {
            throw Failure(kExitFile, "cannot read template file: " + path + ": not a regular file");
        }
    }
    // One byte past the limit tells an oversize template without reading it all.
    const std::string text = ReadFilePrefix(
        path, kMaxTemplateBytes + 1, fromInput ? "standard input" : "template file: " + path);
    // 1024 bytes pass; 1025 only show that the file holds at least that many, so the message gives
    // the limit and not a size.
    if (text.size() > kMaxTemplateBytes) {
        throw Failure(
            kExitUsage,
            (fromInput ? std::string("the template on standard input") : "template file " + path) +
                " is larger than " + std::to_string(kMaxTemplateBytes) + " bytes");
    }
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    WriteWholeFile(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace ztdb
