/*
 * Watches one network interface and tells registered callbacks when the kernel reports on its
 * link. The first registration creates a stop pipe and a thread; that thread waits on a netlink
 * socket and the pipe together, passes each received block through the message walk and calls the
 * callbacks for messages that carry the watched name. The mutex guards the callback list between
 * registration and notification. The destructor writes to the pipe, joins the thread and then
 * closes the pipe.
 */
#include "apps/hmi-agent/NetworkLinkMonitor.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <span>

#include "apps/hmi-agent/NetlinkWalk.h"

namespace qim::hmi {

namespace {
constexpr int kRetryPauseSeconds = 60;
constexpr std::size_t kReceiveSize = 4096;
}  // namespace

// The sub-logger's name uses the member interfaceName_, which is declared first and so already
// set; the parameter has been moved from by then.
NetworkLinkMonitor::NetworkLinkMonitor(std::string interfaceName, const foundation::AbsLogger& logger)
    : interfaceName_(std::move(interfaceName)),
      logger_(logger.createSubLogger("net/" + interfaceName_, 0)),
      threadLogger_(logger_->createSubLogger("thread", 0)) {}

NetworkLinkMonitor::~NetworkLinkMonitor() {
    // The byte is never read out, so the pipe stays readable and whichever poll the thread makes
    // next sees the stop.
    if (stopWrite_ >= 0) {
        const char byte = 'x';
        if (::write(stopWrite_, &byte, 1) != 1) {
            logger_->error() << "Fails to ask thread to stop itself: " << std::strerror(errno);
        }
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    // Closed only after the join, because the thread polls stopRead_ until it ends.
    for (int fd : {stopRead_, stopWrite_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool NetworkLinkMonitor::isLinkUp() const {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logger_->error("Failed to open socket to get interface flags");
        return false;
    }
    ifreq request{};
    // The zeroed request and the limit of IFNAMSIZ - 1 keep the name terminated.
    std::strncpy(request.ifr_name, interfaceName_.c_str(), IFNAMSIZ - 1);
    const int rc = ::ioctl(fd, SIOCGIFFLAGS, &request);
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (rc < 0) {
        logger_->error() << "Failed to get interface flags: " << std::strerror(error);
        return false;
    }
    return (request.ifr_flags & IFF_RUNNING) != 0;
}

bool NetworkLinkMonitor::registerLinkStatusChangeCallback(const LinkCallback& callback) {
    if (!callback) {
        logger_->error("Cannot register null callback for link status changes");
        return false;
    }
    std::lock_guard lock(mutex_);
    // The present state is not reported to the new callback; a caller that needs it asks isLinkUp.
    callbacks_.push_back(callback);
    if (thread_.joinable()) {
        logger_->trace("Callback added for already-running thread");
        return true;
    }
    // The pipe has to exist before the thread starts, since run polls stopRead_ without taking the
    // lock.
    if (stopRead_ < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            logger_->error() << "Failed to create stop pipe: " << std::strerror(errno);
            return false;
        }
        stopRead_ = fds[0];
        stopWrite_ = fds[1];
    }
    logger_->trace("Creating monitoring thread");
    thread_ = std::thread([this] { run(); });
    return true;
}

bool NetworkLinkMonitor::sleepUnlessStopped(int seconds) {
    // A fixed deadline keeps interruptions from lengthening the pause: interrupted after 20 of 60
    // seconds, the next poll waits for the remaining 40.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd stop{stopRead_, POLLIN, 0};
        const int ready = ::poll(&stop, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        // Interrupted or failed: the time left is slept again.
    }
}

void NetworkLinkMonitor::run() {
    const auto& log = *threadLogger_;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        log.error("Failed to open netlink socket for monitoring");
        return;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_pid = 0;
    // Joining the link group is what makes the kernel send link changes to this socket; with
    // nl_pid 0 it picks the socket's address itself.
    address.nl_groups = RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        log.error() << "Failed to bind netlink socket for monitoring: " << std::strerror(errno);
        ::close(fd);
        return;
    }
    log.trace("Ready");
    unsigned char buffer[kReceiveSize];
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopRead_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            log.error() << "Failed to poll events: " << std::strerror(errno);
            if (sleepUnlessStopped(kRetryPauseSeconds)) {
                log.trace("Stop asked");
                break;
            }
            continue;
        }
        // Checked before the socket, so that a steady flow of notifications cannot delay a stop.
        if ((fds[1].revents & POLLIN) != 0) {
            log.trace("Stop asked");
            break;
        }
        // poll can also return with just an error flag set; without the pause the loop could spin
        // on it and flood the log.
        if ((fds[0].revents & POLLIN) == 0) {
            log.warn("Netlink poll returned but no data to read");
            if (sleepUnlessStopped(kRetryPauseSeconds)) {
                log.trace("Stop asked");
                break;
            }
            continue;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0) {
            log.error() << "recv failed: " << std::strerror(errno);
            // Notifications were lost (ENOBUFS when they overflowed): the link may have changed unseen.
            notify(isLinkUp());
            continue;
        }
        dispatch(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
}

void NetworkLinkMonitor::dispatch(const unsigned char* data, std::size_t size) {
    const auto& log = *threadLogger_;
    // One block may hold several messages, handled in order. Nothing is compared with the state
    // reported before, so callbacks can be given the same state twice in a row.
    for (const auto& message : WalkNetlinkLinkMessages(std::span<const std::uint8_t>(data, size))) {
        if (message.type != RTM_NEWLINK) {
            log.trace() << "Netlink event type " << message.type << ", ignoring";
            continue;
        }
        if (!message.name) {
            log.warn("Malformed netlink RTM_NEWLINK message: no IFLA_IFNAME");
            continue;
        }
        log.trace() << "Netlink event type " << message.type << " is related to " << *message.name;
        if (*message.name != interfaceName_) {
            continue;
        }
        log.debug() << "Interface " << *message.name << " is now " << (message.running ? "UP" : "DOWN");
        notify(message.running);
    }
}

void NetworkLinkMonitor::notify(bool up) {
    std::lock_guard lock(mutex_);
    for (const auto& callback : callbacks_) {
        // Caught for each callback, so that one that throws does not keep the later ones from
        // being told or end the monitoring thread.
        try {
            callback(up);
        } catch (const std::exception& e) {
            threadLogger_->error() << "Exception in link status callback: " << e.what();
        }
    }
}

}  // namespace qim::hmi
