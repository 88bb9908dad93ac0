#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <ostream>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// The scale factor between a register's value and its raw Modbus word (raw = value x factor).
class ModbusFactor {
public:
    explicit ModbusFactor(float value = 1.0F) : value_(value) {}

    float getValue() const { return value_; }
    bool operator==(const ModbusFactor& other) const { return value_ == other.value_; }

    // An optional member: 1.0 when missing or unreadable (DEBUG line); 0 is accepted here.
    static ModbusFactor FromJson(const nlohmann::json& object, const std::string& key,
                                 const foundation::AbsLogger& logger);
    static std::optional<ModbusFactor> FromJsonOptional(const nlohmann::json& object, const std::string& key,
                                                        const foundation::AbsLogger& logger);

private:
    float value_;
};

std::ostream& operator<<(std::ostream& os, const ModbusFactor& factor);

}  // namespace qim::bridge::model
