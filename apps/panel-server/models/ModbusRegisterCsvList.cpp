/*
 * Builds a semicolon-separated table of Modbus registers, grouped by sensor. InDevEuiOrder takes
 * the needed texts from the sensors and sorts them; FromOrdered joins them with the register
 * models by DevEUI and address, and with the profile mappings for the unit. Models of a sensor
 * that is not in the list give no row. FromOrdered takes a span, and CsvHead and ToCsvLines are
 * separate, so a table can also be made in slices: the head once, then the lines of each slice.
 */
#include "apps/panel-server/models/ModbusRegisterCsvList.h"

#include <algorithm>
#include <unordered_map>

#include "foundation/util/CsvUtil.h"
#include "foundation/util/HexUtil.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

ModbusRegisterCsvRow::ModbusRegisterCsvRow(std::string location, std::uint16_t address, std::int32_t word,
                                           double value, std::string name, std::string unit)
    : location_(std::move(location)),
      address_(address),
      word_(word),
      value_(value),
      name_(std::move(name)),
      unit_(std::move(unit)) {}

// The address, word and name come from the converted row, but the Value column comes from the
// model, as a double.
ModbusRegisterCsvRow::ModbusRegisterCsvRow(std::string location, std::string unit,
                                           const ModbusRegisterData& row,
                                           const bridge::model::ModbusRegModel& model)
    : ModbusRegisterCsvRow(std::move(location), row.address(), row.value(), model.getValue().asDouble(),
                           row.name(), std::move(unit)) {}

// Location, name and unit are free text, guarded against spreadsheets that run them as formulas; the
// numbers (a negative word or value too) are written as they are.
std::vector<std::string> ModbusRegisterCsvRow::ToCsvCells() const {
    using foundation::CsvUtil;
    // The order of these seven cells must match CsvHeader, since nothing else ties a cell to its
    // column.
    return {CsvUtil::GuardTextCell(location_),
            std::to_string(address_),
            WordToHex(word_),
            std::to_string(word_),
            CsvUtil::GuardTextCell(name_),
            foundation::StringUtil::DoubleToString(value_),
            CsvUtil::GuardTextCell(unit_)};
}

const std::vector<std::string>& ModbusRegisterCsvRow::CsvHeader() {
    static const std::vector<std::string> kHeader = {"Location",    "Register", "Hexadecimal", "Decimal",
                                                     "Description", "Value",    "Unit"};
    return kHeader;
}

// The cast keeps the low 16 bits, so a negative word shows as its two's complement: -2 becomes
// 65534, which gives the bytes FF and FE, high byte first.
std::string ModbusRegisterCsvRow::WordToHex(std::int32_t word) {
    const auto low = static_cast<std::uint16_t>(word);
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(low >> 8), static_cast<std::uint8_t>(low & 0xFF)};
    return foundation::HexUtil::BytesToHex(bytes, true);
}

// A null list of mappings and a register that no mapping covers both give an empty unit, so the
// register still gets its row.
std::string ModbusRegisterCsvList::unitOf(const std::vector<bridge::model::Mapping>* mappings,
                                          const bridge::model::ModbusRegModel& model) {
    if (!mappings) {
        return {};
    }
    const auto field = bridge::model::findMappingField(*mappings, model);
    return field ? field->getUnit().getText() : std::string();
}

ModbusRegisterCsvList ModbusRegisterCsvList::FromSensors(
    const std::vector<std::shared_ptr<const SensorItem>>& sensors,
    const std::vector<bridge::model::ModbusRegModel>& models,
    const std::vector<std::shared_ptr<const SensorProfileItem>>& profiles,
    const foundation::AbsLogger& logger) {
    return FromOrdered(InDevEuiOrder(sensors), models, profiles, logger);
}

std::vector<ModbusRegisterCsvList::Sensor> ModbusRegisterCsvList::InDevEuiOrder(
    const std::vector<std::shared_ptr<const SensorItem>>& sensors) {
    std::vector<Sensor> ordered;
    ordered.reserve(sensors.size());
    for (const auto& sensor : sensors) {
        // Null entries are dropped here, so the later steps need no test for them.
        if (sensor != nullptr) {
            ordered.push_back({sensor->getDevEui().getData(), sensor->getLocation().getText(),
                               sensor->getProfileId().getData()});
        }
    }
    // Sensors with equal DevEUIs keep the order in which they were given.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Sensor& a, const Sensor& b) { return a.devEui < b.devEui; });
    return ordered;
}

ModbusRegisterCsvList ModbusRegisterCsvList::FromOrdered(
    std::span<const Sensor> sensors, const std::vector<bridge::model::ModbusRegModel>& models,
    const std::vector<std::shared_ptr<const SensorProfileItem>>& profiles,
    const foundation::AbsLogger& logger) {
    using bridge::model::ModbusRegModel;
    // Grouping once spares a scan over all models for each sensor. The key is lower-cased here and
    // again at the lookup, so a model and a sensor that spell the same DevEUI in different case
    // still meet.
    std::unordered_map<std::string, std::vector<ModbusRegModel>> byDevEui;
    for (const auto& model : models) {
        byDevEui[foundation::StringUtil::ToLower(model.getDevEui())].push_back(model);
    }
    SensorProfilesMappings mappings(profiles);

    std::vector<ModbusRegisterCsvRow> rows;
    rows.reserve(models.size());
    for (const auto& sensor : sensors) {
        const std::string& devEui = sensor.devEui;
        const auto group = byDevEui.find(foundation::StringUtil::ToLower(devEui));
        // A sensor without models, or one whose list cannot be built, is logged and passed over;
        // the rest of the export goes on.
        if (group == byDevEui.end()) {
            logger.info("No Modbus registers found for sensor " + devEui);
            continue;
        }
        const auto list = ModbusRegisterList::FromChirpStack(devEui, group->second, logger);
        if (!list) {
            logger.error("Failed to fetch Modbus registers for sensor " + devEui);
            continue;
        }
        // The first of two models at one address wins.
        std::unordered_map<std::uint16_t, const ModbusRegModel*> byAddress;
        for (const auto& model : group->second) {
            // emplace leaves an existing entry alone, where operator[] with an assignment would
            // let the last model win. The pointers lead into group->second, which must not change
            // while byAddress is in use.
            byAddress.emplace(model.getModbusRegAddr(), &model);
        }
        const auto* sensorMappings = mappings.getMappings(sensor.profileId, logger);
        for (const auto& row : list->items()) {
            const auto model = byAddress.find(row->address());
            // A row needs its model for value and unit, so a register with no model at its address
            // is left out.
            if (model == byAddress.end()) {
                continue;
            }
            rows.emplace_back(sensor.location, unitOf(sensorMappings, *model->second), *row, *model->second);
        }
    }
    return ModbusRegisterCsvList(std::move(rows));
}

std::string ModbusRegisterCsvList::ToCsv() const { return CsvHead() + ToCsvLines(); }

std::string ModbusRegisterCsvList::CsvHead() {
    // The three leading bytes are the UTF-8 byte order mark, by which spreadsheets recognize the
    // encoding. They belong at the very start of the text and nowhere else.
    return "\xEF\xBB\xBF" + foundation::CsvUtil::BuildCsvLine(ModbusRegisterCsvRow::CsvHeader(), ";");
}

// An empty list gives an empty text, so ToCsv then returns the head alone.
std::string ModbusRegisterCsvList::ToCsvLines() const {
    std::string text;
    for (const auto& row : rows_) {
        text += foundation::CsvUtil::BuildCsvLine(row.ToCsvCells(), ";");
    }
    return text;
}

}  // namespace qim::panel
