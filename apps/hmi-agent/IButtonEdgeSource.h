#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace qim::hmi {

// One edge of the reset-button line: pressed (the line went active) or released, with the time stamp
// the kernel gave the event (the monotonic clock, as std::chrono::steady_clock reads it). A bouncing
// contact gives several; only the line's level once it has settled tells whether the button is held.
struct ButtonEdge {
    bool pressed = false;
    std::chrono::nanoseconds timestamp{0};
};

using ButtonEdgeCallback = std::function<void(const ButtonEdge&)>;

// Where the reset button's edges come from: the GPIO line on the appliance, a fake in tests.
class IButtonEdgeSource {
public:
    virtual ~IButtonEdgeSource() = default;
    // Finds the line; false (logged) when there is none.
    virtual bool open() = 0;
    // Starts delivering edges to the callback on a thread of the source; false (logged) when it cannot.
    virtual bool listen(const ButtonEdgeCallback& callback) = 0;
    // Stops delivering edges: once it returns, no callback runs and none will. Nothing when not
    // listening.
    virtual void stop() = 0;
    // The line's level now: true while the button is held; none (logged) when it cannot be read.
    virtual std::optional<bool> isPressed() = 0;
};

}  // namespace qim::hmi
