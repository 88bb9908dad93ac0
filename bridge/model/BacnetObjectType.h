#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// The BACnet object type serving a register; the numbers are the BACnet standard's object types.
class BacnetObjectType {
public:
    enum Enum : int32_t {
        ANALOG_INPUT = 0,
        ANALOG_OUTPUT = 1,
        ANALOG_VALUE = 2,
        BINARY_INPUT = 3,
        BINARY_OUTPUT = 4,
        BINARY_VALUE = 5,
        ACCUMULATOR = 23,
        CHARACTERSTRING_VALUE = 40,
    };

    BacnetObjectType(Enum value = ANALOG_INPUT) : value_(value) {}  // NOLINT: implicit on purpose
    explicit BacnetObjectType(int32_t number) : value_(static_cast<Enum>(number)) {}

    Enum value() const { return value_; }
    int32_t number() const { return static_cast<int32_t>(value_); }
    bool operator==(const BacnetObjectType& other) const { return value_ == other.value_; }

    // Logs WARN "Unknown BACnet object type string: '<text>'" for a refused text.
    static std::optional<BacnetObjectType> FromString(const std::string& text,
                                                      const foundation::AbsLogger& logger);
    // "unknown" for a number outside the table.
    static std::string ToString(BacnetObjectType type);
    // Logs WARN "Unknown BACnet object type DB value: " for a number outside the table.
    static std::optional<BacnetObjectType> FromDbValue(int64_t number, const foundation::AbsLogger& logger);

private:
    Enum value_;
};

}  // namespace qim::bridge::model
