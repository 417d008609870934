#include "flat_json.h"

#include <array>
#include <string>

namespace ztdb {

namespace {

// Bytes that stand for themselves in a JSON string: printable ASCII but the quote and the
// backslash. DEL (0x7F) is one: JSON forbids only the control characters below 0x20.
constexpr std::array<bool, 256> MakePlainTable() {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) {
        table[c] = c != '"' && c != '\\';
    }
    return table;
}

constexpr std::array<bool, 256> kPlain = MakePlainTable();

// Longer integers might not fit in 64 bits, where JSON parsers differ; they are declined.
constexpr std::ptrdiff_t kMaxDigits = 18;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsBetween(char c, unsigned low, unsigned high) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 for none.
std::size_t Utf8Length(const char* p, const char* end) {
    const auto lead = static_cast<unsigned char>(*p);
    const std::ptrdiff_t room = end - p;
    // The range of the second byte after each lead byte; the others are all 0x80..0xBF.
    unsigned low = 0x80;
    unsigned high = 0xBF;
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (room < static_cast<std::ptrdiff_t>(length) || !IsBetween(p[1], low, high)) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!IsBetween(p[i], 0x80, 0xBF)) {
            return 0;
        }
    }
    return length;
}

void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

class Parser {
public:
    explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool Object(const FlatJsonMember& member) {
        SkipSpace();
        if (!Take('{')) {
            return false;
        }
        SkipSpace();
        if (!Take('}')) {
            for (;;) {
                std::string_view key;
                bool keyEscaped = false;
                if (p_ == end_ || *p_ != '"' || !String(keyBuffer_, key, keyEscaped)) {
                    return false;
                }
                SkipSpace();
                if (!Take(':')) {
                    return false;
                }
                SkipSpace();
                FlatJsonValue value;
                if (!Value(value)) {
                    return false;
                }
                member(key, value);
                SkipSpace();
                if (Take('}')) {
                    break;
                }
                if (!Take(',')) {
                    return false;
                }
                SkipSpace();
            }
        }
        SkipSpace();
        return p_ == end_;
    }

private:
    void SkipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
            ++p_;
        }
    }

    bool Take(char c) {
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    bool Value(FlatJsonValue& value) {
        if (p_ == end_) {
            return false;
        }
        if (*p_ == '"') {
            value.kind = FlatJsonValue::Kind::kString;
            return String(valueBuffer_, value.text, value.escaped);
        }
        if (*p_ == '-' || IsDigit(*p_)) {
            value.kind = FlatJsonValue::Kind::kInteger;
            return Integer(value.integer);
        }
        if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
            p_ += 4;
            value.kind = FlatJsonValue::Kind::kNull;
            return true;
        }
        return false;
    }

    // -?(0|[1-9][0-9]*). What may follow is left to the caller, which takes only a blank, ","
    // or "}": so "01", a fraction and an exponent are all declined there.
    bool Integer(std::int64_t& value) {
        const bool negative = Take('-');
        const char* digits = p_;
        if (p_ == end_ || !IsDigit(*p_)) {
            return false;
        }
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && IsDigit(*p_)) {
                ++p_;
            }
        }
        if (p_ - digits > kMaxDigits) {
            return false;
        }
        std::int64_t magnitude = 0;
        for (const char* d = digits; d != p_; ++d) {
            magnitude = magnitude * 10 + (*d - '0');
        }
        value = negative ? -magnitude : magnitude;
        return true;
    }

    // The string whose opening quote is at p_. Runs of bytes that need no decoding are only
    // passed over; `buffer` is filled only when an escape needs it.
    bool String(std::string& buffer, std::string_view& text, bool& escaped) {
        ++p_;
        const char* run = p_;  // the first byte not yet copied to `buffer`
        escaped = false;
        for (;;) {
            while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) {
                ++p_;
            }
            if (p_ == end_) {
                return false;
            }
            if (*p_ == '"') {
                if (escaped) {
                    buffer.append(run, p_);
                    text = buffer;
                } else {
                    text = std::string_view(run, static_cast<std::size_t>(p_ - run));
                }
                ++p_;
                return true;
            }
            if (*p_ == '\\') {
                if (!escaped) {
                    buffer.clear();
                    escaped = true;
                }
                buffer.append(run, p_);
                ++p_;
                if (!Escape(buffer)) {
                    return false;
                }
                run = p_;
                continue;
            }
            // A control character, or the lead byte of a UTF-8 sequence.
            const std::size_t length = Utf8Length(p_, end_);
            if (length == 0) {
                return false;
            }
            p_ += length;
        }
    }

    // The escape after a backslash, appended to `out` as UTF-8.
    bool Escape(std::string& out) {
        if (p_ == end_) {
            return false;
        }
        const char c = *p_++;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out += c;
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        std::uint32_t code = 0;
        if (!Hex4(code) || (code >= 0xDC00 && code <= 0xDFFF)) {
            return false;
        }
        // A high surrogate must be followed by the escape of a low one: together they are one
        // code point above U+FFFF.
        if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, code);
        return true;
    }

    bool Hex4(std::uint32_t& code) {
        if (end_ - p_ < 4) {
            return false;
        }
        code = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            const char c = *p_;
            std::uint32_t digit = 0;
            if (IsDigit(c)) {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
            code = code << 4 | digit;
        }
        return true;
    }

    const char* p_;
    const char* end_;
    std::string keyBuffer_;
    std::string valueBuffer_;
};

}  // namespace

bool ParseFlatJsonObject(std::string_view text, const FlatJsonMember& member) {
    return Parser(text).Object(member);
}

}  // namespace ztdb
