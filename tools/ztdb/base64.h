// Base64 (RFC 4648 standard alphabet, with padding) for templates in JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ztdb {

std::string EncodeBase64(const std::vector<std::uint8_t>& bytes);

// Decodes `text` into `bytes`, replacing what they held; false when `text` is not canonical
// padded base64 (no blanks, no missing padding, zero bits after the last byte), and then
// `bytes` holds nothing of use.
bool DecodeBase64(std::string_view text, std::vector<std::uint8_t>& bytes);

}  // namespace ztdb
