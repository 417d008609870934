/*
 * Checks how ZTD_GetErrorString turns a status code into a text in the caller's buffer. A table of
 * cases covers the codes with a text of their own, which give 0, and codes without one, which give
 * -1 and "Undefined status". The other tests pin down how many bytes the call may write, and that
 * a null buffer is refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ztdatabase.h"

namespace {

struct StatusCase {
    int32_t status;
    int32_t result;
    const char* text;
};

class StatusMessageTest : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusMessageTest, WritesTextAndResult) {
    const StatusCase& c = GetParam();
    char buffer[64];
    // The fill shows how far the call wrote: for "OK" bytes 0 to 2 change, and byte 3 must still
    // be '#'.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(ZTD_GetErrorString(c.status, buffer), c.result);
    EXPECT_STREQ(buffer, c.text);
    // Nothing is written past the NUL.
    EXPECT_EQ(buffer[std::strlen(c.text) + 1], '#');
}

INSTANTIATE_TEST_SUITE_P(EveryCode, StatusMessageTest,
                         testing::Values(StatusCase{0, 0, "OK"}, StatusCase{-1, 0, "ERROR"},
                                         StatusCase{-111, 0, "ERROR: Not supported"},
                                         StatusCase{-112, 0, "ERROR: Invalid parameters"},
                                         StatusCase{-501, 0, "ERROR: Same finger exists"},
                                         StatusCase{-601, 0, "ERROR: Database failure"},
                                         StatusCase{-600, -1, "Undefined status"},
                                         StatusCase{-602, -1, "Undefined status"},
                                         StatusCase{1, -1, "Undefined status"},
                                         StatusCase{-2, -1, "Undefined status"},
                                         StatusCase{-100, -1, "Undefined status"},
                                         StatusCase{-500, -1, "Undefined status"},
                                         StatusCase{-502, -1, "Undefined status"},
                                         StatusCase{INT32_MIN, -1, "Undefined status"},
                                         StatusCase{INT32_MAX, -1, "Undefined status"}));

TEST(StatusMessage, LongestTextFitsTwentySixBytes) {
    for (int32_t status : {0, -1, -111, -112, -501, -601, 7}) {
        char buffer[26 + 1];
        // The longest text, "ERROR: Invalid parameters", takes 25 characters and a NUL, so byte 26
        // is the first that must stay untouched.
        buffer[26] = '#';
        ZTD_GetErrorString(status, buffer);
        EXPECT_EQ(buffer[26], '#') << status;
        EXPECT_LE(std::strlen(buffer), 25u) << status;
    }
}

TEST(StatusMessage, LongerOldTextKeepsItsTail) {
    char buffer[32] = "ERROR: Invalid parameters";
    ASSERT_EQ(ZTD_GetErrorString(ZTD_STATUS_OK, buffer), ZTD_STATUS_OK);
    EXPECT_STREQ(buffer, "OK");
    // "OK" and its NUL replace bytes 0 to 2 only, so the old text goes on from the O at index 3.
    EXPECT_EQ(std::string(buffer + 3), "OR: Invalid parameters");
}

TEST(StatusMessage, NullBufferIsRefused) {
    EXPECT_EQ(ZTD_GetErrorString(ZTD_STATUS_OK, nullptr), ZTD_STATUS_INVALID_PARAMETERS);
    // The null buffer decides the result even for a code that has no text.
    EXPECT_EQ(ZTD_GetErrorString(12345, nullptr), ZTD_STATUS_INVALID_PARAMETERS);
}

}  // namespace
