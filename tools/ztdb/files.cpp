#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Writes all of `size` bytes to `fd`; false with errno on a failure.
bool WriteAll(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t put = write(fd, data + written, size - written);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(put);
    }
    return true;
}

// Writes are gathered to this size, so that a file of short lines takes few system calls.
constexpr std::size_t kWriteChunk = 64 * 1024;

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

LineReader::LineReader(const std::string& path, std::size_t maxLine)
    : fd_(STDIN_FILENO),
      ownsFd_(path != "-"),
      what_(path == "-" ? "standard input" : path),
      maxLine_(maxLine) {
    if (ownsFd_) {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            Fail("read", what_, errno);
        }
    }
}

LineReader::~LineReader() {
    if (ownsFd_) {
        close(fd_);
    }
}

// Appends the next chunk of the file to the buffer; false at its end.
bool LineReader::Fill() {
    if (ended_) {
        return false;
    }
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("read", what_, errno);
        }
        if (got == 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }
}

bool LineReader::Next(std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    for (;;) {
        const std::size_t end = buffer_.find('\n', start_);
        const std::size_t stop = end == std::string::npos ? buffer_.size() : end;
        // What the line holds so far beyond the limit is dropped as it comes.
        const std::size_t room = maxLine_ > line.size() ? maxLine_ - line.size() : 0;
        const std::size_t take = std::min(stop - start_, room);
        line.append(buffer_, start_, take);
        tooLong = tooLong || stop - start_ > take;
        if (end != std::string::npos) {
            start_ = end + 1;
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return true;
        }
        buffer_.clear();
        start_ = 0;
        if (!Fill()) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return !line.empty() || tooLong;
        }
    }
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
    if (path == "-") {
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
    if (!WriteAll(fd, bytes.data(), bytes.size())) {
        const int error = errno;
        close(fd);
        Fail("write", path, error);
    }
    if (close(fd) != 0) {
        Fail("write", path, errno);
    }
}

FileWriter::FileWriter(const std::string& path)
    : what_(path == "-" ? "standard output" : path), target_(path) {
    if (path == "-") {
        // What the stream holds goes first, so that the output keeps its order.
        std::cout.flush();
        fd_ = STDOUT_FILENO;
        ownsFd_ = false;
        return;
    }
    struct stat info {};
    const bool exists = stat(path.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
        // Nothing can be renamed over a device or a pipe in its place; a folder fails here.
        fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            Fail("write", what_, errno);
        }
        return;
    }
    if (exists) {
        // The file a link leads to, so that the link stays and the file is replaced.
        if (char* real = realpath(path.c_str(), nullptr)) {
            target_ = real;
            std::free(real);
        }
    }
    std::string pattern = target_ + ".tmp-XXXXXX";
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0) {
        Fail("write", what_, errno);
    }
    temporary_ = pattern;
    if (exists) {
        // Who could read the old file can read the new one; at worst it stays 0600.
        (void)fchmod(fd_, info.st_mode & 07777);
    }
    buffer_.reserve(kWriteChunk);
}

FileWriter::~FileWriter() {
    if (ownsFd_ && fd_ >= 0) {
        close(fd_);
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
    }
}

void FileWriter::Write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kWriteChunk) {
        Flush();
    }
    if (bytes.size() >= kWriteChunk) {
        if (!WriteAll(fd_, bytes.data(), bytes.size())) {
            Fail("write", what_, errno);
        }
        return;
    }
    buffer_.append(bytes);
}

void FileWriter::Flush() {
    if (!WriteAll(fd_, buffer_.data(), buffer_.size())) {
        Fail("write", what_, errno);
    }
    buffer_.clear();
}

void FileWriter::Commit() {
    Flush();
    if (!ownsFd_) {
        return;
    }
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
        Fail("write", what_, errno);
    }
    if (!temporary_.empty()) {
        // rename replaces the old file in one step: a reader sees the old one or the new one.
        if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
            Fail("write", what_, errno);
        }
        temporary_.clear();
    }
}

}  // namespace ztdb
