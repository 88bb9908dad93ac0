#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// How a register's value is laid out in Modbus registers; the numbers are those of the numeric_type column.
class ModbusNumericType {
public:
    enum Enum : int32_t { UINT8 = 0, UINT16 = 1, UINT32 = 2, INT8 = 3, INT16 = 4, INT32 = 5, FLOAT = 6 };

    ModbusNumericType(Enum value = UINT16) : value_(value) {}  // NOLINT: implicit on purpose
    explicit ModbusNumericType(int32_t number) : value_(static_cast<Enum>(number)) {}

    Enum value() const { return value_; }
    int32_t number() const { return static_cast<int32_t>(value_); }
    bool operator==(const ModbusNumericType& other) const { return value_ == other.value_; }

    // 2 for the 32-bit types, 1 for every other value.
    uint16_t getRegisterCount() const { return is32Bit() ? 2 : 1; }
    bool is32Bit() const { return value_ == UINT32 || value_ == INT32 || value_ == FLOAT; }
    bool isInt32() const { return value_ == INT32; }
    bool isFloat() const { return value_ == FLOAT; }

    static std::optional<ModbusNumericType> FromString(const std::string& text);
    // Logs ERROR "Invalid numeric type string: " for a refused text.
    static std::optional<ModbusNumericType> FromString(const std::string& text,
                                                       const foundation::AbsLogger& logger);
    // "UINT16" for a number outside the table.
    static std::string ToString(ModbusNumericType type);
    // Logs ERROR "Invalid numeric_type DB value: " for a number outside 0..6.
    static std::optional<ModbusNumericType> FromDbValue(int64_t number, const foundation::AbsLogger& logger);
    static std::optional<ModbusNumericType> FromJson(const nlohmann::json& object, const std::string& key,
                                                     const foundation::AbsLogger& logger,
                                                     bool optionalField = false);
    // UINT16 whenever FromJson gives nothing.
    static ModbusNumericType FromJsonOrDefault(const nlohmann::json& object, const std::string& key,
                                               const foundation::AbsLogger& logger,
                                               bool optionalField = false);

private:
    Enum value_;
};

std::ostream& operator<<(std::ostream& os, const ModbusNumericType& type);

}  // namespace qim::bridge::model
