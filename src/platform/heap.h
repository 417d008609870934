// The C heap as the store uses it, with a switch for tests to make it run out.
#pragma once

#include <cstddef>

namespace ztd::heap {

// malloc, realloc and free, except that an armed failure makes an allocation return null.
void* Allocate(std::size_t size);
void* Reallocate(void* block, std::size_t size);
void Free(void* block);

// Makes the allocation after `successes` further successful ones fail, once; a negative
// value disarms. Tests use it to prove that running out of memory loses nothing.
void FailAfter(int successes);

}  // namespace ztd::heap
