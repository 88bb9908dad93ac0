#include "foundation/sys/LivenessLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/Constants.h"

namespace qim::foundation {

namespace {

std::string PathOf(const std::string& name) { return constants::LockFolder() + name + ".lock"; }

}  // namespace

bool LivenessLock::ValidName(const std::string& name) {
    if (name.empty() || name.size() > 128) {
        return false;
    }
    for (const char c : name) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

LivenessLock::LivenessLock(const std::string& name, const AbsLogger& logger) : path_(PathOf(name)) {
    if (!ValidName(name)) {
        logger.error() << "Not a name for a liveness mark: " << name;
        return;
    }
    // The lock folder is shared and writable by everyone: a file or a link planted under the name is not
    // taken for ours.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        logger.error() << "Failed to create the liveness mark " << path_ << ": " << std::strerror(error);
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        logger.error() << "Failed to lock the liveness mark " << path_ << ": " << std::strerror(error);
        ::unlink(path_.c_str());
        ::close(fd);
        return;
    }
    fd_ = fd;
}

LivenessLock::~LivenessLock() {
    if (fd_ < 0) {
        return;
    }
    // Removed while still held: whoever finds the file also finds its lock taken until the end.
    ::unlink(path_.c_str());
    ::close(fd_);
}

bool LivenessLock::Alive(const std::string& name) {
    if (!ValidName(name)) {
        return false;
    }
    const std::string path = PathOf(name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno != ENOENT;
    }
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(fd);
        return true;  // held (EWOULDBLOCK), or not to be judged
    }
    // Nobody holds it: its holder ended without removing it.
    ::unlink(path.c_str());
    ::close(fd);
    return false;
}

}  // namespace qim::foundation
