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

bool SystemCriticalSection::lock() {
    if (fd_ < 0) {
        logger_->error("Invalid lock file descriptor");
        return false;
    }
    int result;
    do {
        result = ::flock(fd_, LOCK_EX);  // a signal handled during the wait is no reason to give up
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        logger_->error() << "Failed to lock critical section: " << std::strerror(error);
        return false;
    }
    return true;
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
