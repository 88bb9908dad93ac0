#include "foundation/sys/StopSignalHandler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "foundation/logger/ConsoleCrashGuard.h"

namespace qim::foundation {

namespace {

std::atomic<bool> stopRequested{false};
std::atomic<int> receivedSignal{0};
std::atomic<bool> woken{false};
// The self-pipe: the handler writes, the waiting thread reads. Made once and kept for the life of the
// process, so a late signal never writes to a descriptor that was closed and reused.
std::atomic<int> wakeWriteFd{-1};
int wakeReadFd = -1;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the stop state is touched inside a signal handler");

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};

bool SetAction(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // One stop signal at a time: a second one's end must not cut into the first one's handler.
    for (const int stopSignal : kStopSignals) {
        sigaddset(&action.sa_mask, stopSignal);
    }
    action.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
    return ::sigaction(signalNumber, &action, nullptr) == 0;
}

extern "C" void HandleStopSignal(int signalNumber) {
    const int savedErrno = errno;
    if (stopRequested.exchange(true)) {
        // The stop is under way: a second signal of any kind ends the process at once, by its default
        // action, once the console's queue (the stop's own lines among them) is written.
        logger::ConsoleCrashGuard::EndBySignal(signalNumber);
    } else {
        receivedSignal.store(signalNumber);
        const int fd = wakeWriteFd.load();
        if (fd >= 0) {
            const char byte = 1;
            // A full pipe already holds a wake-up; nothing is lost when this write is refused.
            [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
        }
    }
    errno = savedErrno;
}

bool EnsurePipe() {
    if (wakeReadFd >= 0) {
        return true;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    // The handler must never block on a full pipe, and the waiting thread drains it without blocking.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    wakeReadFd = fds[0];
    wakeWriteFd.store(fds[1]);
    return true;
}

// Waits on the pipe until the request is set or the deadline passes; a negative timeout waits forever.
int WaitUntil(int timeoutMs) {
    while (!stopRequested.load() && !woken.exchange(false)) {
        pollfd fd{wakeReadFd, POLLIN, 0};
        const int ready = ::poll(&fd, 1, timeoutMs);
        if (ready > 0) {
            char buffer[16];
            while (::read(wakeReadFd, buffer, sizeof(buffer)) > 0) {
            }
        } else if (ready == 0 || errno != EINTR) {
            break;
        }
    }
    return stopRequested.load() ? receivedSignal.load() : 0;
}

}  // namespace

bool StopSignalHandler::Install() {
    stopRequested.store(false);
    receivedSignal.store(0);
    woken.store(false);
    if (!EnsurePipe()) {
        return false;
    }
    bool installed = true;
    for (const int stopSignal : kStopSignals) {
        installed = SetAction(stopSignal, &HandleStopSignal) && installed;
    }
    return installed;
}

void StopSignalHandler::Uninstall() {
    for (const int stopSignal : kStopSignals) {
        logger::ConsoleCrashGuard::RestoreEndAction(stopSignal);
    }
}

int StopSignalHandler::Wait() { return EnsurePipe() ? WaitUntil(-1) : receivedSignal.load(); }

int StopSignalHandler::WaitFor(std::chrono::milliseconds timeout) {
    if (!EnsurePipe()) {
        // Without the pipe no signal could wake the wait early; it still lasts as long as asked.
        std::this_thread::sleep_for(timeout);
        return receivedSignal.load();
    }
    return WaitUntil(static_cast<int>(timeout.count()));
}

void StopSignalHandler::Wake() {
    woken.store(true);
    const int fd = wakeWriteFd.load();
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
}

bool StopSignalHandler::IsStopRequested() { return stopRequested.load(); }

int StopSignalHandler::ReceivedSignal() { return receivedSignal.load(); }

}  // namespace qim::foundation
