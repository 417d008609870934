// The version that the header states and the one the library reports.
#include <gtest/gtest.h>

#include <string>

#include "ztdatabase.h"

namespace {

TEST(VersionTest, TheLibraryReportsTheHeadersNumber) {
    EXPECT_EQ(ZTD_GetVersion(), ZTD_VERSION_NUMBER);
}

TEST(VersionTest, TheNumberIsMadeOfTheParts) {
    EXPECT_EQ(ZTD_VERSION_NUMBER,
              ZTD_VERSION_MAJOR * 1000000 + ZTD_VERSION_MINOR * 1000 + ZTD_VERSION_PATCH);
    // Each part must fit its three digits, or two versions would share a number.
    EXPECT_GE(ZTD_VERSION_MINOR, 0);
    EXPECT_LT(ZTD_VERSION_MINOR, 1000);
    EXPECT_GE(ZTD_VERSION_PATCH, 0);
    EXPECT_LT(ZTD_VERSION_PATCH, 1000);
}

TEST(VersionTest, TheStringIsMadeOfTheParts) {
    EXPECT_EQ(std::string(ZTD_VERSION_STRING), std::to_string(ZTD_VERSION_MAJOR) + "." +
                                                   std::to_string(ZTD_VERSION_MINOR) + "." +
                                                   std::to_string(ZTD_VERSION_PATCH));
}

}  // namespace
