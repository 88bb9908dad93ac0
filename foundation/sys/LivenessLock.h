#pragma once

#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {

// A mark that a process holds for as long as it runs: an advisory lock on the file LockFolder() + name +
// ".lock", which the kernel gives up however the process ends (a crash, SIGKILL; a power cut empties the
// folder). Any process, this one included, can ask whether the holder of a name still runs, without a
// clock and without waiting. Names are the caller's own making (they name a file): letters, digits, '-'.
class LivenessLock {
public:
    // Creates the name's file and takes its lock; held() tells whether that worked (the reason is logged).
    LivenessLock(const std::string& name, const AbsLogger& logger);
    // Removes the file, then gives the lock up.
    ~LivenessLock();
    LivenessLock(const LivenessLock&) = delete;
    LivenessLock& operator=(const LivenessLock&) = delete;

    bool held() const { return fd_ >= 0; }

    // Whether a running process holds the name's mark. False when no file bears the name or when its lock
    // is free: its holder ended, and the file is removed. True also when the answer cannot be had (the
    // file cannot be opened or looked at): a holder is never given up on a doubt.
    static bool Alive(const std::string& name);
    // Whether the name is one this class takes.
    static bool ValidName(const std::string& name);

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace qim::foundation
