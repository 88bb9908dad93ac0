#pragma once

#include <chrono>

namespace qim::foundation {

// The stop request of every long-running program: the first SIGINT, SIGTERM or SIGQUIT asks the waiting main
// thread to stop, and a second one of any kind ends the process at once by its default action, after the
// console's queued lines (the stop's own among them) are written. The handler only records the signal and
// writes one byte to a pipe; the waiting thread does everything else, the program's lines included.
class StopSignalHandler {
public:
    // Clears the request and installs the handler for the three signals; false when the wake-up pipe or
    // a handler cannot be had (the signals then keep whatever action they had).
    static bool Install();
    // Gives the three signals back the action they have without the handler (the default one, after the
    // console's queue is written where the console's crash guard is installed); the request stays.
    static void Uninstall();
    // Blocks until a stop signal has come and returns its number; at once when one already has; 0 when
    // Wake ended the wait.
    static int Wait();
    // The same, waiting at most timeout; 0 when no stop signal came in that time or Wake ended it.
    static int WaitFor(std::chrono::milliseconds timeout);
    // Ends the main thread's Wait or WaitFor at once, or its next one, without a stop request: a
    // worker that ended by itself. Not for a signal handler.
    static void Wake();
    static bool IsStopRequested();
    // The number of the first stop signal since Install, or 0.
    static int ReceivedSignal();
};

}  // namespace qim::foundation
