/*
 * Checks how register models from the bridge become the rows that the panel shows for BACnet and
 * Modbus. Two helpers build bridge registers with fixed defaults, the tests pass them through the
 * list or single-row converters, and the resulting JSON, ids, order and log lines are compared.
 * BACnet lists are built either strictly, where a bad register refuses the whole list, or loosely,
 * where it is logged and left out. The last test covers the texts of the Modbus enumerations in
 * both directions, with their errors and fallbacks.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/BacnetRegisterModels.h"
#include "apps/panel-server/models/ModbusRegisterModels.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"
#include "bridge/model/RegisterValueUnit.h"

using qim::bridge::model::BacnetObjectType;
using qim::bridge::model::BacnetRegModel;
using qim::bridge::model::ModbusNumericType;
using qim::bridge::model::ModbusRegModel;
using qim::bridge::model::RegisterValue;
using qim::bridge::model::RegisterValueUnit;
using qim::bridge::model::ValueType;
using qim::bridge::model::WordIndex;
using qim::panel::BacnetDevicePropertiesData;
using qim::panel::BacnetRegisterList;
using qim::panel::ModbusRegisterData;
using qim::panel::ModbusRegisterDataType;
using qim::panel::ModbusRegisterList;
using qim::panel::ModbusRegisterType;
using qim::panel::testing::ErrorOf;
using qim::panel::testing::Json;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;

namespace {

const std::string kDevEui = "0011223344556677";

// A BACnet register as the bridge database gives it back.
BacnetRegModel Bacnet(const std::string& devEui, int type, RegisterValue value, int inDevice, int global,
                      const std::string& name = "reg") {
    // The type comes in as a plain number and is cast, so that a test can also build a register
    // with a number outside the known object types, such as 65535.
    return BacnetRegModel(7, devEui, "key", false, false, std::move(value), name, RegisterValueUnit(),
                          std::nullopt, BacnetObjectType(static_cast<int32_t>(type)), inDevice, global);
}

TEST(BacnetRegisters, RowsOfEveryObjectType) {
    struct Case {
        const char* name;
        int type;
        RegisterValue value;
        std::string wantType;
        nlohmann::json wantValue;
    };
    // ACC rows are unsigned 32-bit counts: 12.9 loses its fraction and gives 12, -3 is raised to
    // 0, and 1e12 is cut to 4294967295, which is 2^32 - 1. Analog and binary rows keep their value
    // as it is.
    const Case kCases[] = {
        {"AI", 0, RegisterValue(-1.25), "AI", -1.25},
        {"AO", 1, RegisterValue(3.0), "AO", 3.0},
        {"AV", 2, RegisterValue(21.5), "AV", 21.5},
        {"BI 1", 3, RegisterValue(true), "BI", true},
        {"BI 0", 3, RegisterValue(false), "BI", false},
        {"BO", 4, RegisterValue(true), "BO", true},
        {"BV", 5, RegisterValue(false), "BV", false},
        {"ACC 12.9", 23, RegisterValue(12.9), "ACC", 12},
        {"ACC -3", 23, RegisterValue(-3.0), "ACC", 0},
        {"ACC beyond 32 bits", 23, RegisterValue(1e12), "ACC", 4294967295u},
        {"CSV", 40, RegisterValue("open"), "CSV", "open"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        // The register carries instance 3 within its device and 15 globally. The first flag is
        // false, so objInstance has to be 15; the last flag asks for a strict list.
        const auto list =
            BacnetRegisterList::FromBridge({Bacnet(kDevEui, c.type, c.value, 3, 15)}, false, log, true);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->items().size(), 1u);
        EXPECT_EQ(list->ToJson(), (nlohmann::json::array({{{"objType", c.wantType},
                                                           {"objInstance", 15},
                                                           {"value", c.wantValue},
                                                           {"deveui", kDevEui},
                                                           {"name", "reg"}}})));
        EXPECT_TRUE(log.plainLines().empty());
    }
}

TEST(BacnetRegisters, IdsInBothModes) {
    RecordingLogger log;
    const auto global = qim::panel::BacnetRegisterData::FromBridge(
        Bacnet(kDevEui, 2, RegisterValue(21.5), 3, 15), false, log);
    const auto inDevice =
        qim::panel::BacnetRegisterData::FromBridge(Bacnet(kDevEui, 2, RegisterValue(21.5), 3, 15), true, log);
    ASSERT_TRUE(global && inDevice);
    // The id is the DevEUI, the object type in four digits and the instance in seven: type 2 with
    // instance 15 ends in "0002" and "0000015". The flag decides which instance goes in, so the
    // same register has a different id in each mode.
    EXPECT_EQ(global->getId(), kDevEui + "0002" + "0000015");
    EXPECT_EQ(inDevice->getId(), kDevEui + "0002" + "0000003");
    EXPECT_EQ(inDevice->ToJson()["objInstance"], 3);
}

TEST(BacnetRegisters, RefusedRegisters) {
    RecordingLogger log;
    // The first register has a text where an analog input needs a number, the second a type number
    // with no object type; only the third can become a row.
    const std::vector<BacnetRegModel> models = {
        Bacnet(kDevEui, 0, RegisterValue("text"), 1, 1, "temp"),
        Bacnet(kDevEui, 65535, RegisterValue(1.0), 2, 2, "odd"),
        Bacnet(kDevEui, 2, RegisterValue(1.0), 3, 3, "ok"),
    };
    const auto loose = BacnetRegisterList::FromBridge(models, false, log, false);
    ASSERT_TRUE(loose);
    ASSERT_EQ(loose->items().size(), 1u);
    EXPECT_EQ(loose->ToJson()[0]["name"], "ok");
    EXPECT_EQ(
        log.plainLines(),
        (Lines{"ERROR BacnetRegisterDataCore::FromBridge: unexpected value type for register 'temp'",
               "ERROR BacnetRegisterDataCore::FromBridge: failed to get object type for register 'odd'"}));
    // The same registers in strict mode give no list at all. The log is compared before this call,
    // so lines it may add don't disturb that check.
    EXPECT_FALSE(BacnetRegisterList::FromBridge(models, false, log, true));
}

TEST(BacnetRegisters, ListOrderAndDeviceProperties) {
    RecordingLogger log;
    // The input is out of order on purpose. Rows sort by DevEUI first and then by object type
    // number: AI is 0, AV 2 and BV 5. The AI row has instance 2 and still precedes the AV row with
    // instance 1, so the type outranks the instance.
    const auto list = BacnetRegisterList::FromBridge(
        {Bacnet("ffff223344556677", 0, RegisterValue(1.0), 1, 1),
         Bacnet(kDevEui, 5, RegisterValue(true), 1, 1), Bacnet(kDevEui, 0, RegisterValue(1.0), 2, 2),
         Bacnet(kDevEui, 2, RegisterValue(1.0), 1, 1)},
        false, log, true);
    ASSERT_TRUE(list);
    std::vector<std::string> order;
    for (const auto& row : list->ToJson()) {
        // Two digits of the DevEUI are enough to tell the two devices apart, giving texts such as
        // "00AI".
        order.push_back(row["deveui"].get<std::string>().substr(0, 2) + row["objType"].get<std::string>());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"00AI", "00AV", "00BV", "ffAI"}));
    EXPECT_EQ(BacnetDevicePropertiesData(kDevEui, 10001).ToJson(),
              (nlohmann::json{{"deveui", kDevEui}, {"devObjInstance", 10001}}));
}

ModbusRegModel Modbus(std::uint16_t address, ModbusNumericType type, WordIndex word, RegisterValue value,
                      bool isConfig = false, const std::string& name = "Temperature") {
    // Device, key and the closing factor 1.0f are the same for each register, so differences
    // between rows come from the arguments alone.
    return ModbusRegModel(1, kDevEui, "temp", false, isConfig, std::move(value), name, RegisterValueUnit(),
                          std::nullopt, address, type, word, 1.0f);
}

TEST(ModbusRegisters, RowsAndOrder) {
    RecordingLogger log;
    const auto list = ModbusRegisterList::FromChirpStack(
        kDevEui,
        {Modbus(10, ModbusNumericType::INT16, WordIndex::LOW, RegisterValue(-2.0)),
         Modbus(2, ModbusNumericType::UINT16, WordIndex::LOW, RegisterValue(600.0), true),
         Modbus(1, ModbusNumericType::UINT8, WordIndex::LOW, RegisterValue(true), false, "Open")},
        log);
    ASSERT_TRUE(list);
    // Rows are sorted by address as a number, so 2 comes before 10. Values are shown as the raw
    // 16-bit register: -2 becomes 65536 - 2 = 65534, and true becomes 1. The register flagged as
    // configuration is of type "hold", the others "input".
    EXPECT_EQ(list->ToJson(), Json(R"([
        {"address": 1, "value": 1, "deveui": "0011223344556677", "name": "Open", "type": "input", "dataType": "boolean"},
        {"address": 2, "value": 600, "deveui": "0011223344556677", "name": "Temperature", "type": "hold",
         "dataType": "uint16"},
        {"address": 10, "value": 65534, "deveui": "0011223344556677", "name": "Temperature", "type": "input",
         "dataType": "int16"}])"));
    EXPECT_EQ(list->items()[0]->getId(), "00001");
    // The comparison above can't see this, since the JSON library treats 1 and 1.0 as equal; the
    // number kinds need their own checks.
    EXPECT_EQ(list->ToJson()[0]["value"].is_number_integer(), true);
    EXPECT_EQ(list->ToJson()[0]["address"].is_number_unsigned(), true);
    // Three registers leave three entries at level 0. The count has to come before the next call,
    // which uses the same logger.
    EXPECT_EQ(log.countLevel(0), 3);
    EXPECT_EQ(ModbusRegisterList::FromChirpStack(kDevEui, {}, log)->ToJson(), Json("[]"));
}

TEST(ModbusRegisters, NamesTypesAndIds) {
    struct Case {
        const char* name;
        ModbusRegModel model;
        std::string wantId, wantName, wantDataType;
    };
    // Name and data type follow different rules. A numeric type that fills two registers adds "
    // HI" or " LO" to the name, whatever the value is; INT16 fits in one and adds nothing, even
    // with HIGH. The data type looks at the value first, so true on a FLOAT is "boolean" but still
    // gets " LO". Ids are the address in five digits, which is just enough for 65535.
    const Case kCases[] = {
        {"high half of a FLOAT", Modbus(1, ModbusNumericType::FLOAT, WordIndex::HIGH, RegisterValue(21.5)),
         "00001", "Temperature HI", "float32"},
        {"low half of a FLOAT", Modbus(2, ModbusNumericType::FLOAT, WordIndex::LOW, RegisterValue(21.5)),
         "00002", "Temperature LO", "float32"},
        {"UINT32 half", Modbus(45001, ModbusNumericType::UINT32, WordIndex::HIGH, RegisterValue(5.0)),
         "45001", "Temperature HI", "uint32"},
        {"INT16 keeps its name", Modbus(65535, ModbusNumericType::INT16, WordIndex::HIGH, RegisterValue(5.0)),
         "65535", "Temperature", "int16"},
        {"a text", Modbus(3, ModbusNumericType::UINT16, WordIndex::LOW, RegisterValue("x")), "00003",
         "Temperature", "string"},
        {"a boolean whatever its numeric type",
         Modbus(4, ModbusNumericType::FLOAT, WordIndex::LOW, RegisterValue(true)), "00004", "Temperature LO",
         "boolean"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto row = ModbusRegisterData::FromRegModel(kDevEui, c.model, log);
        EXPECT_EQ(row.getId(), c.wantId);
        EXPECT_EQ(row.name(), c.wantName);
        EXPECT_EQ(row.dataType().ToJson(), c.wantDataType);
    }
}

TEST(ModbusRegisters, TextsOfTheEnumerations) {
    RecordingLogger log;
    // Data types are accepted in upper case, but register types are not: "Hold" is refused further
    // down while "hold" is read.
    EXPECT_EQ(ModbusRegisterDataType::FromString("FLOAT32", log).value(), ModbusRegisterDataType::Float32);
    // An unknown text has two effects, both checked here: an error for the caller and a warning in
    // the log. The wording of the two differs.
    EXPECT_EQ(ErrorOf([&] { ModbusRegisterDataType::FromString("double", log); }),
              "Unknown Modbus register data type 'double' from JSON");
    EXPECT_EQ(ModbusRegisterType::FromString("hold", log).value(), ModbusRegisterType::Hold);
    EXPECT_EQ(ErrorOf([&] { ModbusRegisterType::FromString("Hold", log); }),
              "Unknown Modbus register type 'Hold' from JSON");
    EXPECT_EQ(log.plainLines(), (Lines{"WARN Modbus register data type 'double' not implemented",
                                       "WARN Modbus register type 'Hold' is not implemented"}));
    // The way back is guarded too: a number outside the enumeration raises an error and doesn't
    // yield a made-up text.
    EXPECT_EQ(ErrorOf([] { ModbusRegisterDataType::ToString(9); }),
              "Unknown modbus register data type '9' to JSON");
    EXPECT_EQ(ErrorOf([] { ModbusRegisterType::ToString(3); }), "Unknown modbus register type '3' to JSON");
    EXPECT_EQ(ModbusRegisterType::FromIsConfig(true).ToJson(), "hold");
    EXPECT_EQ(ModbusRegisterType::FromIsConfig(false).ToJson(), "input");
    // Coil counts as configuration as well, though FromIsConfig(true) gives "hold". Going from a
    // type to the flag and back can therefore change the type.
    EXPECT_TRUE(ModbusRegisterType(ModbusRegisterType::Coil).isConfig());
    // Value type 9 is unknown, so the numeric type is not consulted: UINT32 is passed and the
    // result is still the default uint16.
    EXPECT_EQ(ModbusRegisterDataType::FromValueType(ValueType(static_cast<int32_t>(9)),
                                                    ModbusNumericType::UINT32, log)
                  .ToJson(),
              "uint16");
    // Only the newest line is compared, because the logger still holds the two warnings from
    // above.
    EXPECT_EQ(log.plainLines().back(),
              "WARN Invalid value_type for Modbus register data type: 9. Set to default: uint16");
    std::ostringstream out;
    out << ModbusRegisterDataType(ModbusRegisterDataType::Int8);
    EXPECT_EQ(out.str(), "ModbusRegisterDataType{data=int8}");
}

}  // namespace
