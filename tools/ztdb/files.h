// Whole files read and written for the commands, "-" standing for standard input or output.
// Each failure is Failure(kExitFile) "cannot read|write <file>: <the system's reason>".
#pragma once

#include <cstddef>
#include <string>

namespace ztdb {

// The bytes of `path`, or of standard input for "-".
std::string ReadWholeFile(const std::string& path);

// At most `limit` bytes of `path` (standard input for "-"); a failure says "cannot read
// <what>: <reason>".
std::string ReadFilePrefix(const std::string& path, std::size_t limit, const std::string& what);

// The lines of `path` (standard input for "-"), one at a time, so that a reader's memory does
// not grow with the file. A line ends at LF (a CR before it is dropped) or at the end of the
// file; one longer than `maxLine` bytes comes back cut, with `tooLong` set.
class LineReader {
public:
    LineReader(const std::string& path, std::size_t maxLine);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line; false after the last. A failure says "cannot read <file>: <reason>".
    bool Next(std::string& line, bool& tooLong);

private:
    bool Fill();

    int fd_;
    bool ownsFd_;
    std::string what_;
    std::size_t maxLine_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool ended_ = false;
};

// Writes `bytes` to `path`, creating or replacing it, or to standard output for "-".
void WriteWholeFile(const std::string& path, const std::string& bytes);

}  // namespace ztdb
