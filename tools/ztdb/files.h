// Whole files read and written for the commands, "-" standing for standard input or output.
// Each failure is Failure(kExitFile) "cannot read|write <file>: <the system's reason>".
#pragma once

#include <string>

namespace ztdb {

// The bytes of `path`, or of standard input for "-".
std::string ReadWholeFile(const std::string& path);

// At most `limit` bytes of `path` (standard input for "-"); a failure says "cannot read
// <what>: <reason>".
std::string ReadFilePrefix(const std::string& path, std::size_t limit, const std::string& what);

// Writes `bytes` to `path`, creating or replacing it, or to standard output for "-".
void WriteWholeFile(const std::string& path, const std::string& bytes);

}  // namespace ztdb
