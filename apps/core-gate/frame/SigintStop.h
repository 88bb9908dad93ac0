#pragma once

namespace qim::app {

// The stop request of core-gate and hmi-agent: the first SIGINT (Ctrl+C) asks the waiting main thread
// to stop and gives SIGINT back its default action, so that a second one ends the process at once.
// SIGTERM and the other signals keep their default actions. The handler only sets a flag and writes one
// byte to a pipe; everything else happens on the waiting thread.
class SigintStop {
public:
    // Clears the request and installs the handler; false when the pipe or the handler cannot be had.
    static bool Install();
    // Blocks until SIGINT has arrived; returns at once when it already has.
    static void Wait();
    static bool IsStopRequested();
};

}  // namespace qim::app
