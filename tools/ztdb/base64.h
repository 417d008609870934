// Base64 (RFC 4648 standard alphabet, with padding) for templates in JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ztdb {

std::string EncodeBase64(const std::vector<std::uint8_t>& bytes);

// The decoded bytes, or nothing when `text` is not canonical padded base64.
std::optional<std::vector<std::uint8_t>> DecodeBase64(const std::string& text);

}  // namespace ztdb
