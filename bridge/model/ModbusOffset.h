#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// The 1-based offset of a field's first register inside the device's register block; 0 lets the
// block assignment choose it.
class ModbusOffset {
public:
    explicit ModbusOffset(uint16_t value = 0) : value_(value) {}

    uint16_t getValue() const { return value_; }
    bool operator==(const ModbusOffset& other) const { return value_ == other.value_; }

    // An optional member: 0 when missing or unreadable (DEBUG line).
    static ModbusOffset FromJson(const nlohmann::json& object, const std::string& key,
                                 const foundation::AbsLogger& logger);
    static std::optional<ModbusOffset> FromJsonOptional(const nlohmann::json& object, const std::string& key,
                                                        const foundation::AbsLogger& logger);

private:
    uint16_t value_;
};

std::ostream& operator<<(std::ostream& os, const ModbusOffset& offset);

}  // namespace qim::bridge::model
