/*
 * Moves whole files, or standard input and output, between the system and strings in memory.
 * Reading goes through ReadFilePrefix, which opens and closes the descriptor and leaves the read
 * loop to ReadUpTo; ReadWholeFile takes the same path with a limit no file reaches. A system error
 * ends in Fail, which throws, so a string that is returned comes from a finished read.
 */
#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "exit_codes.h"

namespace ztdb {

namespace {

[[noreturn]] void Fail(const char* verb, const std::string& what, int error) {
    throw Failure(kExitFile, std::string("cannot ") + verb + " " + what + ": " +
                                 (error != 0 ? std::strerror(error) : "unknown error"));
}

// Reads up to `limit` bytes of `fd`; false with errno on a failure.
bool ReadUpTo(int fd, std::size_t limit, std::string& bytes) {
    char buffer[65536];
    while (bytes.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - bytes.size());
        // A pipe or terminal may hand over fewer bytes than asked, so a short read is not the end:
        // the loop stops at 0 bytes or at the limit.
        const ssize_t got = read(fd, buffer, want);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

}  // namespace

std::string ReadFilePrefix(const std::string& path, std::size_t limit, const std::string& what) {
    std::string bytes;
    if (path == "-") {
        if (!ReadUpTo(STDIN_FILENO, limit, bytes)) {
            Fail("read", what, errno);
        }
        return bytes;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail("read", what, errno);
    }
    // A folder opens, but reading it fails with EISDIR; checked so that the reason is that.
    const bool read = ReadUpTo(fd, limit, bytes);
    // close may change errno, so the reason for a failed read is kept first.
    const int error = errno;
    close(fd);
    if (!read) {
        Fail("read", what, error);
    }
    return bytes;
}

std::string ReadWholeFile(const std::string& path) {
    return ReadFilePrefix(path, std::string().max_size(), path == "-" ? "standard input" : path);
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
    if (path == "-") {
        // Streams need not set errno, so it is cleared here: a failure without a reason then says
        // "unknown error" instead of a stale one.
        errno = 0;
        std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::cout.flush();
        if (!std::cout) {
            Fail("write", "standard output", errno);
        }
        return;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        Fail("write", path, errno);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        // write may take only part of the bytes; if 4 of 10 went out, the next round sends 6 from
        // offset 4.
        const ssize_t put = write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            close(fd);
            Fail("write", path, error);
        }
        written += static_cast<std::size_t>(put);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (close(fd) != 0) {
        Fail("write", path, errno);
    }
}

}  // namespace ztdb
