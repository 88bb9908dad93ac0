#pragma once

#include <string>

#include "foundation/util/StringUtil.h"

namespace qim::bridge::model {

// A DevEUI in the one form the store keeps and compares: lower-case hex, as ChirpStack answers. Every
// way a DevEUI comes in (uplinks, ChirpStack's answers, the set-up tool, the store's entry points) goes
// through here, so that "A84041..." and "a84041..." name the same sensor.
inline std::string NormalizedDevEui(const std::string& devEui) {
    return foundation::StringUtil::ToLower(devEui);
}

}  // namespace qim::bridge::model
