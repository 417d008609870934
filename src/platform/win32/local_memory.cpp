#include "platform/win32/local_memory.h"

#include <cstring>

#include "platform/heap.h"
#include "platform/win32/last_error.h"

HLOCAL LocalAlloc(UINT flags, std::size_t bytes) {
    // A zero-byte request still yields a distinct block, as on Windows.
    void* block = ztd::heap::Allocate(bytes == 0 ? 1 : bytes);
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if ((flags & LMEM_ZEROINIT) != 0) {
        std::memset(block, 0, bytes);
    }
    return block;
}

HLOCAL LocalFree(HLOCAL block) {
    ztd::heap::Free(block);
    return nullptr;
}
