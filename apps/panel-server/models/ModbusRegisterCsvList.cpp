#include "apps/panel-server/models/ModbusRegisterCsvList.h"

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

ModbusRegisterCsvRow::ModbusRegisterCsvRow(std::string location, std::string unit,
                                           const ModbusRegisterData& row,
                                           const bridge::model::ModbusRegModel& model)
    : ModbusRegisterCsvRow(std::move(location), row.address(), row.value(), model.getValue().asDouble(),
                           row.name(), std::move(unit)) {}

std::vector<std::string> ModbusRegisterCsvRow::ToCsvCells() const {
    return {location_,
            std::to_string(address_),
            WordToHex(word_),
            std::to_string(word_),
            name_,
            foundation::StringUtil::DoubleToString(value_),
            unit_};
}

const std::vector<std::string>& ModbusRegisterCsvRow::CsvHeader() {
    static const std::vector<std::string> kHeader = {"Location",    "Register", "Hexadecimal", "Decimal",
                                                     "Description", "Value",    "Unit"};
    return kHeader;
}

std::string ModbusRegisterCsvRow::WordToHex(std::int32_t word) {
    const auto low = static_cast<std::uint16_t>(word);
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(low >> 8), static_cast<std::uint8_t>(low & 0xFF)};
    return foundation::HexUtil::BytesToHex(bytes, true);
}

std::string ModbusRegisterCsvList::unitOf(const std::vector<bridge::model::Mapping>* mappings,
                                          const bridge::model::ModbusRegModel& model) {
    if (!mappings) {
        return {};
    }
    const auto field = bridge::model::findMappingField(*mappings, model);
    return field ? field->getUnit().getText() : std::string();
}

std::string ModbusRegisterCsvList::ToCsv() const {
    std::string text = "\xEF\xBB\xBF";
    text += foundation::CsvUtil::BuildCsvLine(ModbusRegisterCsvRow::CsvHeader(), ";");
    for (const auto& row : rows_) {
        text += foundation::CsvUtil::BuildCsvLine(row.ToCsvCells(), ";");
    }
    return text;
}

}  // namespace qim::panel
