#include "foundation/sys/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace qim::foundation {

bool StandardDescriptors::Reserve() {
    bool reserved = true;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number: this one, since the lower ones are open by now.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            reserved = false;
            if (opened >= 0) {
                ::close(opened);
            }
        }
    }
    return reserved;
}

}  // namespace qim::foundation
