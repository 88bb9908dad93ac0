#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bridge/model/MappingModel.h"
#include "fuzz/common/Quiet.h"

// What the targets that read a sensor's fields share. GW_SHIPPED_MAPPING names the shipped example
// profile's mapping file (set by the target's build).
namespace qim::fuzz {

// The shipped example profile's mappings; a shipped file that cannot be read ends the run.
inline const std::vector<bridge::model::Mapping>& ShippedMappings() {
    static const std::vector<bridge::model::Mapping> mappings = [] {
        std::ifstream file(GW_SHIPPED_MAPPING);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const auto read =
            bridge::model::MappingModel::FromJsonString(text, bridge::model::DeviceType::TAVRIN, Quiet());
        if (!read) {
            __builtin_trap();
        }
        return *read;
    }();
    return mappings;
}

}  // namespace qim::fuzz
