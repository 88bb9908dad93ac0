#include "foundation/sys/StopSignalHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace qim::foundation {

namespace {

constexpr char kSignalByte = 'S';
constexpr char kQuitByte = 'Q';

std::atomic<bool> stopRequested{false};
std::atomic<int> receivedSignal{0};
// The self-pipe that wakes the watcher; made once and kept for the life of the process, so a late
// signal never writes to a descriptor that was closed and reused.
std::atomic<int> wakeWriteFd{-1};
int wakeReadFd = -1;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the stop state is touched inside a signal handler");

// What the watcher reports to; the handler never touches these.
std::mutex stateMutex;
std::condition_variable* rememberedCondition = nullptr;
const AbsLogger* rememberedLogger = nullptr;
std::mutex* rememberedWaitMutex = nullptr;

// The watcher's lifetime; taken by Install and Uninstall only.
std::mutex lifecycleMutex;
std::thread watcher;
std::atomic<bool> watcherQuit{false};

bool SetDefaultAction(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    return ::sigaction(signalNumber, &action, nullptr) == 0;
}

void OnSignal(int signalNumber) {
    const int savedErrno = errno;
    // Restored before the watcher is woken: once the stop has been reported, a second signal of this
    // kind is sure to end the process.
    SetDefaultAction(signalNumber);
    if (!stopRequested.exchange(true)) {
        receivedSignal.store(signalNumber);
        const int fd = wakeWriteFd.load();
        if (fd >= 0) {
            const char byte = kSignalByte;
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
    // The handler must never block on a full pipe.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    wakeReadFd = fds[0];
    wakeWriteFd.store(fds[1]);
    return true;
}

// Takes the main thread's mutex without ever blocking Uninstall, which may be called with it held.
bool LockWaitMutex(std::mutex& mutex) {
    while (!mutex.try_lock()) {
        if (watcherQuit.load()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void Report() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (rememberedLogger != nullptr) {
        rememberedLogger->info() << "Received signal " << receivedSignal.load()
                                 << ", shutting down... Press again to force immediate exit";
    }
    if (rememberedCondition == nullptr) {
        return;
    }
    if (rememberedWaitMutex == nullptr) {
        rememberedCondition->notify_one();
    } else if (LockWaitMutex(*rememberedWaitMutex)) {
        rememberedCondition->notify_one();
        rememberedWaitMutex->unlock();
    }
}

void Watch(int readFd) {
    while (true) {
        char byte = 0;
        const ssize_t n = ::read(readFd, &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || byte == kQuitByte) {
            return;
        }
        try {
            Report();
        } catch (...) {
            // Logging failed; the stop itself is recorded and the watcher must go on.
        }
    }
}

void EndWatcher() {
    if (!watcher.joinable()) {
        return;
    }
    watcherQuit.store(true);
    const char byte = kQuitByte;
    ssize_t written;
    do {
        written = ::write(wakeWriteFd.load(), &byte, 1);
    } while (written < 0 && errno == EINTR);
    watcher.join();
}

bool InstallHandler(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(signalNumber, &action, nullptr) == 0;
}

}  // namespace

void StopSignalHandler::Install(std::condition_variable& waitCondition, const AbsLogger& logger,
                                std::mutex* waitMutex) {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    EndWatcher();
    stopRequested.store(false);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        rememberedCondition = &waitCondition;
        rememberedLogger = &logger;
        rememberedWaitMutex = waitMutex;
    }
    if (EnsurePipe()) {
        watcherQuit.store(false);
        watcher = std::thread(Watch, wakeReadFd);
    } else {
        logger.error("Failed to create the stop-signal wake-up pipe");
    }
    if (!InstallHandler(SIGINT)) {
        logger.error("Failed to install SIGINT handler");
    }
    if (!InstallHandler(SIGTERM)) {
        logger.error("Failed to install SIGTERM handler");
    }
}

void StopSignalHandler::Uninstall() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    // First, so that a watcher waiting for the main thread's mutex gives up and frees the state.
    watcherQuit.store(true);
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        rememberedCondition = nullptr;
        rememberedLogger = nullptr;
        rememberedWaitMutex = nullptr;
    }
    EndWatcher();
    if (SetDefaultAction(SIGINT)) {
        SetDefaultAction(SIGTERM);
    }
}

bool StopSignalHandler::IsStopRequested() { return stopRequested.load(); }

}  // namespace qim::foundation
