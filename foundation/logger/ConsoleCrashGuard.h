#pragma once

namespace qim::logger {

// Keeps the console's lines when a program ends abnormally. Installed, each of these writes what the
// process's console writer still holds (ConsoleWriter::WriteProcessQueueAtCrash) and then lets the end
// take its own course, so that the exit status and the core dump stay what they were:
// - SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT: the action that was there before, the default one or
//   a sanitizer's (which then still reports);
// - std::terminate: the terminate handler that was there before (the runtime's message, then abort);
// - SIGINT, SIGTERM and SIGQUIT where their action is still the default one when installed, and where
//   the stop-signal handling gives them back: the default action.
class ConsoleCrashGuard {
public:
    // Once per process; later calls do nothing. Signals that are ignored stay ignored.
    static void Install();
    // Ends the process by the signal's default action once the console's queue is written; for a handler
    // that has decided the process ends now (a second stop signal). Async-signal-safe.
    static void EndBySignal(int signalNumber);
    // Gives a stop signal the action it has without a stop handler: the guard's when installed, otherwise
    // the default action. Async-signal-safe; false when the action cannot be set.
    static bool RestoreEndAction(int signalNumber);
};

}  // namespace qim::logger
