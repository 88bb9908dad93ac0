#pragma once

#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {

// A named lock shared by all processes of the gateway: an advisory lock on the file
// LockFolder() + name + ".lock". The lock belongs to the open file, so two objects of one process with
// the same name exclude each other too, while locking one object twice does not block.
// The logger must outlive the object.
class SystemCriticalSection {
public:
    // Opens (or creates) the lock file; on failure the reason is logged and every lock and unlock fails.
    SystemCriticalSection(const char* name, const AbsLogger& logger);
    // Unlocks, then closes the file, which stays in the lock folder.
    virtual ~SystemCriticalSection();
    SystemCriticalSection(const SystemCriticalSection&) = delete;
    SystemCriticalSection& operator=(const SystemCriticalSection&) = delete;

    // Blocks until no other holder exists; false (with an ERROR line) when the file is unusable.
    bool lock();
    // Takes the lock only when no other holder exists, without waiting: false when another holds it
    // (no line) or the file is unusable (an ERROR line).
    bool tryLock();
    // False (with an ERROR line) when the file is unusable or the release failed.
    bool unlock();

private:
    // flock with the operation; a failure is told at ERROR, but for a lock another holds.
    bool take(int operation);

    const AbsLogger* logger_;
    int fd_ = -1;
};

}  // namespace qim::foundation
