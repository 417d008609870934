// Narrow text is in the ANSI code page on Windows (UTF-8 on Linux). The Windows expectations
// beyond ASCII are written in code page 1252, which this Wine and most Western stations use;
// on a system with another code page those tests skip rather than fail.
#pragma once

#if defined(_WIN32)
#include <gtest/gtest.h>

#include "platform/win32/windows_headers.h"

#define ZTD_SKIP_UNLESS_CODE_PAGE_1252() \
    if (GetACP() != 1252)                \
    GTEST_SKIP() << "the expected texts are in code page 1252; this system uses " << GetACP()
#endif
