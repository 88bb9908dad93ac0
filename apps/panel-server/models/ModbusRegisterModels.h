#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/AbsResultListModel.h"
#include "bridge/model/ModbusNumericType.h"
#include "bridge/model/ModbusRegModel.h"
#include "bridge/model/ValueType.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::panel {

// The data type of a Modbus register's value as the web interface names it.
class ModbusRegisterDataType : public AbsResultModel {
public:
    enum Enum : int {
        Int8 = 0,
        Uint8 = 1,
        Int16 = 2,
        Uint16 = 3,
        Int32 = 4,
        Uint32 = 5,
        Float32 = 6,
        String = 7,
        Boolean = 8
    };

    explicit ModbusRegisterDataType(int value = Uint16) : value_(value) {}
    int value() const { return value_; }
    nlohmann::json ToJson() const override;

    // "uint16", with a WARN line, for a numeric type outside the table.
    static ModbusRegisterDataType FromNumericType(const bridge::model::ModbusNumericType& type,
                                                  const foundation::AbsLogger& logger);
    // BOOL "boolean", STRING "string", NUMBER by its numeric type; another value "uint16" with a WARN line.
    static ModbusRegisterDataType FromValueType(const bridge::model::ValueType& valueType,
                                                const bridge::model::ModbusNumericType& numericType,
                                                const foundation::AbsLogger& logger);
    // Throws std::invalid_argument for a value outside 0..8.
    static std::string ToString(int value);
    // Any letter case; another text logs WARN and throws std::runtime_error.
    static ModbusRegisterDataType FromString(const std::string& text, const foundation::AbsLogger& logger);
    static void logNotImplemented(const std::string& text, const foundation::AbsLogger& logger);

private:
    int value_;
};

std::ostream& operator<<(std::ostream& out, const ModbusRegisterDataType& type);

// The Modbus table of a register: "input", "hold" or "coil".
class ModbusRegisterType : public AbsResultModel {
public:
    enum Enum : int { Input = 0, Hold = 1, Coil = 2 };

    explicit ModbusRegisterType(int value = Input) : value_(value) {}
    int value() const { return value_; }
    bool isConfig() const { return value_ != Input; }
    nlohmann::json ToJson() const override;

    static ModbusRegisterType FromIsConfig(bool isConfig) {
        return ModbusRegisterType(isConfig ? Hold : Input);
    }
    // Throws std::invalid_argument for a value outside 0..2.
    static std::string ToString(int value);
    // Exact letter case; another text logs WARN and throws std::runtime_error.
    static ModbusRegisterType FromString(const std::string& text, const foundation::AbsLogger& logger);

private:
    int value_;
};

// One 16-bit register as a Modbus client reads it: {"address", "value", "deveui"}; the id is the address in
// 5 digits, so lists come in address order.
class ModbusRegisterDataCore : public AbsResultItemModel {
public:
    ModbusRegisterDataCore(std::uint16_t address, std::int32_t value, std::string devEui);
    static ModbusRegisterDataCore FromRegModel(const std::string& devEui,
                                               const bridge::model::ModbusRegModel& model,
                                               const foundation::AbsLogger& logger);

    const std::string& getId() const override { return id_; }
    std::uint16_t address() const { return address_; }
    std::int32_t value() const { return value_; }
    const std::string& devEui() const { return devEui_; }
    nlohmann::json ToJson() const override;

private:
    std::string id_;
    std::uint16_t address_;
    std::int32_t value_;
    std::string devEui_;
};

// The row with its display name, table and data type.
class ModbusRegisterData : public ModbusRegisterDataCore {
public:
    ModbusRegisterData(ModbusRegisterDataCore core, std::string name, ModbusRegisterType type,
                       ModbusRegisterDataType dataType);
    // A half of a 32-bit value is named after the half it carries: " HI" for the high 16 bits (word index
    // 0), " LO" for the low 16 bits (word index 1).
    static ModbusRegisterData FromRegModel(const std::string& devEui,
                                           const bridge::model::ModbusRegModel& model,
                                           const foundation::AbsLogger& logger);

    const std::string& name() const { return name_; }
    const ModbusRegisterType& type() const { return type_; }
    const ModbusRegisterDataType& dataType() const { return dataType_; }
    nlohmann::json ToJson() const override;

private:
    std::string name_;
    ModbusRegisterType type_;
    ModbusRegisterDataType dataType_;
};

class ModbusRegisterList : public AbsResultListModel<ModbusRegisterData> {
public:
    using AbsResultListModel::AbsResultListModel;
    // One row per model, in address order; always given (a TRACE line per model).
    static std::optional<ModbusRegisterList> FromChirpStack(
        const std::string& devEui, const std::vector<bridge::model::ModbusRegModel>& models,
        const foundation::AbsLogger& logger);
};

// The short rows pushed to the websocket.
using ModbusRegisterCoreList = AbsResultListModel<ModbusRegisterDataCore>;

// "Register: {id: .., devEui: .., ...}" of a register, for trace lines.
std::string DescribeRegister(const bridge::model::RegisterModel& model);

}  // namespace qim::panel
