// Checks of the values a user gives, so that each bad one gets one clear line instead of the
// library's bare "Invalid parameters".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ztdb {

// The library's limits on inputs, in bytes.
constexpr std::size_t kMaxUserIdBytes = 50;
constexpr std::size_t kMaxMemoBytes = 100;
constexpr std::size_t kMaxTemplateBytes = 1024;

// A decimal integer 0..2147483647 (digits only); Failure(kExitUsage) naming `what` otherwise.
std::int32_t ParseNonNegativeInt32(const std::string& text, const std::string& what);

// A decimal integer from `low` to `high` (0 <= low <= high, digits only); otherwise
// Failure(kExitUsage): "<what> must be <kind> from <low> to <high>, not '<text>'", where
// `kind` says what the number counts ("an integer", "a number of seconds").
std::int32_t ParseInt32InRange(const std::string& text, const std::string& what,
                               const std::string& kind, std::int32_t low, std::int32_t high);

// These throw Failure(kExitUsage) with the reason.
void CheckUserId(const std::string& userId);
void CheckMemo(const std::string& memo);
void CheckTemplateSize(std::size_t size, const std::string& what);

// The bytes of a template file ("-": standard input); Failure(kExitFile) when it cannot be
// read, Failure(kExitUsage) when it is larger than a template may be.
std::vector<std::uint8_t> ReadTemplateFile(const std::string& path);

// Writes `bytes` to `path` ("-": standard output), replacing it; Failure(kExitFile) with the
// system's reason on any error.
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace ztdb
