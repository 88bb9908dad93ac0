#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// The type of a register's value; the numbers are those of the value_type column.
class ValueType {
public:
    enum Enum : int32_t { BOOL = 0, NUMBER = 1, STRING = 2 };

    ValueType(Enum value = NUMBER) : value_(value) {}  // NOLINT: implicit on purpose
    // Keeps any number, also one outside the table (such a type has no text of its own).
    explicit ValueType(int32_t number) : value_(static_cast<Enum>(number)) {}

    Enum value() const { return value_; }
    int32_t number() const { return static_cast<int32_t>(value_); }
    bool operator==(const ValueType& other) const { return value_ == other.value_; }

    static std::optional<ValueType> FromString(const std::string& text);
    // "NUMBER" for a number outside the table.
    static std::string ToString(ValueType type);
    // Logs ERROR "Invalid data_type DB value: " for a number outside 0..2.
    static std::optional<ValueType> FromDbValue(int64_t number, const foundation::AbsLogger& logger);
    static std::optional<ValueType> FromDbValueSilent(int64_t number);
    static std::optional<ValueType> FromJson(const nlohmann::json& object, const std::string& key,
                                             const foundation::AbsLogger& logger, bool optionalField = false);

private:
    Enum value_;
};

std::ostream& operator<<(std::ostream& os, const ValueType& type);

}  // namespace qim::bridge::model
