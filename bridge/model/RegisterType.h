#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// The Modbus table of a mapping field: input registers (read only) or holding registers.
class RegisterType {
public:
    enum Enum : int32_t { INPUT = 0, HOLDING = 1 };

    RegisterType(Enum value = INPUT) : value_(value) {}  // NOLINT: implicit on purpose
    explicit RegisterType(int32_t number) : value_(static_cast<Enum>(number)) {}

    Enum value() const { return value_; }
    int32_t number() const { return static_cast<int32_t>(value_); }
    bool operator==(const RegisterType& other) const { return value_ == other.value_; }

    static std::optional<RegisterType> FromString(const std::string& text);
    // "holding" for 1, "input" for every other value.
    static std::string ToString(RegisterType type);
    // A required member.
    static std::optional<RegisterType> FromJson(const nlohmann::json& object, const std::string& key,
                                                const foundation::AbsLogger& logger);

private:
    Enum value_;
};

std::ostream& operator<<(std::ostream& os, const RegisterType& type);

}  // namespace qim::bridge::model
