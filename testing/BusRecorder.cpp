/*
 * Keeps messages in arrival order behind one mutex, so a callback's thread can record while the
 * test's thread queries copies or clears.
 */
#include "testing/BusRecorder.h"

namespace qim::testing {

void BusRecorder::record(const char* topic, const void* payload, int length) {
    std::lock_guard lock(mutex_);
    // With a length of zero or less the payload pointer is never read.
    messages_.push_back(
        {topic,
         length > 0 ? std::string(static_cast<const char*>(payload), static_cast<std::size_t>(length)) : ""});
}

std::vector<BusRecorder::Message> BusRecorder::on(const std::string& topic) const {
    std::lock_guard lock(mutex_);
    std::vector<Message> out;
    for (const auto& m : messages_) {
        if (m.topic == topic) {
            out.push_back(m);
        }
    }
    return out;
}

void BusRecorder::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

}  // namespace qim::testing
