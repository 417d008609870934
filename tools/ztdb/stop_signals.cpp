#include "stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "exit_codes.h"

namespace ztdb {

namespace {

// The write end of the pipe that the handler wakes the wait through: a flag alone could be
// set just after the wait looked at it, which would then sleep a whole interval.
volatile std::sig_atomic_t wakeFd = -1;

void OnSignal(int /*signal*/) {
    const int saved = errno;
    const char byte = 1;
    if (wakeFd >= 0) {
        [[maybe_unused]] const ssize_t written = write(wakeFd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

StopSignals::StopSignals() {
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw Failure(kExitInternal, std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    wakeFd = pipe_[1];
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: a signal must not fail the database call it interrupts. SA_RESETHAND: the
    // second signal finds the default action again.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
}

StopSignals::~StopSignals() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    wakeFd = -1;
    close(pipe_[0]);
    close(pipe_[1]);
}

bool StopSignals::Wait(std::chrono::milliseconds duration) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + duration;
    // The pipe is looked at once even for no wait at all, so that no stop is missed.
    do {
        // Rounded up: a wait cut short by a millisecond would only poll again at once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        pollfd wake{pipe_[0], POLLIN, 0};
        if (poll(&wake, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0) > 0) {
            return true;
        }
        // Timed out, or EINTR: the signal's byte, if it was one, is seen on the next poll.
    } while (Clock::now() < end);
    return false;
}

}  // namespace ztdb
