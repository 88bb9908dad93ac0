#include "foundation/logger/ConsoleCrashGuard.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "foundation/logger/ConsoleWriter.h"

namespace qim::logger {

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};

// What each signal did before the guard: what its handler hands the end over to. Written before the
// guard's handlers are installed, read only by them.
struct sigaction previousActions[NSIG];
std::terminate_handler previousTerminate = nullptr;
std::atomic<bool> installed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read inside a signal handler");

struct sigaction DefaultAction() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    return action;
}

extern "C" void OnEndSignal(int signalNumber, siginfo_t* info, void* /*context*/) {
    const int savedErrno = errno;
    ConsoleWriter::WriteProcessQueueAtCrash();
    // The end's own course. A signal sent by a process (kill, raise, abort) is raised again and comes
    // once this handler returns; a fault comes again when the faulting instruction runs again.
    ::sigaction(signalNumber, &previousActions[signalNumber], nullptr);
    if (info == nullptr || info->si_code <= 0) {
        ::raise(signalNumber);
    }
    errno = savedErrno;
}

struct sigaction GuardAction() {
    struct sigaction action {};
    action.sa_sigaction = &OnEndSignal;
    // Nothing else interrupts the writing (a stop signal's handler would end the process under it).
    sigfillset(&action.sa_mask);
    // On the alternate stack where a thread has one (a sanitizer's), so that a stack overflow is handled.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    return action;
}

bool IsDefault(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

bool IsIgnored(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

[[noreturn]] void OnTerminate() {
    ConsoleWriter::WriteProcessQueueAtCrash();
    if (previousTerminate != nullptr) {
        previousTerminate();
    }
    std::abort();
}

void InstallOnce() {
    const struct sigaction guard = GuardAction();
    for (const int signalNumber : kFaultSignals) {
        struct sigaction current {};
        if (::sigaction(signalNumber, nullptr, &current) != 0 || IsIgnored(current)) {
            continue;
        }
        previousActions[signalNumber] = current;
        ::sigaction(signalNumber, &guard, nullptr);
    }
    // A stop signal ends the process by its default action once the queue is written, whoever handles it
    // now (the stop-signal handling gives it back to the guard when it is uninstalled).
    for (const int signalNumber : kStopSignals) {
        previousActions[signalNumber] = DefaultAction();
        struct sigaction current {};
        if (::sigaction(signalNumber, nullptr, &current) == 0 && IsDefault(current)) {
            ::sigaction(signalNumber, &guard, nullptr);
        }
    }
    previousTerminate = std::set_terminate(&OnTerminate);
    installed.store(true);
}

}  // namespace

void ConsoleCrashGuard::Install() {
    static std::once_flag once;
    std::call_once(once, &InstallOnce);
}

void ConsoleCrashGuard::EndBySignal(int signalNumber) {
    ConsoleWriter::WriteProcessQueueAtCrash();
    const struct sigaction action = DefaultAction();
    ::sigaction(signalNumber, &action, nullptr);
    // Inside a handler of this signal it is blocked: it comes, with the default action, once the handler
    // returns.
    ::raise(signalNumber);
}

bool ConsoleCrashGuard::RestoreEndAction(int signalNumber) {
    const struct sigaction action = installed.load() ? GuardAction() : DefaultAction();
    return ::sigaction(signalNumber, &action, nullptr) == 0;
}

}  // namespace qim::logger
