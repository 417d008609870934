#include "platform/ado/sqlite/sqlite_busy_wait.h"

#include <algorithm>
#include <thread>

namespace ztd::ado {

namespace {

// The longest sleep between two looks at the lock, and the shortest.
constexpr std::chrono::microseconds kLongestStep{2000};
constexpr std::chrono::microseconds kShortestStep{100};

}  // namespace

BusyWait::BusyWait(int timeoutMs, std::uint32_t seed)
    : timeout_(timeoutMs), random_(seed != 0 ? seed : 1) {}

int BusyWait::Handler(void* context, int previousCalls) {
    return static_cast<BusyWait*>(context)->Wait(previousCalls);
}

int BusyWait::Wait(int previousCalls) {
    const auto now = std::chrono::steady_clock::now();
    if (previousCalls == 0) {
        start_ = now;  // a new wait for a lock
    }
    const auto left = start_ + timeout_ - now;
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    // xorshift32: enough to spread the waiters' looks apart.
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    const auto span = kLongestStep - kShortestStep;
    const std::chrono::microseconds step =
        kShortestStep +
        std::chrono::microseconds(random_ % static_cast<std::uint32_t>(span.count()));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, left));
    return 1;
}

}  // namespace ztd::ado
