/*
 * Turns the first SIGINT into a wake-up for a thread blocked in poll. Install makes the pipe
 * before it sets the handler, the handler raises the flag before it writes its byte, and Wait
 * loops on the flag. A signal that lands between that check and the poll therefore still leaves a
 * byte that ends the poll.
 */
#include "apps/core-gate/frame/SigintStop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace qim::app {

namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// The self-pipe: the handler writes, the waiting thread reads. Created once, kept for the process.
int wakeRead = -1;
int wakeWrite = -1;

extern "C" void OnSigint(int /*signalNumber*/) {
    // sigaction and write may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    stopRequested.store(true);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGINT, &fallback, nullptr);
    if (wakeWrite >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up; nothing is lost when this write is refused.
        [[maybe_unused]] const auto written = write(wakeWrite, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

bool SigintStop::Install() {
    stopRequested.store(false);
    // A repeated Install keeps the pipe; a byte left in it wakes Wait once, which finds the flag
    // clear and polls again.
    if (wakeRead < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        wakeRead = fds[0];
        wakeWrite = fds[1];
        // Non-blocking, so that the handler cannot hang on a full pipe.
        fcntl(wakeWrite, F_SETFL, fcntl(wakeWrite, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = &OnSigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0;
}

void SigintStop::Wait() {
    while (!stopRequested.load()) {
        pollfd fd{wakeRead, POLLIN, 0};
        // SA_RESTART does not restart poll: a signal makes it fail with EINTR, and the loop checks
        // the flag again.
        const int ready = poll(&fd, 1, -1);
        if (ready > 0) {
            char buffer[16];
            [[maybe_unused]] const auto got = read(wakeRead, buffer, sizeof(buffer));
        } else if (ready < 0 && errno != EINTR) {
            return;
        }
    }
}

bool SigintStop::IsStopRequested() { return stopRequested.load(); }

}  // namespace qim::app
