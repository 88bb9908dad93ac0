#pragma once

#include <atomic>

namespace qim::foundation {

// panel-server's stop flag, polled by its main thread.
extern std::atomic<bool> stopSignalReceived;

// panel-server's handler for SIGINT, SIGTERM and SIGQUIT: sets the flag and restores the default action
// of the signal, so a second one of the same kind ends the process at once.
void OnStopSignal(int signalNumber);

}  // namespace qim::foundation
