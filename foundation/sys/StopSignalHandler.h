#pragma once

#include <condition_variable>
#include <mutex>

#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {

// Lets a program's main thread wait until SIGINT or SIGTERM arrives, while a second signal still ends
// the program at once. The handler only records the signal; the INFO line and the wake-up of the main
// thread come from a watcher thread that runs between Install and Uninstall.
class StopSignalHandler {
public:
    // waitMutex: the mutex the main thread holds while it tests IsStopRequested and waits; when given,
    // the watcher notifies under it, so a signal that comes between the test and the wait is not missed.
    // The condition variable, the logger and the mutex must live until Uninstall.
    static void Install(std::condition_variable& waitCondition, const AbsLogger& logger,
                        std::mutex* waitMutex = nullptr);
    static void Uninstall();
    static bool IsStopRequested();
};

}  // namespace qim::foundation
