#pragma once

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

}  // namespace qim::testing
