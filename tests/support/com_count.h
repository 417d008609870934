// How many CoInitialize calls of the calling thread are not yet undone, on either platform.
#pragma once

#include "platform/com/coinit.h"

#if defined(_WIN32)
// Windows does not tell: the count is found by undoing the initialisations one by one until
// a fresh CoInitialize is the first again, then redoing them.
inline ULONG ComInitializationCount() {
    ULONG count = 0;
    while (CoInitialize(nullptr) == S_FALSE) {
        CoUninitialize();  // the probe's own
        CoUninitialize();  // one of the thread's
        ++count;
    }
    CoUninitialize();  // the probe's own, which was the first
    for (ULONG i = 0; i < count; ++i) {
        CoInitialize(nullptr);
    }
    return count;
}
#endif
