// How a connection waits for a lock that another connection holds: the engine's own wait
// sleeps ever longer, up to 100 ms at a time, so that among several busy writers one that
// has waited long keeps missing the moments the lock is free and fails at the timeout while
// the others commit. This one looks again every millisecond or two, at random moments so
// that waiters do not wake together, until the timeout has passed since the wait began.
#pragma once

#include <chrono>
#include <cstdint>

namespace ztd::ado {

class BusyWait {
public:
    explicit BusyWait(int timeoutMs, std::uint32_t seed);

    // The engine's busy handler with a BusyWait as its context: nonzero to try again.
    static int Handler(void* context, int previousCalls);

private:
    int Wait(int previousCalls);

    std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point start_{};
    std::uint32_t random_;
};

}  // namespace ztd::ado
