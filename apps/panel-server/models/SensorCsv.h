#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/panel-server/models/SensorImportEntry.h"

namespace qim::panel {

// The AppEUI every sensor imported in the maker's layout gets; the maker's sensors join with it, so the
// file does not carry one. A placeholder (an IEEE-assigned prefix followed by zeros) until the product
// build sets the maker's own.
inline constexpr const char* kTavrinDefaultAppEui = "70b3d5e050000000";

// The first header cell of a sensor CSV file that carries each sensor's global index in front.
inline constexpr const char* kSensorGlobalIndexHeader = "Sensor global index";

// Where one configuration key sits in a maker-layout sensor file: its column, counted from the first
// column after the global index, and the label written between the parentheses of its header.
struct SensorCsvRegInfo {
    std::uint32_t columnIndex = 0;
    std::optional<std::string> label;
};

// The configuration columns of a maker-layout file, by register codec key.
using SensorCsvColumns = std::unordered_map<std::string, SensorCsvRegInfo>;

// The built-in configuration columns: "tx_period" at column 4, labelled "Transmission period (minutes)".
// Every export starts from a copy, so keys met in one export do not carry over to the next.
const SensorCsvColumns& DefaultConfigCsvColumns();

// Global indexes by DevEUI text.
using SensorGlobalIndexes = std::unordered_map<std::string, int>;
// Profile names by profile id, or profile ids by profile name.
using SensorProfileTextMap = std::unordered_map<std::string, std::string>;

using SensorImportEntries = std::vector<SensorImportEntry>;

}  // namespace qim::panel
