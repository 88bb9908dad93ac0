/*
 * Compares the semicolon-separated text from ModbusRegisterCsvList::ToCsv() byte for byte with a
 * complete expected text, so row order, quoting, formula guards and word splitting are checked
 * together. Rows are either built by hand or gathered by FromSensors, which joins sensors,
 * register models and profiles. The helpers build those inputs, and a RecordingLogger collects
 * what FromSensors reports about gaps in them.
 */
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
using qim::panel::DevEuiType;
using qim::panel::LoraWanVersion;
using qim::panel::ModbusRegisterCsvList;
using qim::panel::ModbusRegisterCsvRow;
using qim::panel::ModbusRegisterData;
using qim::panel::ProfileId;
using qim::panel::SensorClassType;
using qim::panel::SensorItem;
using qim::panel::SensorJoinType;
using qim::panel::SensorLocation;
using qim::panel::SensorProfileItem;
using qim::panel::SensorType;
using qim::testing::RecordingLogger;

namespace {

// The UTF-8 byte order mark, which ToCsv() writes even when the list has no rows.
const std::string kBom = "\xEF\xBB\xBF";
// Hexadecimal and Decimal show the 16-bit word at the register; Value shows the whole value, which
// can span two registers.
const std::string kRegisterHeader = "Location;Register;Hexadecimal;Decimal;Description;Value;Unit\n";

// A register as the bridge database gives it back with one of its Modbus registers.
ModbusRegModel Register(const std::string& devEui, const std::string& key, std::uint16_t address,
                        ModbusNumericType type, WordIndex word, RegisterValue value,
                        const std::string& name) {
    return ModbusRegModel(7, devEui, key, false, false, std::move(value), name, RegisterValueUnit(62),
                          std::nullopt, address, type, word, 1.0f);
}

ModbusRegisterCsvRow Row(const std::string& location, const ModbusRegModel& model, const std::string& unit) {
    // This logger ends with the function, so messages from FromRegModel go unchecked. The unit
    // text comes from the caller, not from the fixed unit in the model.
    RecordingLogger log;
    return ModbusRegisterCsvRow(location, unit,
                                ModbusRegisterData::FromRegModel(model.getDevEui(), model, log), model);
}

TEST(ModbusRegisterCsv, HeaderAlone) { EXPECT_EQ(ModbusRegisterCsvList().ToCsv(), kBom + kRegisterHeader); }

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
        // The halves of a 32-bit value: the high half first, each labelled by the word it serves.
        Row("Hall",
            Register(eui, "total", 6, ModbusNumericType::UINT32, WordIndex::HIGH, RegisterValue(70000.0),
                     "Total"),
            "l"),
        Row("Hall",
            Register(eui, "total", 7, ModbusNumericType::UINT32, WordIndex::LOW, RegisterValue(70000.0),
                     "Total"),
            "l"),
    });
    // 70000 is 1 * 65536 + 4464, so the high word is 0001 and the low word 1170 in hexadecimal,
    // while Value repeats 70000 in both rows. A true boolean becomes 1; the text "x" becomes 0,
    // even in Value. The location holding quotes and a semicolon is enclosed in quotes, with its
    // inner quotes doubled.
    EXPECT_EQ(list.ToCsv(), kBom + kRegisterHeader +
                                "Hall;1;0258;600;CO2;600;ppm\n"
                                "Hall;2;FFFF;65535;Max;65535;\n"
                                "Hall;3;0003;3;Count;3;\n"
                                "\"Room \"\"A\"\"; 2nd floor\";4;0001;1;Open;1;\n"
                                "Hall;5;0000;0;Label;0;\n"
                                "Hall;6;0001;1;Total HI;70000;l\n"
                                "Hall;7;1170;4464;Total LO;70000;l\n");
    // 0x1ABCD needs 17 bits; the top one is cut off so that four digits remain.
    EXPECT_EQ(ModbusRegisterCsvRow::WordToHex(0x1ABCD), "ABCD");
}

// Texts a spreadsheet would run as formulas get an apostrophe in front; numbers stay as they are.
TEST(ModbusRegisterCsv, FormulaTextsAreGuardedNumbersAreNot) {
    const ModbusRegisterCsvList list({
        ModbusRegisterCsvRow("=1+1", 9, -5, -2.5, "-x", "@u"),
        ModbusRegisterCsvRow("+41 hall", 10, 7, 7.0, "Temp", "\t=x"),
        ModbusRegisterCsvRow("Hall", 11, 0, -0.5, "'=quoted", "-"),
    });
    // As a 16-bit two's complement word, -5 is 65536 - 5 = 65531, or FFFB. The guard also covers a
    // text that starts with a tab, a lone minus sign, and a text that already starts with an
    // apostrophe, which gets a second one.
    EXPECT_EQ(list.ToCsv(), kBom + kRegisterHeader +
                                "'=1+1;9;FFFB;-5;'-x;-2.5;'@u\n"
                                "'+41 hall;10;0007;7;Temp;7;'\t'=x\n"
                                "Hall;11;0000;0;''=quoted;-0.5;'-\n");
}

