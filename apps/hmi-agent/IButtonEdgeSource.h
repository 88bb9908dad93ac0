#pragma once

#include <chrono>
#include <functional>

namespace qim::hmi {

// One edge of the reset-button line: pressed (the line went active) or released, with the time stamp
// the kernel gave the event.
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
};

}  // namespace qim::hmi
