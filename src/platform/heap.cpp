/*
 * Passes requests on to the C heap, unless a countdown shared by all threads says that this
 * allocation or reallocation must return null.
 */
#include "platform/heap.h"

#include <atomic>
#include <cstdlib>

namespace ztd::heap {
namespace {

std::atomic<int> g_countdown{-1};

// True when this allocation is the one that is to fail.
bool ShouldFail() {
    int current = g_countdown.load(std::memory_order_relaxed);
    while (current >= 0) {
        // A failed exchange reloads `current`, so concurrent callers use up separate counts. Armed
        // with 2, two calls succeed, the third fails and -1 disarms it.
        if (g_countdown.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
            return current == 0;
        }
    }
    return false;
}

}  // namespace

void* Allocate(std::size_t size) {
    return ShouldFail() ? nullptr : std::malloc(size);
}

void* Reallocate(void* block, std::size_t size) {
    return ShouldFail() ? nullptr : std::realloc(block, size);
}

void Free(void* block) {
    std::free(block);
}

void FailAfter(int successes) {
    g_countdown.store(successes, std::memory_order_relaxed);
}

}  // namespace ztd::heap