// A third-party profile whose uplink fields carry their units.
std::shared_ptr<const SensorProfileItem> Profile(const std::string& id) {
    // Adjacent raw strings join into one JSON text. The field total appears once, yet its unit
    // must reach both registers of the 32-bit value.
    const std::string mapping =
        R"({"uplink": {"fields": [)"
        R"({"name": "total", "description": "Total", "data_type": "NUMBER", "numeric_type": "UINT32",)"
        R"( "access_mode": "R", "unit": "l", "protocol_specific": {"modbus": {"register_type": "input"}}},)"
        R"({"name": "co2", "description": "CO2", "data_type": "NUMBER", "numeric_type": "UINT16",)"
        R"( "access_mode": "R", "unit": "ppm", "protocol_specific": {"modbus": {"register_type": "input"}}}]}})";
    return std::make_shared<const SensorProfileItem>(
        ProfileId(id), "p-" + id, SensorType(SensorType::Type::ThirdParty), SensorJoinType(1),
        SensorClassType(0), LoraWanVersion(3), qim::bridge::model::ConfirmDownlinks(false), "codec", mapping);
}

std::shared_ptr<const SensorItem> SensorItemOf(const std::string& devEui, const std::string& profile,
                                               const std::string& location) {
    // The results of Validate are dereferenced unchecked, so devEui must be a valid DevEUI.
    return std::make_shared<const SensorItem>(
        *DevEuiType::Validate(devEui), ProfileId(profile), SensorLocation(location),
        *DevEuiType::Validate("70b3d57ed0000000"), qim::panel::SensorConfig{});
}

TEST(ModbusRegisterCsv, FromSensors) {
    const std::string first = "01ab000000000001";
    const std::string upperFirst = "01AB000000000001";
    const std::string second = "ab00000000000001";
    // As the bridge database gives them back: any order, the first sensor's DevEUI in upper case.
    const std::vector<ModbusRegModel> models = {
        Register(second, "co2", 600, ModbusNumericType::UINT16, WordIndex::LOW, RegisterValue(400.0), "CO2"),
        Register(upperFirst, "total", 502, ModbusNumericType::UINT32, WordIndex::LOW, RegisterValue(327685.0),
                 "Total"),
        Register(upperFirst, "co2", 503, ModbusNumericType::UINT16, WordIndex::LOW, RegisterValue(600.0),
                 "CO2"),
        Register(upperFirst, "total", 501, ModbusNumericType::UINT32, WordIndex::HIGH,
                 RegisterValue(327685.0), "Total"),
    };
    RecordingLogger log;
    // The sensors come in reverse of the expected row order, with a null pointer among them that
    // must be passed over. The profile is stored as p1 while the sensor names P1, and its units
    // must still be found.
    const auto list = ModbusRegisterCsvList::FromSensors(
        {SensorItemOf(second, "unknown", "Hall; \"B\""), SensorItemOf("ff00000000000001", "p1", "Roof"),
         nullptr, SensorItemOf(first, "P1", "Desk 1")},
        models, {Profile("p1")}, log);
    // 327685 is 5 * 65536 + 5, so both words are 0005. Rows come out by rising register number
    // although the models were given as 600, 502, 503, 501. The sensor with the unknown profile
    // keeps its row but gets an empty unit.
    EXPECT_EQ(list.ToCsv(), kBom + kRegisterHeader +
                                "Desk 1;501;0005;5;Total HI;327685;l\n"
                                "Desk 1;502;0005;5;Total LO;327685;l\n"
                                "Desk 1;503;0258;600;CO2;600;ppm\n"
                                "\"Hall; \"\"B\"\"\";600;0190;400;CO2;400;\n");
    EXPECT_TRUE(log.has("[WARN] Sensor profile unknown not found: its mappings are unknown")) << log.all();
    EXPECT_TRUE(log.has("[INFO] No Modbus registers found for sensor ff00000000000001")) << log.all();

    // Models alone yield no rows: a register appears through a sensor in the list.
    EXPECT_EQ(ModbusRegisterCsvList::FromSensors({}, models, {}, log).ToCsv(), kBom + kRegisterHeader);
}

}  // namespace
