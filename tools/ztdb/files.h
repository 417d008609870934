// Files read and written for the commands, "-" standing for standard input or output.
// Each failure is Failure(kExitFile) "cannot read|write <file>: <the system's reason>".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// Writes `path` (standard output for "-") as it comes, so that a writer's memory does not grow
// with the file, yet whole or not at all: the bytes go to a file beside it under a unique name,
// which Commit renames over it, and which a writer destroyed before that removes. The new file
// is readable by its owner alone (0600), or as the file it replaces was; a link is followed,
// and the file it leads to replaced. A device, a pipe or anything else that is no regular file
// is written in place. A failure says "cannot write <file>: <reason>".
class FileWriter {
public:
    explicit FileWriter(const std::string& path);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void Write(std::string_view bytes);
    // Writes what is held and puts the file in place.
    void Commit();

private:
    void Flush();

    std::string what_;       // the file as failures name it
    std::string target_;     // what the temporary file replaces
    std::string temporary_;  // empty when written in place, or once renamed
    int fd_ = -1;
    bool ownsFd_ = true;
    std::string buffer_;
};

}  // namespace ztdb
