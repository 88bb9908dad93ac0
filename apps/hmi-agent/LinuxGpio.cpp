#include "apps/hmi-agent/LinuxGpio.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

namespace qim::hmi {

namespace {

constexpr const char* kConsumer = "watch-line-value";

std::string LabelOf(const gpiod::line& line) {
    try {
        const std::string name = line.name();
        if (!name.empty()) {
            return name;
        }
        return line.get_chip().name() + ":" + std::to_string(line.offset());
    } catch (const std::exception&) {
        return "unknown";
    }
}

void Watch(gpiod::line line, gpiod::line_request request, ButtonEdgeCallback callback,
           std::shared_ptr<logger::SubLoggerHelper> logger, int stopFd) {
    try {
        line.request(request);
    } catch (const std::exception& e) {
        logger->error() << "Failed to request GPIO line for edge events: " << e.what();
        return;
    }
    while (true) {
        gpiod::line_event event;
        try {
            pollfd watched[2] = {{line.event_get_fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            if (watched[1].revents != 0) {
                return;  // asked to end
            }
            if (watched[0].revents == 0) {
                continue;
            }
            event = line.event_read();
        } catch (const std::exception& e) {
            logger->error() << "Failed to read GPIO edge events: " << e.what();
            return;
        }
        const bool rising = event.event_type == gpiod::line_event::RISING_EDGE;
        logger->trace(rising ? "Rising edge" : "Falling edge");
        try {
            callback(ButtonEdge{rising, event.timestamp});
        } catch (const std::exception& e) {
            logger->warn() << "Exception in GPIO event callback: " << e.what();
        }
    }
}

}  // namespace

std::unique_ptr<LinuxGpio> LinuxGpio::Find(const std::string& lineName, const foundation::AbsLogger& logger) {
    try {
        for (auto& chip : gpiod::make_chip_iter()) {
            auto line = chip.find_line(lineName);
            if (line) {
                return std::make_unique<LinuxGpio>(line, logger);
            }
        }
    } catch (const std::exception& e) {
        logger.debug() << "GPIO chips could not be walked: " << e.what();
    }
    logger.warn() << "GPIO '" << lineName << "' not found";
    return nullptr;
}

LinuxGpio::LinuxGpio(gpiod::line line, const foundation::AbsLogger& logger)
    : line_(std::move(line)), logger_(logger.createSubLogger("gpio/" + LabelOf(line_), 0)) {}

bool LinuxGpio::checkUsable() const {
    if (!usable()) {
        logger_->warn("GPIO not usable");
        return false;
    }
    return true;
}

bool LinuxGpio::setInputBothEdges() {
    if (!checkUsable()) {
        return false;
    }
    requestType_ = gpiod::line_request::EVENT_BOTH_EDGES;
    return true;
}

bool LinuxGpio::setActiveLow() {
    if (!checkUsable()) {
        return false;
    }
    flags_ |= gpiod::line_request::FLAG_ACTIVE_LOW;
    return true;
}

bool LinuxGpio::setPullUp() {
    if (!checkUsable()) {
        return false;
    }
    flags_ |= gpiod::line_request::FLAG_BIAS_PULL_UP;
    return true;
}

bool LinuxGpio::listenEvents(const ButtonEdgeCallback& callback) {
    if (!checkUsable()) {
        return false;
    }
    if (!callback) {
        logger_->error("Cannot listen to GPIO events: callback is null");
        return false;
    }
    stopListening();
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        logger_->error() << "Cannot listen to GPIO events: " << std::strerror(errno);
        return false;
    }
    gpiod::line_request request{kConsumer, requestType_, flags_};
    watcher_ = std::thread(Watch, line_, request, callback, logger_, stopFd_);
    return true;
}

void LinuxGpio::stopListening() {
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        if (::write(stopFd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            logger_->warn() << "Cannot wake the GPIO edge watcher: " << std::strerror(errno);
        }
        watcher_.join();
    }
    if (stopFd_ >= 0) {
        ::close(stopFd_);
        stopFd_ = -1;
    }
}

LinuxGpio::~LinuxGpio() { stopListening(); }

std::optional<bool> LinuxGpio::readValue() const {
    if (!usable()) {
        return std::nullopt;
    }
    try {
        // The line's copy on the watcher shares its request: the value is read through it.
        return line_.get_value() != 0;
    } catch (const std::exception& e) {
        logger_->warn() << "Failed to read the GPIO line's level: " << e.what();
        return std::nullopt;
    }
}

GpioButtonEdgeSource::GpioButtonEdgeSource(std::string lineName, const foundation::AbsLogger& logger)
    : lineName_(std::move(lineName)), logger_(logger) {}

bool GpioButtonEdgeSource::open() {
    gpio_ = LinuxGpio::Find(lineName_, logger_);
    return gpio_ && gpio_->usable();
}

bool GpioButtonEdgeSource::listen(const ButtonEdgeCallback& callback) {
    // libgpiod 1.6 has no debounce; the button manager acts on the level once the line has settled.
    return gpio_ && gpio_->setInputBothEdges() && gpio_->setActiveLow() && gpio_->setPullUp() &&
           gpio_->listenEvents(callback);
}

void GpioButtonEdgeSource::stop() {
    if (gpio_) {
        gpio_->stopListening();
    }
}

std::optional<bool> GpioButtonEdgeSource::isPressed() { return gpio_ ? gpio_->readValue() : std::nullopt; }

}  // namespace qim::hmi
