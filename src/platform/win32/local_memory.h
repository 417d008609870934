// LocalAlloc and LocalFree: the heap from which system message texts are handed out.
#pragma once

#include <cstddef>

#include "platform/win32/types.h"

#if !defined(_WIN32)
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// A block of `bytes` bytes, zeroed with LMEM_ZEROINIT; null when out of memory.
HLOCAL LocalAlloc(UINT flags, std::size_t bytes);
// Frees a block of LocalAlloc (null is harmless); returns null.
HLOCAL LocalFree(HLOCAL block);
#endif
