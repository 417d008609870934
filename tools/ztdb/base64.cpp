#include "base64.h"

#include <array>

namespace ztdb {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each base64 character, kInvalid for every other byte (its high bit tells a
// bad character in any OR of values).
constexpr std::uint8_t kInvalid = 0x80;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& value : table) {
        value = kInvalid;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = MakeDecodeTable();

}  // namespace

std::string EncodeBase64(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
        text += kAlphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits. The single byte 0x4D gives the indexes 19 and 16,
        // so the text is "TQ==".
        std::uint32_t group = bytes[i] << 16;
        if (rest == 2) {
            group |= bytes[i + 1] << 8;
        }
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

bool DecodeBase64(std::string_view text, std::vector<std::uint8_t>& bytes) {
    const std::size_t size = text.size();
    if (size % 4 != 0) {
        return false;
    }
    if (size == 0) {
        bytes.clear();
        return true;
    }
    // Only the last group may end in "=" or "=="; a "=" anywhere else is a bad character.
    const std::size_t padding = text[size - 1] != '=' ? 0 : text[size - 2] != '=' ? 1 : 2;
    bytes.resize(size / 4 * 3 - padding);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* out = bytes.data();
    const std::size_t whole = padding == 0 ? size : size - 4;
    // Bad characters are gathered and told once at the end: the loop has no branch for them.
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < whole; i += 4, out += 3) {
        const std::uint32_t a = kDecodeTable[in[i]];
        const std::uint32_t b = kDecodeTable[in[i + 1]];
        const std::uint32_t c = kDecodeTable[in[i + 2]];
        const std::uint32_t d = kDecodeTable[in[i + 3]];
        seen |= a | b | c | d;
        const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
        out[0] = static_cast<std::uint8_t>(group >> 16);
        out[1] = static_cast<std::uint8_t>(group >> 8);
        out[2] = static_cast<std::uint8_t>(group);
    }
    if (padding > 0) {
        const unsigned char* last = in + whole;
        const std::uint32_t a = kDecodeTable[last[0]];
        const std::uint32_t b = kDecodeTable[last[1]];
        const std::uint32_t c = padding == 1 ? kDecodeTable[last[2]] : 0;
        seen |= a | b | c;
        // Bits below the last whole byte must be zero, so that each byte string has one text.
        if ((padding == 1 && (c & 0x03) != 0) || (padding == 2 && (b & 0x0F) != 0)) {
            return false;
        }
        out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        if (padding == 1) {
            out[1] = static_cast<std::uint8_t>((b << 4) | (c >> 2));
        }
    }
    return (seen & kInvalid) == 0;
}

}  // namespace ztdb
