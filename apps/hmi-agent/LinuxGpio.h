#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "apps/hmi-agent/IButtonEdgeSource.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::hmi {

// One GPIO input line found by its name on any GPIO chip, watched for edges. Through libgpiod 1.6
// (Debian 12) or libgpiod 2 (Debian 13), whichever the build found at configure time: nothing of either
// shows here. The settings only change the request made when listening starts.
class LinuxGpio {
public:
    // Empty (after "GPIO '<name>' not found") when no chip has a line of that name.
    static std::unique_ptr<LinuxGpio> Find(const std::string& lineName, const foundation::AbsLogger& logger);

    // Stops the watcher first.
    virtual ~LinuxGpio();
    LinuxGpio(const LinuxGpio&) = delete;
    LinuxGpio& operator=(const LinuxGpio&) = delete;

    bool usable() const { return static_cast<bool>(line_); }
    // False with "GPIO not usable" when the line is not usable.
    bool setInputBothEdges();
    bool setActiveLow();
    bool setPullUp();
    // Starts the watcher that requests the line and hands every edge to the callback until
    // stopListening (a watcher already running is stopped first); the watcher logs and ends when the
    // request or a read fails.
    bool listenEvents(const ButtonEdgeCallback& callback);
    // Ends the watcher and waits for it: once this returns, no callback runs and none will.
    void stopListening();
    // The active level of the line once listening has requested it (true: active); none when it
    // cannot be read.
    std::optional<bool> readValue() const;

private:
    // The library's handle of the line, and of its request once listening made it.
    struct Line;
    // The settings of the request listening makes.
    struct Settings {
        bool bothEdges = false;
        bool activeLow = false;
        bool pullUp = false;
    };

    LinuxGpio(std::unique_ptr<Line> line, const std::string& label, const foundation::AbsLogger& logger);
    bool checkUsable() const;
    // Requests the line with the settings and hands its edges to the callback until stopFd is readable.
    static void Watch(Line& line, Settings settings, const ButtonEdgeCallback& callback,
                      const std::shared_ptr<logger::SubLoggerHelper>& logger, int stopFd);

    std::unique_ptr<Line> line_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    Settings settings_;
    // Wakes the watcher to end (an eventfd); -1 while none runs.
    int stopFd_ = -1;
    std::thread watcher_;
};

// The appliance's reset button: the line "PH14", both edges, active low, pulled up.
class GpioButtonEdgeSource : public IButtonEdgeSource {
public:
    GpioButtonEdgeSource(std::string lineName, const foundation::AbsLogger& logger);
    bool open() override;
    bool listen(const ButtonEdgeCallback& callback) override;
    void stop() override;
    std::optional<bool> isPressed() override;

private:
    std::string lineName_;
    const foundation::AbsLogger& logger_;
    std::unique_ptr<LinuxGpio> gpio_;
};

}  // namespace qim::hmi
