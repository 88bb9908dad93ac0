#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace qim::testing {

// Every message another program on the broker sees, fed by the test's own subscription callback.
class BusRecorder {
public:
    struct Message {
        std::string topic;
        std::string payload;
    };

    void record(const char* topic, const void* payload, int length);
    std::vector<Message> on(const std::string& topic) const;
    std::size_t count(const std::string& topic) const { return on(topic).size(); }
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

// The most notices that a sender folding them to one per window can send in a span of this length,
// however slow the machine made the span: one at its start and one at the end of each window begun.
inline std::size_t FoldedNoticesAtMost(std::chrono::steady_clock::duration span,
                                       std::chrono::milliseconds window) {
    return 2 + static_cast<std::size_t>(span / window);
}

}  // namespace qim::testing
