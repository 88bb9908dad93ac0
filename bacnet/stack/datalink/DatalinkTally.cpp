/*
 * Works out, under a mutex, how much of the running count the next line should tell, so that two
 * callers never tell the same events.
 */
#include "bacnet/stack/datalink/DatalinkTally.h"

namespace bacnet {

uint64_t DatalinkTally::due(bool atEnd) {
    std::lock_guard lock(mutex_);
    // Read once: what is added after this stays for the next line.
    const uint64_t counted = total();
    const auto now = std::chrono::steady_clock::now();
    if (counted == told_ || (!atEnd && lastLine_ && now - *lastLine_ < kInterval)) {
        return 0;
    }
    const uint64_t count = counted - told_;
    told_ = counted;
    lastLine_ = now;
    return count;
}

}  // namespace bacnet
