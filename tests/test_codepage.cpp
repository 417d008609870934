#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/com/text_conversion.h"
#include "platform/win32/codepage.h"
#include "platform/win32/last_error.h"

namespace {

constexpr char kGuard = '\x5A';
constexpr WCHAR kWideGuard = 0x5A5A;

int ToNarrow(const OleString& wide, int count, char* out, int size, UINT codePage = CP_UTF8) {
    return WideCharToMultiByte(codePage, 0, wide.c_str(), count, out, size, nullptr, nullptr);
}

int ToWide(const std::string& narrow, int count, WCHAR* out, int size, UINT codePage = CP_UTF8) {
    return MultiByteToWideChar(codePage, 0, narrow.c_str(), count, out, size);
}

int Size(const std::string& text) {
    return static_cast<int>(text.size());
}
int Size(const OleString& text) {
    return static_cast<int>(text.size());
}

// Names each instance of a table-driven test, and prints its case, by the case's name.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

struct TextCase {
    const char* name;
    std::string narrow;
    OleString wide;
};
void PrintTo(const TextCase& c, std::ostream* out) {
    *out << c.name;
}

class CodepageTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(CodepageTextTest, WideToNarrow) {
    const TextCase& c = GetParam();
    const int length = Size(c.narrow);

    EXPECT_EQ(ToNarrow(c.wide, Size(c.wide), nullptr, 0), length);
    std::string out(static_cast<std::size_t>(length), kGuard);
    ASSERT_EQ(ToNarrow(c.wide, Size(c.wide), out.data(), length), length);
    EXPECT_EQ(out, c.narrow);

