#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/panel-server/models/ModbusRegisterCsvList.h"
#include "testing/RecordingLogger.h"

using qim::bridge::model::ModbusNumericType;
using qim::bridge::model::ModbusRegModel;
using qim::bridge::model::RegisterValue;
using qim::bridge::model::RegisterValueUnit;
using qim::bridge::model::WordIndex;
using qim::panel::ModbusRegisterCsvList;
using qim::panel::ModbusRegisterCsvRow;
using qim::panel::ModbusRegisterData;
using qim::testing::RecordingLogger;

namespace {

const std::string kBom = "\xEF\xBB\xBF";
const std::string kHeader = "Location;Register;Hexadecimal;Decimal;Description;Value;Unit\n";

// A register as the bridge database gives it back with one of its Modbus registers.
ModbusRegModel Register(const std::string& devEui, const std::string& key, std::uint16_t address,
                        ModbusNumericType type, WordIndex word, RegisterValue value,
                        const std::string& name) {
    return ModbusRegModel(7, devEui, key, false, false, std::move(value), name, RegisterValueUnit(62),
                          std::nullopt, address, type, word, 1.0f);
}

ModbusRegisterCsvRow Row(const std::string& location, const ModbusRegModel& model, const std::string& unit) {
    RecordingLogger log;
    return ModbusRegisterCsvRow(location, unit,
                                ModbusRegisterData::FromRegModel(model.getDevEui(), model, log), model);
}

TEST(ModbusRegisterCsv, HeaderAlone) { EXPECT_EQ(ModbusRegisterCsvList().ToCsv(), kBom + kHeader); }

TEST(ModbusRegisterCsv, RowsByteExact) {
    const std::string eui = "0123456789abcdef";
    const ModbusRegisterCsvList list({
        Row("Hall",
            Register(eui, "co2", 1, ModbusNumericType::UINT16, WordIndex::LOW, RegisterValue(600.0), "CO2"),
            "ppm"),
        Row("Hall",
            Register(eui, "max", 2, ModbusNumericType::UINT16, WordIndex::LOW, RegisterValue(65535.0), "Max"),
            ""),
        Row("Hall",
            Register(eui, "count", 3, ModbusNumericType::UINT16, WordIndex::LOW, RegisterValue(3.0), "Count"),
            ""),
        Row("Room \"A\"; 2nd floor",
            Register(eui, "open", 4, ModbusNumericType::UINT16, WordIndex::LOW, RegisterValue(true), "Open"),
            ""),
        Row("Hall",
            Register(eui, "label", 5, ModbusNumericType::UINT16, WordIndex::LOW, RegisterValue("x"), "Label"),
            ""),
        // The halves of a 32-bit value, named by word index; the value is the same in both halves, as the
        // order in which the halves are served is the Modbus server's.
        Row("Hall",
            Register(eui, "total", 6, ModbusNumericType::UINT32, WordIndex::HIGH, RegisterValue(327685.0),
                     "Total"),
            "l"),
        Row("Hall",
            Register(eui, "total", 7, ModbusNumericType::UINT32, WordIndex::LOW, RegisterValue(327685.0),
                     "Total"),
            "l"),
    });
    EXPECT_EQ(list.ToCsv(), kBom + kHeader +
                                "Hall;1;0258;600;CO2;600;ppm\n"
                                "Hall;2;FFFF;65535;Max;65535;\n"
                                "Hall;3;0003;3;Count;3;\n"
                                "\"Room \"\"A\"\"; 2nd floor\";4;0001;1;Open;1;\n"
                                "Hall;5;0000;0;Label;0;\n"
                                "Hall;6;0005;5;Total LO;327685;l\n"
                                "Hall;7;0005;5;Total HI;327685;l\n");
    EXPECT_EQ(ModbusRegisterCsvRow::WordToHex(0x1ABCD), "ABCD");
}

}  // namespace
