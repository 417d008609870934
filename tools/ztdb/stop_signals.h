// SIGINT and SIGTERM as a request to stop, for a command that runs until it is told to.
#pragma once

#include <chrono>
#include <csignal>

namespace ztdb {

// While it lives, the first SIGINT or SIGTERM asks the command to stop at its next wait; a
// second one ends the process as the signal would, for a call that hangs in the meantime.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Waits `duration`, or less when a stop is asked for. Returns whether one was.
    bool Wait(std::chrono::milliseconds duration);

private:
    int pipe_[2] = {-1, -1};
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

}  // namespace ztdb
