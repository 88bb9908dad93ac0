/*
 * Opens a serial line for raw 8N1 octets at one of six rates, then moves octets through it without
 * blocking calls on the device itself. Open yields a port only once the line is fully set up, and
 * the port then owns two descriptors, the line and an event counter. Waiting is done by poll on
 * both, so that wake() can end a read early, while write waits for room and then for the line to
 * drain.
 */
#include "bacnet/stack/datalink/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bacnet/stack/Debug.h"

namespace bacnet {

std::optional<SerialLineSpeed> serialLineSpeed(uint32_t baud) {
    static constexpr SerialLineSpeed kSpeeds[] = {
        {B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {0, 76800}, {B115200, 115200},
    };
    for (const auto& s : kSpeeds) {
        if (s.baud == baud) {
            return s;
        }
    }
    return std::nullopt;
}

namespace {

// An error line of Open: to `why` when the caller keeps it, else to the library's output.
void openError(std::string* why, const char* format, ...) __attribute__((format(printf, 2, 3)));
void openError(std::string* why, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (why) {
        *why = line;
    } else {
        debug_printf(BACNET_DEBUG_ERROR, "%s\n", line);
    }
}

}  // namespace

std::unique_ptr<SerialPort> SerialPort::Open(const std::string& device, uint32_t baud, std::string* why) {
    const auto speed = serialLineSpeed(baud);
    if (!speed) {
        openError(why, "MS/TP: %u bps is not a rate of the port", baud);
        return nullptr;
    }
    // O_NOCTTY keeps the line from becoming the process's controlling terminal. O_NONBLOCK keeps
    // open from waiting for a carrier and makes later transfers return EAGAIN, which read and
    // write handle.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        openError(why, "MS/TP: cannot open %s: %s", device.c_str(), std::strerror(errno));
        return nullptr;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        openError(why, "MS/TP: %s is not a serial port: %s", device.c_str(), std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both zero the driver never holds a read back for more octets; the waiting is left to
    // poll.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    // Code 0 is B0 to termios, which means hang up, so 76800 must not reach these calls.
    if (speed->termiosCode != 0) {
        cfsetispeed(&t, speed->termiosCode);
        cfsetospeed(&t, speed->termiosCode);
    }
    bool ok = tcsetattr(fd, TCSANOW, &t) == 0;
    // 76800 has no termios code; the kernel takes it as a plain number through termios2.
    if (ok && speed->termiosCode == 0) {
        // Must follow tcsetattr: it reads the line's settings back and changes the rate alone, so
        // the raw mode set above is kept.
        ok = serialSetTermios2Speed(fd, baud);
    }
    if (!ok) {
        // Report before closing, since close may change errno.
        openError(why, "MS/TP: cannot set %s to %u bps 8N1: %s", device.c_str(), baud, std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    // Drops octets that came in under the previous settings, which would read as garbage.
    tcflush(fd, TCIOFLUSH);
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        openError(why, "MS/TP: no event descriptor: %s", std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SerialPort>(new SerialPort(fd, wakeFd));
}

SerialPort::~SerialPort() {
    ::close(fd_);
    ::close(wakeFd_);
}

int SerialPort::read(std::span<uint8_t> buf, std::chrono::milliseconds wait) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (ready < 0) {
        return errno == EINTR ? 0 : -1;
    }
    if (fds[1].revents & POLLIN) {
        // One read sets the counter back to zero, so several wakes count as one. Left undrained,
        // it would make each later poll return at once.
        uint64_t drained = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd_, &drained, sizeof drained);
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) {
        return -1;
    }
    // A timeout or a wake alone ends here with 0. A hang-up goes on to the read, as octets may
    // still be waiting.
    if (!(fds[0].revents & (POLLIN | POLLHUP))) {
        return 0;
    }
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    }
    // A hang-up with nothing to read: the other end of the line is gone for now; report nothing
    // rather than spin.
    if (n == 0 && (fds[0].revents & POLLHUP)) {
        ::poll(nullptr, 0, static_cast<int>(wait.count()));
    }
    return static_cast<int>(n);
}

bool SerialPort::write(std::span<const uint8_t> octets) {
    size_t done = 0;
    while (done < octets.size()) {
        const ssize_t n = ::write(fd_, octets.data() + done, octets.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        // The output queue is full or a signal came: wait up to a second for room, and take a
        // timeout as a failed line.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) {
            return false;
        }
    }
    // The silence on the line starts when the last octet has left, not when it was queued.
    return tcdrain(fd_) == 0 || errno == EINTR;
}

void SerialPort::wake() {
    const uint64_t one = 1;
    // The count stays until a read drains it, so a wake that comes before the read is not lost.
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace bacnet
