/*
 * Turns a stop signal into a flag to poll outside the handler.
 */
#include "foundation/sys/OnStopSignal.h"

#include <signal.h>

namespace qim::foundation {

std::atomic<bool> stopSignalReceived{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set inside a signal handler");

void OnStopSignal(int signalNumber) {
    // Only async-signal-safe calls belong here: taking a lock could deadlock with the interrupted
    // thread.
    stopSignalReceived.store(true);
    ::signal(signalNumber, SIG_DFL);
}

}  // namespace qim::foundation
