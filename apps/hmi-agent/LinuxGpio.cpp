/*
 * Watches one GPIO line on a thread of its own and hands its edges to a callback, with one
 * implementation for each major version of libgpiod. Find locates the line, the setters collect
 * settings, and listenEvents starts Watch, which requests the line with them and then waits on two
 * descriptors: the line's events and the eventfd stopFd_. stopListening writes to that eventfd and
 * joins the thread. readValue works through the request Watch made, so it has a level only while
 * listening. GpioButtonEdgeSource puts these steps in order for the reset button.
 */
#include "apps/hmi-agent/LinuxGpio.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <gpiod.hpp>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// GW_LIBGPIOD_MAJOR: the major version of the libgpiodcxx the build found (1 on Debian 12, 2 on Debian 13).
#ifndef GW_LIBGPIOD_MAJOR
#error "GW_LIBGPIOD_MAJOR is set by CMake from libgpiodcxx's version"
#endif

namespace qim::hmi {

namespace {

constexpr const char* kConsumer = "watch-line-value";

// Waits until the line has an event (true) or the stop is asked for (false).
bool WaitForEvent(int eventFd, int stopFd) {
    // A signal may interrupt poll without either descriptor being ready, hence the retry on EINTR.
    while (true) {
        pollfd watched[2] = {{eventFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // Checked before the line, so that a stop wins over edges still waiting. The eventfd is
        // not read, so it stays readable and a later wait would end at once too.
        if (watched[1].revents != 0) {
            return false;
        }
        // revents may also carry an error flag, which poll reports unasked; the caller then goes
        // on to the read.
        if (watched[0].revents != 0) {
            return true;
        }
    }
}

// A std::exception from the callback is logged here and the watching goes on. An exception of
// another type would leave the thread's function and end the process, so callbacks must not throw
// one.
void Deliver(const ButtonEdgeCallback& callback, const ButtonEdge& edge, logger::SubLoggerHelper& logger) {
    logger.trace(edge.pressed ? "Rising edge" : "Falling edge");
    try {
        callback(edge);
    } catch (const std::exception& e) {
        logger.warn() << "Exception in GPIO event callback: " << e.what();
    }
}

}  // namespace

#if GW_LIBGPIOD_MAJOR >= 2

// libgpiod 2: a line is its chip and offset; listening makes the request, which also reads the level.
struct LinuxGpio::Line {
    Line(gpiod::chip found, gpiod::line::offset at) : chip(std::move(found)), offset(at) {}

    gpiod::chip chip;
    gpiod::line::offset offset;
    // Guards the request: the watcher reads its events, readValue its level.
    std::mutex mutex;
    // Empty until Watch has made the request, and again once it has ended.
    std::optional<gpiod::line_request> request;
};

std::unique_ptr<LinuxGpio> LinuxGpio::Find(const std::string& lineName, const foundation::AbsLogger& logger) {
    try {
        std::vector<std::filesystem::path> chips;
        for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
            if (gpiod::is_gpiochip_device(entry.path())) {
                chips.push_back(entry.path());
            }
        }
        // Directory order is not defined, so sorting makes the choice repeatable when two chips
        // have a line of the same name. The order is that of text: gpiochip10 comes before
        // gpiochip2.
        std::sort(chips.begin(), chips.end());
        for (const auto& path : chips) {
            gpiod::chip chip(path);
            const int offset = chip.get_line_offset_from_name(lineName);
            // A negative offset means that this chip has no line of that name. An exception from
            // any chip ends the whole search, which then returns null.
            if (offset >= 0) {
                auto line = std::make_unique<Line>(std::move(chip), static_cast<gpiod::line::offset>(offset));
                return std::unique_ptr<LinuxGpio>(new LinuxGpio(std::move(line), lineName, logger));
            }
        }
    } catch (const std::exception& e) {
        logger.debug() << "GPIO chips could not be walked: " << e.what();
    }
    logger.warn() << "GPIO '" << lineName << "' not found";
    return nullptr;
}

// Runs on the watcher thread. callback and logger refer to the thread's own copies, but line
// belongs to the LinuxGpio, which must therefore join the thread before it goes away.
void LinuxGpio::Watch(Line& line, Settings settings, const ButtonEdgeCallback& callback,
                      const std::shared_ptr<logger::SubLoggerHelper>& logger, int stopFd) {
    int eventFd = -1;
    try {
        gpiod::line_settings lineSettings;
        lineSettings.set_direction(gpiod::line::direction::INPUT)
            .set_edge_detection(settings.bothEdges ? gpiod::line::edge::BOTH : gpiod::line::edge::NONE)
            .set_bias(settings.pullUp ? gpiod::line::bias::PULL_UP : gpiod::line::bias::AS_IS)
            .set_active_low(settings.activeLow);
        auto request = line.chip.prepare_request()
                           .set_consumer(kConsumer)
                           .add_line_settings(line.offset, lineSettings)
                           .do_request();
        // Taken before the request is moved into line; the descriptor stays the same, so the loop
        // can wait on it without the lock.
        eventFd = request.fd();
        std::lock_guard lock(line.mutex);
        line.request.emplace(std::move(request));
    } catch (const std::exception& e) {
        logger->error() << "Failed to request GPIO line for edge events: " << e.what();
        return;
    }
    // Takes up to 16 events in one read. Further ones stay queued in the kernel and make the next
    // wait return at once.
    gpiod::edge_event_buffer buffer(16);
    while (true) {
        std::vector<ButtonEdge> edges;
        try {
            if (!WaitForEvent(eventFd, stopFd)) {
                break;  // asked to end
            }
            std::lock_guard lock(line.mutex);
            line.request->read_edge_events(buffer);
            // Edges follow the logical level: with active low set, the pin falling to low is a
            // RISING_EDGE, which means pressed.
            for (const auto& event : buffer) {
                edges.push_back(ButtonEdge{
                    event.type() == gpiod::edge_event::event_type::RISING_EDGE,
                    std::chrono::nanoseconds(static_cast<std::int64_t>(event.timestamp_ns().ns()))});
            }
        } catch (const std::exception& e) {
            logger->error() << "Failed to read GPIO edge events: " << e.what();
            break;
        }
        // The edges were copied out so that the lock is free by now: a callback may call
        // readValue, which takes the same mutex and would otherwise block for ever.
        for (const auto& edge : edges) {
            Deliver(callback, edge, *logger);
        }
    }
    // The line is free again for the next listening.
    std::lock_guard lock(line.mutex);
    // Reached after a stop as well as after a failed read. The lock lets a readValue in progress
    // finish with the request first.
    line.request.reset();
}

std::optional<bool> LinuxGpio::readValue() const {
    if (!usable()) {
        return std::nullopt;
    }
    try {
        std::lock_guard lock(line_->mutex);
        // listenEvents returns before the watcher has made its request, so a call right after it
        // may still end here.
        if (!line_->request) {
            logger_->warn("Failed to read the GPIO line's level: the line is not requested");
            return std::nullopt;
        }
        return line_->request->get_value(line_->offset) == gpiod::line::value::ACTIVE;
    } catch (const std::exception& e) {
        logger_->warn() << "Failed to read the GPIO line's level: " << e.what();
        return std::nullopt;
    }
}

#else

// libgpiod 1.6: a line object, whose copies share its request.
struct LinuxGpio::Line {
    gpiod::line line;
};

namespace {

// Gives the logger a label: the line's name or, without one, chip and offset, such as
// "gpiochip0:5". A failed lookup must not keep the line from being used, hence "unknown".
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

}  // namespace

std::unique_ptr<LinuxGpio> LinuxGpio::Find(const std::string& lineName, const foundation::AbsLogger& logger) {
    try {
        for (auto& chip : gpiod::make_chip_iter()) {
            auto line = chip.find_line(lineName);
            if (line) {
                const std::string label = LabelOf(line);
                return std::unique_ptr<LinuxGpio>(
                    new LinuxGpio(std::make_unique<Line>(Line{line}), label, logger));
            }
        }
    } catch (const std::exception& e) {
        logger.debug() << "GPIO chips could not be walked: " << e.what();
    }
    logger.warn() << "GPIO '" << lineName << "' not found";
    return nullptr;
}

// The counterpart for libgpiod 1.6, also run on the watcher thread. It takes one event for each
// wait; those still queued make the next wait return at once.
void LinuxGpio::Watch(Line& line, Settings settings, const ButtonEdgeCallback& callback,
                      const std::shared_ptr<logger::SubLoggerHelper>& logger, int stopFd) {
    gpiod::line watched = line.line;
    std::bitset<32> flags;
    // The reset button sets both flags: the pull-up keeps the open contact high, which active low
    // turns into inactive, and pressing pulls the pin low, which reads as active.
    if (settings.activeLow) {
        flags |= gpiod::line_request::FLAG_ACTIVE_LOW;
    }
    if (settings.pullUp) {
        flags |= gpiod::line_request::FLAG_BIAS_PULL_UP;
    }
    const int type =
        settings.bothEdges ? gpiod::line_request::EVENT_BOTH_EDGES : gpiod::line_request::DIRECTION_INPUT;
    try {
        watched.request(gpiod::line_request{kConsumer, type, flags});
    } catch (const std::exception& e) {
        logger->error() << "Failed to request GPIO line for edge events: " << e.what();
        return;
    }
    while (true) {
        gpiod::line_event event;
        try {
            if (!WaitForEvent(watched.event_get_fd(), stopFd)) {
                return;  // asked to end
            }
            event = watched.event_read();
        } catch (const std::exception& e) {
            logger->error() << "Failed to read GPIO edge events: " << e.what();
            return;
        }
        Deliver(callback, ButtonEdge{event.event_type == gpiod::line_event::RISING_EDGE, event.timestamp},
                *logger);
    }
}

// There is no check for a request here: on a line not yet requested get_value throws, which ends
// as a warning and none.
std::optional<bool> LinuxGpio::readValue() const {
    if (!usable()) {
        return std::nullopt;
    }
    try {
        // The line's copy on the watcher shares its request: the value is read through it.
        return line_->line.get_value() != 0;
    } catch (const std::exception& e) {
        logger_->warn() << "Failed to read the GPIO line's level: " << e.what();
        return std::nullopt;
    }
}

#endif

LinuxGpio::LinuxGpio(std::unique_ptr<Line> line, const std::string& label,
                     const foundation::AbsLogger& logger)
    : line_(std::move(line)), logger_(logger.createSubLogger("gpio/" + label, 0)) {}

bool LinuxGpio::checkUsable() const {
    if (!usable()) {
        logger_->warn("GPIO not usable");
        return false;
    }
    return true;
}

// Like the other two setters, this only notes the wish. A watcher already running has its own copy
// of the settings, so a change counts from the next listenEvents on.
bool LinuxGpio::setInputBothEdges() {
    if (!checkUsable()) {
        return false;
    }
    settings_.bothEdges = true;
    return true;
}

bool LinuxGpio::setActiveLow() {
    if (!checkUsable()) {
        return false;
    }
    settings_.activeLow = true;
    return true;
}

bool LinuxGpio::setPullUp() {
    if (!checkUsable()) {
        return false;
    }
    settings_.pullUp = true;
    return true;
}

// True means that the watcher was started, not that the line was granted: the request is made on
// the thread, and its failure shows only in the log.
bool LinuxGpio::listenEvents(const ButtonEdgeCallback& callback) {
    if (!checkUsable()) {
        return false;
    }
    if (!callback) {
        logger_->error("Cannot listen to GPIO events: callback is null");
        return false;
    }
    stopListening();
    // Starts at 0 and so is not readable until stopListening writes to it. EFD_CLOEXEC keeps it
    // out of programs this process starts.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        logger_->error() << "Cannot listen to GPIO events: " << std::strerror(errno);
        return false;
    }
    // std::thread copies its arguments, so the callback outlives the caller's object; the line is
    // passed by reference because readValue must see the same request.
    watcher_ = std::thread(&LinuxGpio::Watch, std::ref(*line_), settings_, callback, logger_, stopFd_);
    return true;
}

// Must not be called from the callback, as the watcher would then wait for itself. A caller must
// also not hold a lock the callback needs, since the join waits for a callback in progress.
void LinuxGpio::stopListening() {
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        if (::write(stopFd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            logger_->warn() << "Cannot wake the GPIO edge watcher: " << std::strerror(errno);
        }
        watcher_.join();
    }
    // Closed only after the join, because the watcher polls this descriptor until it ends. The -1
    // makes a second call do nothing.
    if (stopFd_ >= 0) {
        ::close(stopFd_);
        stopFd_ = -1;
    }
}

// Destroying a std::thread that is still joinable ends the process, and the watcher uses line_, so
// it has to end before the members go.
LinuxGpio::~LinuxGpio() { stopListening(); }

GpioButtonEdgeSource::GpioButtonEdgeSource(std::string lineName, const foundation::AbsLogger& logger)
    : lineName_(std::move(lineName)), logger_(logger) {}

// Opening again replaces the earlier LinuxGpio, whose destructor ends its watcher. When nothing is
// found gpio_ is null, and listen then returns false.
bool GpioButtonEdgeSource::open() {
    gpio_ = LinuxGpio::Find(lineName_, logger_);
    return gpio_ && gpio_->usable();
}

bool GpioButtonEdgeSource::listen(const ButtonEdgeCallback& callback) {
    // No debounce is asked of the library (libgpiod 1.6 has none): the button manager acts on the level
    // once the line has settled.
    return gpio_ && gpio_->setInputBothEdges() && gpio_->setActiveLow() && gpio_->setPullUp() &&
           gpio_->listenEvents(callback);
}

void GpioButtonEdgeSource::stop() {
    if (gpio_) {
        gpio_->stopListening();
    }
}

// Needs a successful listen, not just open, since the level is read through the request.
std::optional<bool> GpioButtonEdgeSource::isPressed() { return gpio_ ? gpio_->readValue() : std::nullopt; }

}  // namespace qim::hmi
