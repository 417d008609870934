/*
 * Checks WideCharToMultiByte and MultiByteToWideChar between UTF-16 and UTF-8: output, returned
 * counts, the last error and what is left untouched in the buffer. Tables of named cases drive the
 * parameterized tests, and short single tests cover the rest. Most calls go through ToNarrow and
 * ToWide, while the cases with bad arguments call the functions directly so that they can pass
 * what those helpers cannot. The last error is state that outlives a call, so tests that read it
 * set it to a known value first. Buffers start out filled with a guard value, which shows
 * afterwards which units were written.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/com/text_conversion.h"
#include "platform/win32/codepage.h"
#include "platform/win32/last_error.h"

namespace {

// No text in the tables contains this character, so a guard that is still there means that the
// unit was not written.
constexpr char kGuard = '\x5A';
// Both bytes equal kGuard, so a write that touches just half of a wide unit shows as well.
constexpr WCHAR kWideGuard = 0x5A5A;

// Passes c_str() so that a count of -1 finds a NUL at the end of the string. The two trailing
// pointers stay null because the conversion refuses either of them for UTF-8, as the
// ToNarrowDefaultChar and ToNarrowUsedDefaultChar cases check.
int ToNarrow(const OleString& wide, int count, char* out, int size, UINT codePage = CP_UTF8,
             DWORD flags = 0) {
    return WideCharToMultiByte(codePage, flags, wide.c_str(), count, out, size, nullptr, nullptr);
}

// The same wrapper for the other direction. Here size counts WCHAR units and not bytes, while
// count is in bytes.
int ToWide(const std::string& narrow, int count, WCHAR* out, int size, UINT codePage = CP_UTF8,
           DWORD flags = 0) {
    return MultiByteToWideChar(codePage, flags, narrow.c_str(), count, out, size);
}

// The conversions take and return int, so this avoids a cast at each comparison. The NUL at the
// end is not counted; callers that convert with -1 add 1 themselves. The two overloads let
// ExpectConvertsTo measure either kind of string.
int Size(const std::string& text) {
    return static_cast<int>(text.size());
}
int Size(const OleString& text) {
    return static_cast<int>(text.size());
}

// Names each instance of a table-driven test, and prints its case, by the case's name.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param) {
    // GoogleTest needs names that are unique within a suite and made of letters and digits, so a
    // new case must follow that or registration fails.
    return param.param.name;
}

// One well-formed text in both encodings, used in both directions. Neither string may hold a NUL
// inside, because the conversions with a count of -1 would stop there and the expected lengths
// would no longer match.
struct TextCase {
    const char* name;
    std::string narrow;
    OleString wide;
};
// GoogleTest finds this by argument-dependent lookup. Without it a failure would print the raw
// bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* out) {
    *out << c.name;
}

// Adds nothing to the base class but ties the tests below to the Texts table, so that a new row
// there runs through both directions and both short-buffer tests.
class CodepageTextTest : public testing::TestWithParam<TextCase> {};

// The error flag changes nothing for well-formed text.
TEST_P(CodepageTextTest, WideToNarrow) {
    const TextCase& c = GetParam();
    // The length in bytes without the NUL. For "Mixed" it is 3 + 2 + 1 + 3 + 1 + 1 + 4 + 1 = 16,
    // from 11 UTF-16 units.
    const int length = Size(c.narrow);
    for (DWORD flags : {DWORD{0}, WC_ERR_INVALID_CHARS}) {
        SCOPED_TRACE(flags);
        // Null output with size 0 asks for the size. With an explicit count no NUL is added, so
        // "Mixed" gives 16 here and 17 with -1.
        EXPECT_EQ(ToNarrow(c.wide, Size(c.wide), nullptr, 0, CP_UTF8, flags), length);
        std::string out(static_cast<std::size_t>(length), kGuard);
        // ASSERT ends the test when the count is wrong, since comparing the contents after a
        // failed conversion would only add noise.
        ASSERT_EQ(ToNarrow(c.wide, Size(c.wide), out.data(), length, CP_UTF8, flags), length);
        EXPECT_EQ(out, c.narrow);

        // -1 converts and counts the NUL as well.
        EXPECT_EQ(ToNarrow(c.wide, -1, nullptr, 0, CP_UTF8, flags), length + 1);
        // The place of the NUL starts as a guard too, so the comparison below shows that the
        // conversion itself wrote the NUL.
        std::string terminated(static_cast<std::size_t>(length) + 1, kGuard);
        ASSERT_EQ(ToNarrow(c.wide, -1, terminated.data(), length + 1, CP_UTF8, flags), length + 1);
        // Adding the character '\0' makes the string one longer, whereas adding the literal "\0"
        // would add nothing.
        EXPECT_EQ(terminated, c.narrow + '\0');
    }
}

TEST_P(CodepageTextTest, NarrowToWide) {
    const TextCase& c = GetParam();
    // Counted in UTF-16 units, so a character above U+FFFF adds 2. "FourByteBounds" has 8 bytes
    // and 4 units.
    const int length = Size(c.wide);
    for (DWORD flags : {DWORD{0}, MB_ERR_INVALID_CHARS}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(ToWide(c.narrow, Size(c.narrow), nullptr, 0, CP_UTF8, flags), length);
        OleString out(static_cast<std::size_t>(length), kWideGuard);
        ASSERT_EQ(ToWide(c.narrow, Size(c.narrow), out.data(), length, CP_UTF8, flags), length);
        EXPECT_EQ(out, c.wide);

        // As in the other direction, -1 makes the NUL part of the input and of the count returned.
        EXPECT_EQ(ToWide(c.narrow, -1, nullptr, 0, CP_UTF8, flags), length + 1);
        OleString terminated(static_cast<std::size_t>(length) + 1, kWideGuard);
        ASSERT_EQ(ToWide(c.narrow, -1, terminated.data(), length + 1, CP_UTF8, flags), length + 1);
        EXPECT_EQ(terminated, c.wide + OLECHAR('\0'));
    }
}

// Every size short of the need fails, and nothing at or past the size given is touched: a
// character that does not fit may not be written in part beyond the end either.
TEST_P(CodepageTextTest, ShortNarrowBufferIsRefused) {
    const TextCase& c = GetParam();
    // The NUL is part of the need because the calls below pass -1. A buffer that holds all the
    // characters but not the NUL is therefore still too short.
    const int need = Size(c.narrow) + 1;
    // Starts at 1 because size 0 is a request for the length and would succeed. "TwoByteBounds"
    // needs 5, so sizes 1 to 4 are tried, and sizes 1 and 3 end in the middle of a character.
    for (int size = 1; size < need; ++size) {
        SCOPED_TRACE(size);
        // One unit longer than the need, so that a write past the end lands in memory the test
        // owns and can inspect.
        std::string out(static_cast<std::size_t>(need) + 1, kGuard);
        // Cleared on each round, or the error left by the previous size could pass for the one
        // expected now.
        SetLastError(0);
        EXPECT_EQ(ToNarrow(c.wide, -1, out.data(), size), 0);
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        // Compares just the part from size onwards. What a failed call leaves in front of that is
        // not checked, so callers should not count on it.
        EXPECT_EQ(out.substr(static_cast<std::size_t>(size)),
                  std::string(out.size() - static_cast<std::size_t>(size), kGuard));
    }
    // The counterpart of the loop: exactly the needed size succeeds, and the extra unit at the end
    // keeps its guard.
    std::string exact(static_cast<std::size_t>(need) + 1, kGuard);
    EXPECT_EQ(ToNarrow(c.wide, -1, exact.data(), need), need);
    EXPECT_EQ(exact.back(), kGuard);
}

TEST_P(CodepageTextTest, ShortWideBufferIsRefused) {
    const TextCase& c = GetParam();
    // Counted in units with the NUL. "FourByteBounds" needs 5, and sizes 1 and 3 split a surrogate
    // pair, which must not leave a half beyond the size given.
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
    // The exact size must succeed here too, without touching the unit after the NUL.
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
                             OLESTR("Jos\u00E9 \u20AC") "5 \U0001D11E!"}),
    CaseName<TextCase>);

// CP_ACP must give the same bytes as UTF-8 in both directions. The text has characters of 2, 3 and
// 4 bytes, so 4 UTF-16 units become 9 bytes and come back as 4 units.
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
    // The length is given explicitly because a string built from the bare literal would end at the
    // NUL inside it.
    const OleString wide(OLESTR("a\0b"), 3);
    const std::string narrow("a\0b", 3);

    // One unit longer than the 3 converted, so the last one must still be the guard. This also
    // shows that no NUL is added after a counted text.
    std::string out(4, kGuard);
    EXPECT_EQ(ToNarrow(wide, 3, out.data(), 4), 3);
    EXPECT_EQ(out, narrow + kGuard);
    // Stops at the NUL inside: "a" and the NUL make 2, and the "b" is not reached.
    EXPECT_EQ(ToNarrow(wide, -1, out.data(), 4), 2);

    OleString back(4, kWideGuard);
    EXPECT_EQ(ToWide(narrow, 3, back.data(), 4), 3);
    EXPECT_EQ(back, wide + kWideGuard);
    EXPECT_EQ(ToWide(narrow, -1, back.data(), 4), 2);
}

// A size of 0 makes the call a query even when the output pointer is not null. The euro sign takes
// 3 bytes plus the NUL, so 4, and in the other direction 1 unit plus the NUL, so 2.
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
    // Any nonzero value that a successful conversion has no reason to set would do. It has to
    // survive two conversions and a size query, so callers must look at the returned count first
    // and at the last error only after a 0.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(ToNarrow(OLESTR("ok"), -1, out, 8), 3);
    EXPECT_EQ(ToWide("ok", -1, back, 8), 3);
    EXPECT_EQ(ToNarrow(OLESTR("ok"), -1, nullptr, 0), 3);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Checks that a conversion fails as ill-formed, both when sizing and when converting.
void ExpectIllFormed(const std::function<int(int size)>& convert) {
    // Size 0 shows that the query validates the text as well. 64 is more than any text tested here
    // needs, so lack of room cannot be the cause of the failure.
    for (int size : {0, 64}) {
        SCOPED_TRACE(size);
        SetLastError(0);
        EXPECT_EQ(convert(size), 0);
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
}

// Checks that `convert(out, size)` gives `expected`: the size it asks for, then that many
// units written and nothing past them, a success that leaves the last error, and a buffer
// one unit short refused.
template <typename Unit, typename Convert>
void ExpectConvertsTo(Convert convert, const std::basic_string<Unit>& expected, Unit guard) {
    // Overload resolution picks the Size for Unit. The expected text must include the NUL if
    // convert passes a count of -1.
    const int need = Size(expected);
    // Set once before both the query and the conversion, then checked after them, so neither may
    // change it.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(convert(nullptr, 0), need);
    // The extra unit is not announced to convert, which is told need. It must still hold the guard
    // when the whole string is compared.
    std::basic_string<Unit> out(static_cast<std::size_t>(need) + 1, guard);
    EXPECT_EQ(convert(out.data(), need), need);
    EXPECT_EQ(out, expected + guard);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // With a need of 1, one unit less would be size 0, which is a query and returns 1 instead of
    // failing. A single U+FFFD in UTF-16 is such a case.
    if (need > 1) {
        SetLastError(0);
        EXPECT_EQ(convert(out.data(), need - 1), 0);
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
}

const OleString kFffd = OLESTR("\uFFFD");
// The same character as kFffd, which is one UTF-16 unit but three UTF-8 bytes. An unpaired
// surrogate therefore grows from one unit to three bytes when it is replaced.
const std::string kFffdBytes = "\xEF\xBF\xBD";

// Builds the expected text for input in which several subparts in a row are ill-formed.
OleString Fffd(std::size_t times) {
    return OleString(times, kFffd[0]);
}

// Each row must hold at least one ill-formed sequence, as the same bytes have to fail with the
// error flag and be replaced without it. The bytes may not contain a NUL, since they are also
// converted with a count of -1.
struct IllFormedNarrow {
    const char* name;
    std::string bytes;
    OleString replaced;  // without the error flag: each maximal ill-formed subpart one U+FFFD
};
void PrintTo(const IllFormedNarrow& c, std::ostream* out) {
    *out << c.name;
}

class CodepageIllFormedNarrowTest : public testing::TestWithParam<IllFormedNarrow> {};

TEST_P(CodepageIllFormedNarrowTest, IsRefusedWithErrorFlag) {
    const std::string& bytes = GetParam().bytes;
    std::vector<WCHAR> out(64);
    // Both code pages are run because CP_ACP stands for UTF-8 here and must treat bad input the
    // same way.
    for (UINT codePage : {CP_UTF8, CP_ACP}) {
        SCOPED_TRACE(codePage);
        ExpectIllFormed([&](int size) {
            return ToWide(bytes, Size(bytes), out.data(), size, codePage, MB_ERR_INVALID_CHARS);
        });
        // Terminated, a cut-off sequence meets the NUL instead of a continuation byte.
        ExpectIllFormed([&](int size) {
            return ToWide(bytes, -1, out.data(), size, codePage, MB_ERR_INVALID_CHARS);
        });
    }
}

TEST_P(CodepageIllFormedNarrowTest, IsReplacedWithoutFlag) {
    const IllFormedNarrow& c = GetParam();
    for (UINT codePage : {CP_UTF8, CP_ACP}) {
        SCOPED_TRACE(codePage);
        ExpectConvertsTo(
            [&](WCHAR* out, int size) {
                return ToWide(c.bytes, Size(c.bytes), out, size, codePage);
            },
            c.replaced, kWideGuard);
        // The NUL must come through as a character of its own and not be taken into a cut-off
        // sequence. "ok\xC3" gives 3 units with a count and 4 with -1.
        ExpectConvertsTo(
            [&](WCHAR* out, int size) { return ToWide(c.bytes, -1, out, size, codePage); },
            c.replaced + OLECHAR('\0'), kWideGuard);
    }
}

// How many U+FFFD a row expects depends on how far its bytes could still begin a valid character.
// After E0 the next byte must be A0 to BF, so in E0 9F BF the lead stands alone and the other two
// are strays, which makes 3. E2 82 is a valid beginning, so cut off there it counts as 1. In the
// same way ED accepts 80 to 9F, F0 accepts 90 to BF and F4 accepts 80 to 8F as second byte, which
// decides the surrogate, overlong and maximum rows.
INSTANTIATE_TEST_SUITE_P(
    Bytes, CodepageIllFormedNarrowTest,
    testing::Values(
        IllFormedNarrow{"StrayContinuation", "\x80", kFffd},
        IllFormedNarrow{"StrayContinuationInText",
                        "a\xBF"
                        "b",
                        OLESTR("a\uFFFDb")},
        IllFormedNarrow{"OverlongNul", "\xC0\x80", Fffd(2)},
        IllFormedNarrow{"OverlongTwoByte", "\xC1\xBF", Fffd(2)},
        IllFormedNarrow{"OverlongThreeByte", "\xE0\x9F\xBF", Fffd(3)},
        IllFormedNarrow{"OverlongFourByte", "\xF0\x8F\xBF\xBF", Fffd(4)},
        IllFormedNarrow{"EncodedHighSurrogate", "\xED\xA0\x80", Fffd(3)},
        IllFormedNarrow{"EncodedLowSurrogate", "\xED\xBF\xBF", Fffd(3)},
        IllFormedNarrow{"EncodedSurrogatePair", "\xED\xA0\xB4\xED\xB4\x9E", Fffd(6)},
        IllFormedNarrow{"AboveMaximum", "\xF4\x90\x80\x80", Fffd(4)},
        IllFormedNarrow{"LeadF5", "\xF5\x80\x80\x80", Fffd(4)},
        IllFormedNarrow{"FiveByteForm", "\xF8\x88\x80\x80\x80", Fffd(5)},
        IllFormedNarrow{"SixByteForm", "\xFC\x84\x80\x80\x80\x80", Fffd(6)},
        IllFormedNarrow{"ByteFE", "\xFE", kFffd},
        IllFormedNarrow{"ByteFF", "ok\xFF", OLESTR("ok\uFFFD")},
        IllFormedNarrow{"TruncatedTwoByte", "ok\xC3", OLESTR("ok\uFFFD")},
        IllFormedNarrow{"TruncatedThreeByte", "ok\xE2\x82", OLESTR("ok\uFFFD")},
        IllFormedNarrow{"TruncatedFourByte", "ok\xF0\x9D\x84", OLESTR("ok\uFFFD")},
        IllFormedNarrow{"SecondByteNotContinuation",
                        "\xC3"
                        "A",
                        OLESTR("\uFFFDA")},
        IllFormedNarrow{"ThirdByteNotContinuation",
                        "\xE2\x82"
                        "A",
                        OLESTR("\uFFFDA")},
        IllFormedNarrow{"FourthByteNotContinuation",
                        "\xF0\x9D\x84"
                        "A",
                        OLESTR("\uFFFDA")},
        IllFormedNarrow{"NewLeadInsideSequence", "\xE2\xC3\xA9", OLESTR("\uFFFD\u00E9")},
        // A cut sequence takes only its own bytes: the character after it stays.
        IllFormedNarrow{"AstralAfterCutSequence", "\xF0\x9F\xF0\x9F\x98\x80",
                        OLESTR("\uFFFD\U0001F600")},
        IllFormedNarrow{"CutAstralAtHighestPrefix", "\xF4\x8F\xBF\x7F", OLESTR("\uFFFD\u007F")},
        // The example of the Unicode Standard's section on U+FFFD substitution.
        IllFormedNarrow{"UnicodeStandardExample",
                        "a\xF1\x80\x80\xE1\x80\xC2"
                        "b\x80"
                        "c\x80\xBF"
                        "d",
                        OLESTR("a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd")}),
    CaseName<IllFormedNarrow>);

// The counterpart for UTF-16, where the only ill-formed input is a surrogate without its partner.
// As above, the units may not contain a NUL.
struct IllFormedWide {
    const char* name;
    OleString units;
    std::string replaced;  // without the error flag: each unpaired surrogate U+FFFD
};
void PrintTo(const IllFormedWide& c, std::ostream* out) {
    *out << c.name;
}

class CodepageIllFormedWideTest : public testing::TestWithParam<IllFormedWide> {};

TEST_P(CodepageIllFormedWideTest, IsRefusedWithErrorFlag) {
    const OleString& units = GetParam().units;
    std::string out(64, kGuard);
    for (UINT codePage : {CP_UTF8, CP_ACP}) {
        SCOPED_TRACE(codePage);
        ExpectIllFormed([&](int size) {
            return ToNarrow(units, Size(units), out.data(), size, codePage, WC_ERR_INVALID_CHARS);
        });
        // With -1 a high surrogate at the end is followed by the NUL instead of the end of the
        // input. That is no low surrogate, so the text must still be refused.
        ExpectIllFormed([&](int size) {
            return ToNarrow(units, -1, out.data(), size, codePage, WC_ERR_INVALID_CHARS);
        });
    }
}

TEST_P(CodepageIllFormedWideTest, IsReplacedWithoutFlag) {
    const IllFormedWide& c = GetParam();
    for (UINT codePage : {CP_UTF8, CP_ACP}) {
        SCOPED_TRACE(codePage);
        ExpectConvertsTo(
            [&](char* out, int size) {
                return ToNarrow(c.units, Size(c.units), out, size, codePage);
            },
            c.replaced, kGuard);
        // The NUL after an unpaired high surrogate must be kept: "LoneHigh" gives 3 bytes with a
        // count and 4 with -1.
        ExpectConvertsTo(
            [&](char* out, int size) { return ToNarrow(c.units, -1, out, size, codePage); },
            c.replaced + '\0', kGuard);
    }
}

// A high surrogate that is not followed by a low one is replaced alone, and the next unit is
// looked at afresh. In D834 D834 DD1E the first unit becomes EF BF BD and the other two still form
// U+1D11E, F0 9D 84 9E, which makes 7 bytes. "LowBeforeHigh" has both halves in the wrong order,
// so neither pairs and the result is 6 bytes.
INSTANTIATE_TEST_SUITE_P(
    Units, CodepageIllFormedWideTest,
    testing::Values(
        IllFormedWide{"LoneHigh", {0xD800}, kFffdBytes},
        IllFormedWide{"HighAtEndOfText", {OLECHAR('o'), OLECHAR('k'), 0xDBFF}, "ok" + kFffdBytes},
        IllFormedWide{"HighBeforeText", {0xD834, OLECHAR('a')}, kFffdBytes + "a"},
        IllFormedWide{"LoneLow", {0xDC00}, kFffdBytes},
        IllFormedWide{"LowBeforeHigh", {0xDD1E, 0xD834}, kFffdBytes + kFffdBytes},
        IllFormedWide{"HighBeforePair", {0xD834, 0xD834, 0xDD1E}, kFffdBytes + "\xF0\x9D\x84\x9E"},
        IllFormedWide{"LowAfterPair", {0xD834, 0xDD1E, 0xDD1E}, "\xF0\x9D\x84\x9E" + kFffdBytes}),
    CaseName<IllFormedWide>);

// A count that ends inside a character leaves an incomplete one.
TEST(Codepage, CountThatCutsACharacterIsIllFormed) {
    // Two UTF-16 units, so a count of 1 leaves the high surrogate. The euro sign below has three
    // bytes, so a count of 2 leaves E2 82. The rest of the character lies right behind in memory,
    // and the conversion may not use it to complete the text.
    const OleString astral = OLESTR("\U0001D11E");
    const std::string euro = "\xE2\x82\xAC";
    char out[8];
    WCHAR back[8];
    ExpectIllFormed(
        [&](int size) { return ToNarrow(astral, 1, out, size, CP_UTF8, WC_ERR_INVALID_CHARS); });
    ExpectIllFormed(
        [&](int size) { return ToWide(euro, 2, back, size, CP_UTF8, MB_ERR_INVALID_CHARS); });

    // Without the flag each remainder becomes one U+FFFD: 3 bytes here, and a single unit in the
    // call below.
    ExpectConvertsTo([&](char* o, int size) { return ToNarrow(astral, 1, o, size); }, kFffdBytes,
                     kGuard);
    ExpectConvertsTo([&](WCHAR* o, int size) { return ToWide(euro, 2, o, size); }, kFffd,
                     kWideGuard);
}

// A call with one unacceptable argument and the error it must give. The test supplies the flags
// and both buffers; the other arguments are fixed inside call, which uses the buffer of its
// direction and ignores the other.
struct ArgumentCase {
    const char* name;
    DWORD errorFlag;  // the flag that the case's direction takes; tried as well as none
    std::function<int(DWORD flags, char* narrow, WCHAR* wide)> call;
    DWORD error;
};
void PrintTo(const ArgumentCase& c, std::ostream* out) {
    *out << c.name;
}

class CodepageArgumentTest : public testing::TestWithParam<ArgumentCase> {};

TEST_P(CodepageArgumentTest, IsRefusedWritingNothing) {
    // Tried with and without the error flag, so that the refusal is shown not to depend on it.
    for (DWORD flags : {DWORD{0}, GetParam().errorFlag}) {
        SCOPED_TRACE(flags);
        // ToWideSameBuffer passes this array as a WCHAR buffer too, hence the alignment. The guard
        // sits in the first element, where output would begin, and the remaining elements are
        // zero.
        alignas(WCHAR) char narrow[8] = {kGuard};
        WCHAR wide[8] = {kWideGuard};
        SetLastError(0);
        EXPECT_EQ(GetParam().call(flags, narrow, wide), 0);
        EXPECT_EQ(GetLastError(), GetParam().error);
        EXPECT_EQ(narrow[0], kGuard);
        EXPECT_EQ(wide[0], kWideGuard);
    }
}

// Well-formed and short: with its NUL it takes 3 units, which fit in the 8 offered, so neither the
// text nor the room can cause a refusal.
const OLECHAR kWideText[] = OLESTR("ab");
const char kNarrowText[] = "ab";
// Only its address is used, as a pointer that is not null. The test does not read the value.
BOOL g_usedDefault = FALSE;

// Flags of Windows that these code pages do not take.
constexpr DWORD kNoBestFitChars = 0x400;  // WC_NO_BEST_FIT_CHARS
constexpr DWORD kPrecomposed = 0x1;       // MB_PRECOMPOSED

// Each row spoils one thing and keeps the rest valid, so the error can be put down to that
// argument. Unacceptable flags give ERROR_INVALID_FLAGS and the other rows give
// ERROR_INVALID_PARAMETER; a new row should keep to one fault as well.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CodepageArgumentTest,
    testing::Values(
        ArgumentCase{"ToNarrowNullInput", WC_ERR_INVALID_CHARS,
                     [](DWORD f, char* n, WCHAR*) {
                         return WideCharToMultiByte(CP_UTF8, f, nullptr, -1, n, 8, nullptr,
                                                    nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowZeroCount", WC_ERR_INVALID_CHARS,
                     [](DWORD f, char* n, WCHAR*) {
                         // A count of 0 is an error and not an empty text, so a caller that passes
                         // a length must deal with empty input before the call.
                         return WideCharToMultiByte(CP_UTF8, f, kWideText, 0, n, 8, nullptr,
                                                    nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowCountBelowMinusOne", WC_ERR_INVALID_CHARS,
                     [](DWORD f, char* n, WCHAR*) {
                         // -1 is the one negative count with a meaning. Other negative values are
                         // not taken as a request to look for the NUL.
                         return WideCharToMultiByte(CP_UTF8, f, kWideText, -2, n, 8, nullptr,
                                                    nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowNegativeSize", WC_ERR_INVALID_CHARS,
                     [](DWORD f, char* n, WCHAR*) {
                         // The first -1 is the valid count and the second is the output size,
                         // which has no such special value.
                         return WideCharToMultiByte(CP_UTF8, f, kWideText, -1, n, -1, nullptr,
                                                    nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowNullOutputWithSize", WC_ERR_INVALID_CHARS,
                     [](DWORD f, char*, WCHAR*) {
                         // A null output is accepted only together with size 0, as in the size
                         // queries above.
                         return WideCharToMultiByte(CP_UTF8, f, kWideText, -1, nullptr, 8, nullptr,
                                                    nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowUnknownCodePage", WC_ERR_INVALID_CHARS,
                     [](DWORD f, char* n, WCHAR*) {
                         return WideCharToMultiByte(1252, f, kWideText, -1, n, 8, nullptr, nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowOtherFlag", WC_ERR_INVALID_CHARS,
                     [](DWORD f, char* n, WCHAR*) {
                         // Combined with f by OR, so in the second round the accepted flag is
                         // present too and must not hide the other one.
                         return WideCharToMultiByte(CP_UTF8, f | kNoBestFitChars, kWideText, -1, n,
                                                    8, nullptr, nullptr);
                     },
                     ERROR_INVALID_FLAGS},
        ArgumentCase{"ToNarrowFlagOfOtherDirection", WC_ERR_INVALID_CHARS,
                     [](DWORD f, char* n, WCHAR*) {
                         // The two directions use different bits for their error flags, so mixing
                         // them up is reported instead of being ignored.
                         return WideCharToMultiByte(CP_UTF8, f | MB_ERR_INVALID_CHARS, kWideText,
                                                    -1, n, 8, nullptr, nullptr);
                     },
                     ERROR_INVALID_FLAGS},
        ArgumentCase{"ToNarrowDefaultChar", WC_ERR_INVALID_CHARS,
                     [](DWORD f, char* n, WCHAR*) {
                         // "ab" needs no replacement, so the refusal concerns the argument being
                         // there and not its use.
                         return WideCharToMultiByte(CP_UTF8, f, kWideText, -1, n, 8, "?", nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowUsedDefaultChar", WC_ERR_INVALID_CHARS,
                     [](DWORD f, char* n, WCHAR*) {
                         return WideCharToMultiByte(CP_UTF8, f, kWideText, -1, n, 8, nullptr,
                                                    &g_usedDefault);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToNarrowSameBuffer", WC_ERR_INVALID_CHARS,
                     [](DWORD f, char*, WCHAR* w) {
                         // The input is the single guard unit 0x5A5A. It is no surrogate and would
                         // take 3 of the 8 bytes, so the shared address is the only reason to
                         // refuse the call.
                         return WideCharToMultiByte(CP_UTF8, f, w, 1, reinterpret_cast<char*>(w), 8,
                                                    nullptr, nullptr);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToWideNullInput", MB_ERR_INVALID_CHARS,
                     [](DWORD f, char*, WCHAR* w) {
                         return MultiByteToWideChar(CP_UTF8, f, nullptr, -1, w, 8);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToWideZeroCount", MB_ERR_INVALID_CHARS,
                     [](DWORD f, char*, WCHAR* w) {
                         return MultiByteToWideChar(CP_UTF8, f, kNarrowText, 0, w, 8);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToWideCountBelowMinusOne", MB_ERR_INVALID_CHARS,
                     [](DWORD f, char*, WCHAR* w) {
                         return MultiByteToWideChar(CP_UTF8, f, kNarrowText, -2, w, 8);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToWideNegativeSize", MB_ERR_INVALID_CHARS,
                     [](DWORD f, char*, WCHAR* w) {
                         return MultiByteToWideChar(CP_UTF8, f, kNarrowText, -1, w, -1);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToWideNullOutputWithSize", MB_ERR_INVALID_CHARS,
                     [](DWORD f, char*, WCHAR*) {
                         return MultiByteToWideChar(CP_UTF8, f, kNarrowText, -1, nullptr, 8);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToWideUnknownCodePage", MB_ERR_INVALID_CHARS,
                     [](DWORD f, char*, WCHAR* w) {
                         return MultiByteToWideChar(437, f, kNarrowText, -1, w, 8);
                     },
                     ERROR_INVALID_PARAMETER},
        ArgumentCase{"ToWideOtherFlag", MB_ERR_INVALID_CHARS,
                     [](DWORD f, char*, WCHAR* w) {
                         return MultiByteToWideChar(CP_UTF8, f | kPrecomposed, kNarrowText, -1, w,
                                                    8);
                     },
                     ERROR_INVALID_FLAGS},
        ArgumentCase{"ToWideFlagOfOtherDirection", MB_ERR_INVALID_CHARS,
                     [](DWORD f, char*, WCHAR* w) {
                         return MultiByteToWideChar(CP_UTF8, f | WC_ERR_INVALID_CHARS, kNarrowText,
                                                    -1, w, 8);
                     },
                     ERROR_INVALID_FLAGS},
        ArgumentCase{"ToWideSameBuffer", MB_ERR_INVALID_CHARS,
                     [](DWORD f, char* n, WCHAR*) {
                         // Here the input is the one guard byte, plain ASCII that would give one
                         // unit. The size is 4 because it counts WCHAR units, and 4 of them fill
                         // the 8 bytes of the array.
                         return MultiByteToWideChar(CP_UTF8, f, n, 1, reinterpret_cast<WCHAR*>(n),
                                                    4);
                     },
                     ERROR_INVALID_PARAMETER}),
    CaseName<ArgumentCase>);

}  // namespace
