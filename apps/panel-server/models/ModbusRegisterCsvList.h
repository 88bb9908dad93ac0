#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "apps/panel-server/models/ModbusRegisterModels.h"
#include "apps/panel-server/models/SensorModels.h"
#include "apps/panel-server/models/SensorProfileModels.h"
#include "bridge/model/Mapping.h"
#include "bridge/model/ModbusRegModel.h"

namespace qim::panel {

// One line of the Modbus register map: where the sensor is, which register, its word, name, value and unit.
class ModbusRegisterCsvRow {
public:
    ModbusRegisterCsvRow(std::string location, std::uint16_t address, std::int32_t word, double value,
                         std::string name, std::string unit);
    // Address, word and name from the row, the value from the register model.
    ModbusRegisterCsvRow(std::string location, std::string unit, const ModbusRegisterData& row,
                         const bridge::model::ModbusRegModel& model);

    // Location, address, word as 4 hexadecimal digits, word in decimal, name, value, unit.
    std::vector<std::string> ToCsvCells() const;
    static const std::vector<std::string>& CsvHeader();
    // The low 16 bits as 4 upper-case hexadecimal digits.
    static std::string WordToHex(std::int32_t word);

private:
    std::string location_;
    std::uint16_t address_;
    std::int32_t word_;
    double value_;
    std::string name_;
    std::string unit_;
};

// The Modbus register map of a group of sensors as one CSV file.
class ModbusRegisterCsvList {
public:
    ModbusRegisterCsvList() = default;
    explicit ModbusRegisterCsvList(std::vector<ModbusRegisterCsvRow> rows) : rows_(std::move(rows)) {}

    const std::vector<ModbusRegisterCsvRow>& rows() const { return rows_; }

    // The rows of the sensors ordered by DevEUI, each sensor's registers by address. Register models match
    // their sensor whatever the letter case of the DevEUI. A sensor without register models (INFO) or
    // whose register list cannot be built (ERROR) gives no rows; an unknown profile leaves the units empty.
    static ModbusRegisterCsvList FromSensors(
        const std::vector<std::shared_ptr<const SensorItem>>& sensors,
        const std::vector<bridge::model::ModbusRegModel>& models,
        const std::vector<std::shared_ptr<const SensorProfileItem>>& profiles,
        const foundation::AbsLogger& logger);

    // What the map needs of a sensor.
    struct Sensor {
        std::string devEui;
        std::string location;
        std::string profileId;
    };
    // The sensors (none of them null) in the order of their DevEUIs.
    static std::vector<Sensor> InDevEuiOrder(const std::vector<std::shared_ptr<const SensorItem>>& sensors);
    // The rows of sensors already in DevEUI order, as FromSensors makes them.
    static ModbusRegisterCsvList FromOrdered(
        std::span<const Sensor> sensors, const std::vector<bridge::model::ModbusRegModel>& models,
        const std::vector<std::shared_ptr<const SensorProfileItem>>& profiles,
        const foundation::AbsLogger& logger);

    // The unit of the first mapping field the register matches; empty without mappings or a match.
    static std::string unitOf(const std::vector<bridge::model::Mapping>* mappings,
                              const bridge::model::ModbusRegModel& model);

    // The UTF-8 byte order mark, the header line, then one line per row; ";" between cells, LF after each
    // line.
    std::string ToCsv() const;
    // The file's start (the byte order mark and the header line), and the rows' lines that follow it.
    static std::string CsvHead();
    std::string ToCsvLines() const;

private:
    std::vector<ModbusRegisterCsvRow> rows_;
};

}  // namespace qim::panel
