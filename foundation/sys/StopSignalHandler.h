#pragma once

#include <chrono>

namespace qim::foundation {

// The stop request of every long-running program: the first SIGINT, SIGTERM or SIGQUIT asks the waiting main
// thread to stop and gives the three signals back their default action, so that a second one of any kind
// ends the process at once. The handler only records the signal and writes one byte to a pipe; the
// waiting thread does everything else, the program's lines included.
class StopSignalHandler {
public:
    // Clears the request and installs the handler for the three signals; false when the wake-up pipe or
    // a handler cannot be had (the signals then keep whatever action they had).
    static bool Install();
    // Gives the three signals their default action back; the request stays as it is.
    static void Uninstall();
    // Blocks until a stop signal has come and returns its number; at once when one already has.
    static int Wait();
    // The same, waiting at most timeout; 0 when no stop signal came in that time.
    static int WaitFor(std::chrono::milliseconds timeout);
    static bool IsStopRequested();
    // The number of the first stop signal since Install, or 0.
    static int ReceivedSignal();
};

}  // namespace qim::foundation
