#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/model/ModbusRegDescription.h"
#include "bridge/model/RegisterModel.h"

namespace qim::bridge::model {

// A register with one of its Modbus registers: what a Modbus read or write of one address touches.
class ModbusRegModel : public RegisterModel, public ModbusRegDescription {
public:
    ModbusRegModel(int64_t id, std::string devEui, std::string codecKey, bool isMetadata, bool isConfig,
                   RegisterValue value, std::string name, RegisterValueUnit unit,
                   std::optional<std::string> latestDownlinkUuid, uint16_t address,
                   ModbusNumericType numericType, WordIndex wordIndex, float factor);
    ModbusRegModel(std::string devEui, std::string codecKey, bool isMetadata, bool isConfig,
                   RegisterValue value, std::string name, RegisterValueUnit unit, uint16_t address,
                   ModbusNumericType numericType, WordIndex wordIndex, float factor);
    ModbusRegModel(const RegisterModel& reg, const ModbusRegDescription& description);
    ~ModbusRegModel() override = default;
    ModbusRegModel(const ModbusRegModel&) = default;
    ModbusRegModel(ModbusRegModel&&) noexcept = default;
    ModbusRegModel& operator=(const ModbusRegModel&) = default;
    ModbusRegModel& operator=(ModbusRegModel&&) noexcept = default;

    // The placeholder for an address without a usable row: the default register as a UINT16 with factor 1.
    static ModbusRegModel CreateDefault(uint16_t address);

    // The word a Modbus read of this address returns at now (servedValue); 0 (after warnings) when it
    // cannot be computed.
    uint16_t getModbusWord(const foundation::AbsLogger& logger, foundation::TimeUtil::Nanoseconds now) const;

    // A joined regs + modbus_regs row. With fallback, a row that cannot be read gives the placeholder of
    // its address (WARN) instead of nothing.
    static std::optional<ModbusRegModel> FromDbQuery(const SQLite::Statement& query, bool fallback,
                                                     const foundation::AbsLogger& logger);
    static void AppendFromDbQuery(std::vector<ModbusRegModel>& list, const SQLite::Statement& query,
                                  bool fallback, const foundation::AbsLogger& logger);

    // The register's new value after a client wrote word into one of its Modbus registers; empty when the
    // value does not change or the word cannot be applied (label names the register in the messages).
    static std::optional<RegisterValue> ApplyIncomingModbusWord(const RegisterValue& current, uint16_t word,
                                                                WordIndex wordIndex, float factor,
                                                                ModbusNumericType numericType,
                                                                const std::string& label,
                                                                const foundation::AbsLogger& logger);
};

}  // namespace qim::bridge::model