    // -1 converts and counts the NUL as well.
    EXPECT_EQ(ToNarrow(c.wide, -1, nullptr, 0), length + 1);
    std::string terminated(static_cast<std::size_t>(length) + 1, kGuard);
    ASSERT_EQ(ToNarrow(c.wide, -1, terminated.data(), length + 1), length + 1);
    EXPECT_EQ(terminated, c.narrow + '\0');
}

TEST_P(CodepageTextTest, NarrowToWide) {
    const TextCase& c = GetParam();
    const int length = Size(c.wide);

    EXPECT_EQ(ToWide(c.narrow, Size(c.narrow), nullptr, 0), length);
    OleString out(static_cast<std::size_t>(length), kWideGuard);
    ASSERT_EQ(ToWide(c.narrow, Size(c.narrow), out.data(), length), length);
    EXPECT_EQ(out, c.wide);

    EXPECT_EQ(ToWide(c.narrow, -1, nullptr, 0), length + 1);
    OleString terminated(static_cast<std::size_t>(length) + 1, kWideGuard);
    ASSERT_EQ(ToWide(c.narrow, -1, terminated.data(), length + 1), length + 1);
    EXPECT_EQ(terminated, c.wide + OLECHAR('\0'));
}

// Every size short of the need fails, and nothing at or past the size given is touched: a
// character that does not fit may not be written in part beyond the end either.
TEST_P(CodepageTextTest, ShortNarrowBufferIsRefused) {
    const TextCase& c = GetParam();
    const int need = Size(c.narrow) + 1;
    for (int size = 1; size < need; ++size) {
        SCOPED_TRACE(size);
        std::string out(static_cast<std::size_t>(need) + 1, kGuard);
        SetLastError(0);
        EXPECT_EQ(ToNarrow(c.wide, -1, out.data(), size), 0);
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(out.substr(static_cast<std::size_t>(size)),
                  std::string(out.size() - static_cast<std::size_t>(size), kGuard));
    }
    std::string exact(static_cast<std::size_t>(need) + 1, kGuard);
    EXPECT_EQ(ToNarrow(c.wide, -1, exact.data(), need), need);
    EXPECT_EQ(exact.back(), kGuard);
}

TEST_P(CodepageTextTest, ShortWideBufferIsRefused) {
    const TextCase& c = GetParam();
    const int need = Size(c.wide) + 1;
    for (int size = 1; size < need; ++size) {
        SCOPED_TRACE(size);
        OleString out(static_cast<std::size_t>(need) + 1, kWideGuard);
        SetLastError(0);
        EXPECT_EQ(ToWide(c.narrow, -1, out.data(), size), 0);
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(out.substr(static_cast<std::size_t>(size)),
                  OleString(out.size() - static_cast<std::size_t>(size), kWideGuard));
    }
    OleString exact(static_cast<std::size_t>(need) + 1, kWideGuard);
    EXPECT_EQ(ToWide(c.narrow, -1, exact.data(), need), need);
    EXPECT_EQ(exact.back(), kWideGuard);
}

// A hexadecimal escape would swallow a hexadecimal digit after it, hence the split literals.
INSTANTIATE_TEST_SUITE_P(
    Texts, CodepageTextTest,
    testing::Values(TextCase{"Ascii", "Hello, world", OLESTR("Hello, world")},
                    TextCase{"TwoByteBounds", "\xC2\x80\xDF\xBF", OLESTR("\u0080\u07FF")},
                    TextCase{"ThreeByteBounds", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
                             OLESTR("\u0800\uD7FF\uE000\uFFFF")},
                    TextCase{"FourByteBounds", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                             OLESTR("\U00010000\U0010FFFF")},
                    TextCase{"Mixed",
                             "Jos\xC3\xA9 \xE2\x82\xAC"
                             "5 \xF0\x9D\x84\x9E!",
                             OLESTR("Jos\u00E9 \u20AC")
                             "5 \U0001D11E!"}),
    CaseName<TextCase>);

TEST(Codepage, AnsiCodePageIsUtf8) {
    const OleString wide = OLESTR("\u00E9\u20AC\U0001D11E");
    const std::string narrow = "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";
    std::string out(narrow.size(), kGuard);
    ASSERT_EQ(ToNarrow(wide, Size(wide), out.data(), Size(out), CP_ACP), Size(narrow));
    EXPECT_EQ(out, narrow);
    OleString back(wide.size(), kWideGuard);
    ASSERT_EQ(ToWide(narrow, Size(narrow), back.data(), Size(back), CP_ACP), Size(wide));
    EXPECT_EQ(back, wide);
}

// With a count, a NUL is an ordinary character; with -1 it ends the text.
TEST(Codepage, EmbeddedNulFollowsTheCount) {
    const OleString wide(OLESTR("a\0b"), 3);
    const std::string narrow("a\0b", 3);

    std::string out(4, kGuard);
    EXPECT_EQ(ToNarrow(wide, 3, out.data(), 4), 3);
    EXPECT_EQ(out, narrow + kGuard);
    EXPECT_EQ(ToNarrow(wide, -1, out.data(), 4), 2);

    OleString back(4, kWideGuard);
    EXPECT_EQ(ToWide(narrow, 3, back.data(), 4), 3);
    EXPECT_EQ(back, wide + kWideGuard);
    EXPECT_EQ(ToWide(narrow, -1, back.data(), 4), 2);
}

TEST(Codepage, SizeQueryWritesNothing) {
    char out = kGuard;
    EXPECT_EQ(ToNarrow(OLESTR("\u20AC"), -1, &out, 0), 4);
    EXPECT_EQ(out, kGuard);
    WCHAR back = kWideGuard;
    EXPECT_EQ(ToWide("\xE2\x82\xAC", -1, &back, 0), 2);
    EXPECT_EQ(back, kWideGuard);
}

TEST(Codepage, SuccessLeavesTheLastError) {
    char out[8];
    WCHAR back[8];
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(ToNarrow(OLESTR("ok"), -1, out, 8), 3);
    EXPECT_EQ(ToWide("ok", -1, back, 8), 3);
    EXPECT_EQ(ToNarrow(OLESTR("ok"), -1, nullptr, 0), 3);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Checks that a conversion fails as ill-formed, both when sizing and when converting.
void ExpectIllFormed(const std::function<int(int size)>& convert) {
    for (int size : {0, 64}) {
        SCOPED_TRACE(size);
        SetLastError(0);
        EXPECT_EQ(convert(size), 0);
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
}

struct IllFormedNarrow {
    const char* name;
    std::string bytes;
};
void PrintTo(const IllFormedNarrow& c, std::ostream* out) {
    *out << c.name;
}

class CodepageIllFormedNarrowTest : public testing::TestWithParam<IllFormedNarrow> {};

TEST_P(CodepageIllFormedNarrowTest, IsRefused) {
    const std::string& bytes = GetParam().bytes;
    std::vector<WCHAR> out(64);
    ExpectIllFormed([&](int size) { return ToWide(bytes, Size(bytes), out.data(), size); });
    // Terminated, a cut-off sequence meets the NUL instead of a continuation byte.
    ExpectIllFormed([&](int size) { return ToWide(bytes, -1, out.data(), size); });
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, CodepageIllFormedNarrowTest,
    testing::Values(IllFormedNarrow{"StrayContinuation", "\x80"},
                    IllFormedNarrow{"StrayContinuationInText",
                                    "a\xBF"
                                    "b"},
                    IllFormedNarrow{"OverlongNul", "\xC0\x80"},
                    IllFormedNarrow{"OverlongTwoByte", "\xC1\xBF"},
                    IllFormedNarrow{"OverlongThreeByte", "\xE0\x9F\xBF"},
                    IllFormedNarrow{"OverlongFourByte", "\xF0\x8F\xBF\xBF"},
                    IllFormedNarrow{"EncodedHighSurrogate", "\xED\xA0\x80"},
                    IllFormedNarrow{"EncodedLowSurrogate", "\xED\xBF\xBF"},
                    IllFormedNarrow{"EncodedSurrogatePair", "\xED\xA0\xB4\xED\xB4\x9E"},
                    IllFormedNarrow{"AboveMaximum", "\xF4\x90\x80\x80"},
                    IllFormedNarrow{"LeadF5", "\xF5\x80\x80\x80"},
                    IllFormedNarrow{"FiveByteForm", "\xF8\x88\x80\x80\x80"},
                    IllFormedNarrow{"SixByteForm", "\xFC\x84\x80\x80\x80\x80"},
                    IllFormedNarrow{"ByteFE", "\xFE"}, IllFormedNarrow{"ByteFF", "ok\xFF"},
                    IllFormedNarrow{"TruncatedTwoByte", "ok\xC3"},
                    IllFormedNarrow{"TruncatedThreeByte", "ok\xE2\x82"},
                    IllFormedNarrow{"TruncatedFourByte", "ok\xF0\x9D\x84"},
                    IllFormedNarrow{"SecondByteNotContinuation",
                                    "\xC3"
                                    "A"},
                    IllFormedNarrow{"ThirdByteNotContinuation",
                                    "\xE2\x82"
                                    "A"},
                    IllFormedNarrow{"FourthByteNotContinuation",
                                    "\xF0\x9D\x84"
                                    "A"},
                    IllFormedNarrow{"NewLeadInsideSequence", "\xE2\xC3\xA9"}),
    CaseName<IllFormedNarrow>);

struct IllFormedWide {
    const char* name;
    OleString units;
};
void PrintTo(const IllFormedWide& c, std::ostream* out) {
    *out << c.name;
}

class CodepageIllFormedWideTest : public testing::TestWithParam<IllFormedWide> {};

TEST_P(CodepageIllFormedWideTest, IsRefused) {
    const OleString& units = GetParam().units;
    std::string out(64, kGuard);
    ExpectIllFormed([&](int size) { return ToNarrow(units, Size(units), out.data(), size); });
    ExpectIllFormed([&](int size) { return ToNarrow(units, -1, out.data(), size); });
}

INSTANTIATE_TEST_SUITE_P(Units, CodepageIllFormedWideTest,
                         testing::Values(IllFormedWide{"LoneHigh", {0xD800}},
                                         IllFormedWide{"HighAtEndOfText", {OLECHAR('o'), OLECHAR('k'), 0xDBFF}},
                                         IllFormedWide{"HighBeforeText", {0xD834, OLECHAR('a')}},
                                         IllFormedWide{"LoneLow", {0xDC00}},
                                         IllFormedWide{"LowBeforeHigh", {0xDD1E, 0xD834}},
                                         IllFormedWide{"HighBeforePair", {0xD834, 0xD834, 0xDD1E}},
                                         IllFormedWide{"LowAfterPair", {0xD834, 0xDD1E, 0xDD1E}}),
                         CaseName<IllFormedWide>);

// A count that ends inside a character leaves an incomplete one.
TEST(Codepage, CountThatCutsACharacterIsIllFormed) {
    char out[8];
    WCHAR back[8];
    SetLastError(0);
    EXPECT_EQ(ToNarrow(OLESTR("\U0001D11E"), 1, out, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    SetLastError(0);
    EXPECT_EQ(ToWide("\xE2\x82\xAC", 2, back, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

struct ArgumentCase {
    const char* name;
    std::function<int(char* narrow, WCHAR* wide)> call;
    DWORD error;
};
void PrintTo(const ArgumentCase& c, std::ostream* out) {
    *out << c.name;
}

class CodepageArgumentTest : public testing::TestWithParam<ArgumentCase> {};

TEST_P(CodepageArgumentTest, IsRefusedWritingNothing) {
    alignas(WCHAR) char narrow[8] = {kGuard};
    WCHAR wide[8] = {kWideGuard};
    SetLastError(0);
    EXPECT_EQ(GetParam().call(narrow, wide), 0);
    EXPECT_EQ(GetLastError(), GetParam().error);
    EXPECT_EQ(narrow[0], kGuard);
    EXPECT_EQ(wide[0], kWideGuard);
}

const OLECHAR kWideText[] = OLESTR("ab");
const char kNarrowText[] = "ab";
BOOL g_usedDefault = FALSE;

INSTANTIATE_TEST_SUITE_P(
    Arguments, CodepageArgumentTest,
    testing::Values(
        ArgumentCase{"ToNarrowNullInput",
                     [](char* n, WCHAR*) {
                         return WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, n, 8, nullptr,
                                                    nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowZeroCount",
                     [](char* n, WCHAR*) {
                         return WideCharToMultiByte(CP_UTF8, 0, kWideText, 0, n, 8, nullptr,
                                                    nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowCountBelowMinusOne",
                     [](char* n, WCHAR*) {
                         return WideCharToMultiByte(CP_UTF8, 0, kWideText, -2, n, 8, nullptr,
                                                    nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowNegativeSize",
                     [](char* n, WCHAR*) {
                         return WideCharToMultiByte(CP_UTF8, 0, kWideText, -1, n, -1, nullptr,
                                                    nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowNullOutputWithSize",
                     [](char*, WCHAR*) {
                         return WideCharToMultiByte(CP_UTF8, 0, kWideText, -1, nullptr, 8, nullptr,
                                                    nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowUnknownCodePage",
                     [](char* n, WCHAR*) {
                         return WideCharToMultiByte(1252, 0, kWideText, -1, n, 8, nullptr, nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowFlags",
                     [](char* n, WCHAR*) {
                         return WideCharToMultiByte(CP_UTF8, 0x80, kWideText, -1, n, 8, nullptr,
                                                    nullptr);
                     },
                     ERROR_INVALID_FLAGS},
        ArgumentCase{"ToNarrowDefaultChar",
                     [](char* n, WCHAR*) {
                         return WideCharToMultiByte(CP_UTF8, 0, kWideText, -1, n, 8, "?", nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowUsedDefaultChar",
                     [](char* n, WCHAR*) {
                         return WideCharToMultiByte(CP_UTF8, 0, kWideText, -1, n, 8, nullptr,
                                                    &g_usedDefault);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowSameBuffer",
                     [](char*, WCHAR* w) {
                         return WideCharToMultiByte(CP_UTF8, 0, w, 1, reinterpret_cast<char*>(w), 8,
                                                    nullptr, nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{
            "ToWideNullInput",
            [](char*, WCHAR* w) { return MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, w, 8); },
            ERROR_INVALID_PARAMETER},
        ArgumentCase{
            "ToWideZeroCount",
            [](char*, WCHAR* w) { return MultiByteToWideChar(CP_UTF8, 0, kNarrowText, 0, w, 8); },
            ERROR_INVALID_PARAMETER},
        ArgumentCase{
            "ToWideCountBelowMinusOne",
            [](char*, WCHAR* w) { return MultiByteToWideChar(CP_UTF8, 0, kNarrowText, -2, w, 8); },
            ERROR_INVALID_PARAMETER},
        ArgumentCase{
            "ToWideNegativeSize",
            [](char*, WCHAR* w) { return MultiByteToWideChar(CP_UTF8, 0, kNarrowText, -1, w, -1); },
            ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToWideNullOutputWithSize",
                     [](char*, WCHAR*) {
                         return MultiByteToWideChar(CP_UTF8, 0, kNarrowText, -1, nullptr, 8);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{
            "ToWideUnknownCodePage",
            [](char*, WCHAR* w) { return MultiByteToWideChar(437, 0, kNarrowText, -1, w, 8); },
            ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToWideFlags",
                     [](char*, WCHAR* w) {
                         return MultiByteToWideChar(CP_UTF8, 0x8, kNarrowText, -1, w, 8);
                     },
                     ERROR_INVALID_FLAGS},
        ArgumentCase{"ToWideSameBuffer",
                     [](char* n, WCHAR*) {
                         return MultiByteToWideChar(CP_UTF8, 0, n, 1, reinterpret_cast<WCHAR*>(n),
                                                    4);
                     },
                     ERROR_INVALID_PARAMETER}),
    CaseName<ArgumentCase>);

}  // namespace
