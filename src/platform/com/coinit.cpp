/*
 * Keeps one counter per thread, changed without a lock because no other thread's calls reach it.
 */
#include "platform/com/coinit.h"

namespace {
thread_local ULONG t_initializations = 0;
}

HRESULT CoInitialize(void*) {
    return t_initializations++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (t_initializations > 0) {
        --t_initializations;
    }
}

ULONG ComInitializationCount() {
    return t_initializations;
}
