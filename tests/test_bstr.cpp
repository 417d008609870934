#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/text_conversion.h"
#include "platform/heap.h"

namespace {

// The length prefix, read from the block as a caller on Windows would see it.
std::uint32_t PrefixOf(BSTR text) {
    std::uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<const char*>(text) - sizeof bytes, sizeof bytes);
    return bytes;
}

// Checks length, prefix, characters and the NUL after them.
void ExpectBstr(BSTR text, const OleString& expected) {
    ASSERT_NE(text, nullptr);
    const auto length = static_cast<unsigned int>(expected.size());
    EXPECT_EQ(PrefixOf(text), length * 2);
    EXPECT_EQ(SysStringLen(text), length);
    EXPECT_EQ(SysStringByteLen(text), length * 2);
    EXPECT_EQ(OleString(text, length), expected);
    EXPECT_EQ(text[length], OLECHAR('\0'));
}

class BstrTest : public testing::Test {
protected:
    void TearDown() override { ztd::heap::FailAfter(-1); }
};

TEST_F(BstrTest, AllocStringHasTheWindowsLayout) {
    for (const OLECHAR* text :
         {OLESTR(""), OLESTR("a"), OLESTR("abc"), OLESTR("\u00E9\u20AC\U0001D11E")}) {
        SCOPED_TRACE(testing::PrintToString(OleString(text)));
        BSTR copy = SysAllocString(text);
        ExpectBstr(copy, text);
        EXPECT_NE(copy, text);
        SysFreeString(copy);
    }
}

TEST_F(BstrTest, AllocStringLenCopiesExactlyLength) {
    const OleString withNul(OLESTR("a\0b"), 3);
    BSTR whole = SysAllocStringLen(withNul.data(), 3);
    ExpectBstr(whole, withNul);

    // SysAllocString stops at the NUL.
    BSTR cut = SysAllocString(whole);
    ExpectBstr(cut, OLESTR("a"));

    // A prefix of a longer text gets a NUL of its own.
    BSTR prefix = SysAllocStringLen(OLESTR("abcdef"), 3);
    ExpectBstr(prefix, OLESTR("abc"));

    BSTR again = SysAllocStringLen(whole, SysStringLen(whole));
    ExpectBstr(again, withNul);

    for (BSTR text : {whole, cut, prefix, again}) {
        SysFreeString(text);
    }
}

TEST_F(BstrTest, AllocStringLenWithoutTextIsZeroed) {
    BSTR zeroed = SysAllocStringLen(nullptr, 4);
    ExpectBstr(zeroed, OleString(4, OLECHAR('\0')));
    SysFreeString(zeroed);

    BSTR empty = SysAllocStringLen(nullptr, 0);
    ExpectBstr(empty, OLESTR(""));
    SysFreeString(empty);
}

TEST_F(BstrTest, NullIsHandled) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
}

// Lengths whose block a 32-bit size cannot hold are refused before any size is worked out;
// 0x80000000 characters would wrap a 32-bit byte count round to 0.
TEST_F(BstrTest, HugeLengthIsRefused) {
    for (unsigned int length : {0x7FFFFFFDu, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(SysAllocStringLen(nullptr, length), nullptr);
    }
}

#if !defined(_WIN32)
// Only the stand-in allocates from the heap that a test can make run out.
TEST_F(BstrTest, OutOfMemoryGivesNull) {
    ztd::heap::FailAfter(0);
    EXPECT_EQ(SysAllocString(OLESTR("abc")), nullptr);
    ztd::heap::FailAfter(0);
    EXPECT_EQ(SysAllocStringLen(OLESTR("abc"), 3), nullptr);
    ztd::heap::FailAfter(0);
    EXPECT_EQ(SysAllocStringLen(nullptr, 0), nullptr);
}
#endif

}  // namespace
