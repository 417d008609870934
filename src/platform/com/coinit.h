// COM initialisation of the calling thread. There is no apartment on POSIX: the count is
// kept so that CoInitialize and CoUninitialize pair up as they do on Windows, and nothing
// else depends on it.
#pragma once

#include "platform/win32/hresult.h"

#if !defined(_WIN32)
// S_OK for the thread's first initialisation, S_FALSE when it is already initialised.
HRESULT CoInitialize(void* reserved);
// Undoes one CoInitialize of the calling thread; does nothing on a thread that has none.
void CoUninitialize();

// How many CoInitialize calls of the calling thread are not yet undone.
ULONG ComInitializationCount();
#endif
