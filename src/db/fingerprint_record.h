// One cached row of the fingerprint table.
#pragma once

#include <cstdint>

// Buffer sizes of a record; texts include their terminating NUL.
constexpr std::uint32_t kUserIDBufferSize = 51;
constexpr std::uint32_t kMemoBufferSize = 101;
constexpr std::uint32_t kTemplateBufferSize = 1024;
constexpr std::uint32_t kMaxUserIDLength = kUserIDBufferSize - 1;
constexpr std::uint32_t kMaxMemoLength = kMemoBufferSize - 1;

// A fixed-size block of the C heap that never moves while it is in the list.
struct FingerprintRecord {
    // The record's order key in the list: it grows along the list and stays put while the
    // record is listed (the list gives the position). -1 for a record in no list.
    std::int32_t index;
    std::int32_t serial;
    char userID[kUserIDBufferSize];
    std::uint32_t userIDLength;
    std::int32_t fingerIndex;
    std::uint8_t template1[kTemplateBufferSize];
    std::uint32_t template1Size;
    std::uint8_t template2[kTemplateBufferSize];
    std::uint32_t template2Size;
    char memo[kMemoBufferSize];
    std::uint32_t memoLength;
};
