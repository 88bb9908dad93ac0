#include "foundation/sys/SystemCriticalSection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/base/Constants.h"

namespace qim::foundation {

SystemCriticalSection::SystemCriticalSection(const char* name, const AbsLogger& logger) : logger_(&logger) {
    const std::string path = constants::LockFolder() + name + ".lock";
    // The lock folder is shared and writable by everyone: a symbolic link planted under the lock's name
    // must not make us create or open a file elsewhere.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        const int error = errno;
        logger_->error() << "Failed to create/open lock file " << path << ": " << std::strerror(error);
    }
}

SystemCriticalSection::~SystemCriticalSection() {
    unlock();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

namespace {

// 0 once the lock is taken, else the reason; a signal handled during a wait is no reason to give up.
int FlockRetrying(int fd, int operation) {
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

}  // namespace

bool SystemCriticalSection::lock() { return take(LOCK_EX); }

bool SystemCriticalSection::tryLock() { return take(LOCK_EX | LOCK_NB); }

bool SystemCriticalSection::take(int operation) {
    if (fd_ < 0) {
        logger_->error("Invalid lock file descriptor");
        return false;
    }
    const int error = FlockRetrying(fd_, operation);
    if (error == 0) {
        return true;
    }
    // Held by another, to a caller that does not wait: no failure of the file.
    if (error != EWOULDBLOCK) {
        logger_->error() << "Failed to lock critical section: " << std::strerror(error);
    }
    return false;
}

bool SystemCriticalSection::unlock() {
    if (fd_ < 0) {
        logger_->error("Invalid lock file descriptor");
        return false;
    }
    if (::flock(fd_, LOCK_UN) != 0) {
        const int error = errno;
        logger_->error() << "Failed to unlock critical section: " << std::strerror(error);
        return false;
    }
    return true;
}

}  // namespace qim::foundation
