#include "platform/win32/codepage.h"

#include <climits>
#include <cstddef>
#include <cstdint>

#include "platform/win32/last_error.h"

namespace {

// What a conversion pass returns for ill-formed input instead of a unit count, when it
// refuses such input.
constexpr std::size_t kIllFormed = SIZE_MAX;

constexpr char32_t kReplacement = 0xFFFD;

// What a pass does with an ill-formed sequence: refuse the whole input (the caller's error
// flag) or put U+FFFD in its place (no flag, as Windows does then).
enum class IllFormed { kRefuse, kReplace };

int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

bool IsUtf8(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_UTF8;
}

// The argument checks that both directions share; the output may not be the input, and
// `flags` may hold nothing but `errorFlag`.
DWORD CheckArguments(UINT codePage, DWORD flags, DWORD errorFlag, const void* input, int count,
                     const void* output, int size) {
    if (input == nullptr || count == 0 || count < -1 || size < 0 ||
        (output == nullptr && size != 0) || input == output) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!IsUtf8(codePage)) {
        return ERROR_INVALID_PARAMETER;
    }
    return (flags & ~errorFlag) != 0 ? ERROR_INVALID_FLAGS : ERROR_SUCCESS;
}

// The number of units to convert: a count of -1 takes the text with its NUL.
template <typename Unit>
std::size_t InputLength(const Unit* text, int count) {
    if (count != -1) {
        return static_cast<std::size_t>(count);
    }
    std::size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length + 1;
}

// The UTF-8 form of `codePoint` in `bytes`; returns its length.
std::size_t EncodeUtf8(char32_t codePoint, char* bytes) {
    if (codePoint < 0x80) {
        bytes[0] = static_cast<char>(codePoint);
        return 1;
    }
    std::size_t length = codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
    static constexpr unsigned char kLeadMarks[] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (std::size_t i = length - 1; i > 0; --i) {
        bytes[i] = static_cast<char>(0x80 | (codePoint & 0x3F));
        codePoint >>= 6;
    }
    bytes[0] = static_cast<char>(kLeadMarks[length] | codePoint);
    return length;
}

bool IsHighSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Converts `count` UTF-16 units to UTF-8 and returns the number of bytes; `out` may be null
// to only count them. Each unpaired surrogate is one ill-formed unit.
std::size_t WideToUtf8(const WCHAR* in, std::size_t count, char* out, IllFormed illFormed) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char32_t codePoint = in[i];
        if (IsHighSurrogate(codePoint) && i + 1 < count && IsLowSurrogate(in[i + 1])) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (in[++i] - 0xDC00u);
        } else if (IsHighSurrogate(codePoint) || IsLowSurrogate(codePoint)) {
            if (illFormed == IllFormed::kRefuse) {
                return kIllFormed;
            }
            codePoint = kReplacement;
        }
        char bytes[4];
        const std::size_t length = EncodeUtf8(codePoint, bytes);
        for (std::size_t k = 0; out != nullptr && k < length; ++k) {
            out[written + k] = bytes[k];
        }
        written += length;
    }
    return written;
}

struct Decoded {
    char32_t codePoint;
    std::size_t length;  // the bytes taken: the sequence, or its maximal ill-formed subpart
    bool wellFormed;
};

// The sequence at the start of the `available` bytes at `in`. The ranges of the second byte
// after E0, ED, F0 and F4 rule out overlong forms, surrogates and values past U+10FFFF.
// An ill-formed sequence takes its maximal subpart, as Unicode recommends for replacement:
// a possible lead byte with the continuation bytes that fit it up to the first that does
// not (or the end), else the one byte.
Decoded DecodeUtf8(const unsigned char* in, std::size_t available) {
    const unsigned lead = in[0];
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t length = 0;
    char32_t codePoint = 0;
    unsigned secondLow = 0x80;
    unsigned secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        secondLow = lead == 0xE0 ? 0xA0 : secondLow;
        secondHigh = lead == 0xED ? 0x9F : secondHigh;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        secondLow = lead == 0xF0 ? 0x90 : secondLow;
        secondHigh = lead == 0xF4 ? 0x8F : secondHigh;
    } else {
        return {0, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i == available) {
            return {0, i, false};
        }
        const unsigned byte = in[i];
        const unsigned low = i == 1 ? secondLow : 0x80;
        const unsigned high = i == 1 ? secondHigh : 0xBF;
        if (byte < low || byte > high) {
            return {0, i, false};
        }
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    return {codePoint, length, true};
}

// Converts `count` UTF-8 bytes to UTF-16 and returns the number of units; `out` may be null
// to only count them.
std::size_t Utf8ToWide(const char* in, std::size_t count, WCHAR* out, IllFormed illFormed) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    std::size_t written = 0;
    for (std::size_t i = 0; i < count;) {
        Decoded decoded = DecodeUtf8(bytes + i, count - i);
        if (!decoded.wellFormed) {
            if (illFormed == IllFormed::kRefuse) {
                return kIllFormed;
            }
            decoded.codePoint = kReplacement;
        }
        i += decoded.length;
        if (decoded.codePoint < 0x10000) {
            if (out != nullptr) {
                out[written] = static_cast<WCHAR>(decoded.codePoint);
            }
            ++written;
        } else {
            const char32_t offset = decoded.codePoint - 0x10000;
            if (out != nullptr) {
                out[written] = static_cast<WCHAR>(0xD800 + (offset >> 10));
                out[written + 1] = static_cast<WCHAR>(0xDC00 + (offset & 0x3FF));
            }
            written += 2;
        }
    }
    return written;
}

// The result of a conversion that needs `required` units where `size` are available; a
// positive result with a nonzero size means the output is to be written.
int Outcome(std::size_t required, int size) {
    if (required == kIllFormed) {
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
    }
    // Too long for an int-sized buffer as well as for this one.
    if (required > static_cast<std::size_t>(INT_MAX) ||
        (size != 0 && required > static_cast<std::size_t>(size))) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    return static_cast<int>(required);
}

}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int wideCount, LPSTR narrow,
                        int narrowSize, LPCSTR defaultChar, BOOL* usedDefaultChar) {
    const DWORD error =
        CheckArguments(codePage, flags, WC_ERR_INVALID_CHARS, wide, wideCount, narrow, narrowSize);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    if (defaultChar != nullptr || usedDefaultChar != nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const IllFormed illFormed =
        (flags & WC_ERR_INVALID_CHARS) != 0 ? IllFormed::kRefuse : IllFormed::kReplace;
    const std::size_t count = InputLength(wide, wideCount);
    const int result = Outcome(WideToUtf8(wide, count, nullptr, illFormed), narrowSize);
    if (result > 0 && narrowSize != 0) {
        WideToUtf8(wide, count, narrow, illFormed);
    }
    return result;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR narrow, int narrowCount, WCHAR* wide,
                        int wideSize) {
    const DWORD error =
        CheckArguments(codePage, flags, MB_ERR_INVALID_CHARS, narrow, narrowCount, wide, wideSize);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    const IllFormed illFormed =
        (flags & MB_ERR_INVALID_CHARS) != 0 ? IllFormed::kRefuse : IllFormed::kReplace;
    const std::size_t count = InputLength(narrow, narrowCount);
    const int result = Outcome(Utf8ToWide(narrow, count, nullptr, illFormed), wideSize);
    if (result > 0 && wideSize != 0) {
        Utf8ToWide(narrow, count, wide, illFormed);
    }
    return result;
}
