/*
 * Turns a device's brand into its lower-case text, for callers and for streams.
 */
#include "bridge/model/DeviceType.h"

namespace qim::bridge::model {

std::string DeviceType::ToString(DeviceType type) {
    switch (type.value()) {
        case TAVRIN:
            return "tavrin";
        case THIRD_PARTY:
            return "thirdparty";
    }
    // Reachable because the int32_t constructor accepts any number, such as DeviceType(7).
    return "";
}

std::ostream& operator<<(std::ostream& os, const DeviceType& type) {
    return os << DeviceType::ToString(type);
}

}  // namespace qim::bridge::model
