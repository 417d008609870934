// The library reports the version of the header it was built with (the configuration
// checks that the header's string and parts agree).
#include <gtest/gtest.h>

#include "ztdatabase.h"

namespace {

TEST(VersionTest, TheLibraryReportsTheHeadersNumber) {
    EXPECT_EQ(ZTD_GetVersion(), ZTD_VERSION_NUMBER);
}

}  // namespace
