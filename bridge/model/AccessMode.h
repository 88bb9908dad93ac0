#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// Whether a client may write a mapping field's register.
class AccessMode {
public:
    enum Enum : int32_t { R = 0, RW = 1 };

    AccessMode(Enum value = R) : value_(value) {}  // NOLINT: implicit on purpose
    explicit AccessMode(int32_t number) : value_(static_cast<Enum>(number)) {}

    Enum value() const { return value_; }
    int32_t number() const { return static_cast<int32_t>(value_); }
    bool operator==(const AccessMode& other) const { return value_ == other.value_; }

    static std::optional<AccessMode> FromString(const std::string& text);
    // "R/W" for 1, "R" for every other value.
    static std::string ToString(AccessMode mode);
    static std::optional<AccessMode> FromJson(const nlohmann::json& object, const std::string& key,
                                              const foundation::AbsLogger& logger,
                                              bool optionalField = false);

private:
    Enum value_;
};

std::ostream& operator<<(std::ostream& os, const AccessMode& mode);

}  // namespace qim::bridge::model
