/*
 * Converts a mapping field's direction to and from its lower-case text.
 */
#include "bridge/model/FrameType.h"

namespace qim::bridge::model {

// Matches exactly, so "Uplink" gives empty; nothing is logged here.
std::optional<FrameType> FrameType::FromString(const std::string& text) {
    if (text == "uplink") {
        return Uplink();
    }
    if (text == "downlink") {
        return Downlink();
    }
    return std::nullopt;
}

std::string FrameType::ToString(FrameType type) {
    switch (type.value()) {
        case UPLINK:
            return "uplink";
        case DOWNLINK:
            return "downlink";
    }
    return "";
}

// The added prefix means this output cannot be read back by FromString.
std::ostream& operator<<(std::ostream& os, const FrameType& type) {
    return os << "FrameType: " << FrameType::ToString(type);
}

}  // namespace qim::bridge::model
