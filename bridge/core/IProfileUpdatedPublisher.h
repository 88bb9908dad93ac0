#pragma once

#include <string>

namespace qim::bridge::core {

// Announces that a device profile changed ("bridge/profile/updated" on the event bus), so that the
// programs that show the profile's sensors reload it.
class IProfileUpdatedPublisher {
public:
    virtual ~IProfileUpdatedPublisher() = default;
    // False when the announcement could not be sent.
    virtual bool publishProfileUpdatedEvent(const std::string& deviceProfileId) = 0;
};

}  // namespace qim::bridge::core
