/*
 * Checks how register, BACnet and Modbus models are built from database rows, CSV cells and JSON
 * configuration entries, and what they then give out as present values, 16-bit words and SQL
 * filter conditions. The database tests share one fixture: its setup creates the tables, a test
 * inserts rows as raw SQL, and a select helper hands one row to a FromDbQuery or AppendFromDbQuery
 * function. Table-driven tests pair an input with the expected result and the exact log lines, so
 * a reworded message breaks them just as a wrong value does. Refused data shows as an empty
 * optional, a false return or an unchanged list, while a column absent from the select throws.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Column.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/model/BacnetRegModel.h"
#include "bridge/model/MappingField.h"
#include "bridge/model/ModbusRegModel.h"
#include "bridge/model/RegisterFilterKey.h"
#include "bridge/model/RegisterModel.h"
#include "bridge/model/tests/ScratchDb.h"
#include "foundation/util/JsonValue.h"
#include "testing/RecordingLogger.h"

namespace qim::bridge::model {
namespace {

using Lines = std::vector<std::string>;
using qim::testing::RecordingLogger;
using testing::ScratchDb;

// The expected warnings of the CSV and JSON tests spell this value out as text, so it can't be
// changed here alone.
constexpr const char* kDevEui = "0011223344556677";

// The three tables as the register store holds them, with the selects its services use.
struct RegisterRowsFixture : ::testing::Test {
    // GoogleTest constructs the fixture anew for each test, so rows inserted by one test aren't
    // seen through this member by the next.
    ScratchDb db;
    void SetUp() override {
        // The value column of regs has no declared type, so SQLite applies no conversion to it and
        // keeps 21.5 as a real, 'x' as text and NULL as NULL. A TEXT column would turn 21.5 into
        // '21.5' before the model could read it.
        db.exec(
            "CREATE TABLE regs (id INTEGER PRIMARY KEY, dev_eui TEXT, codec_key TEXT, is_metadata INTEGER, "
            "is_config INTEGER, value_type INTEGER, value, name TEXT, unit INTEGER, latest_downlink_uuid "
            "TEXT);"
            "CREATE TABLE modbus_regs (reg_id INTEGER, modbus_reg_addr INTEGER, factor REAL, numeric_type "
            "INTEGER, "
            "word_index INTEGER);"
            "CREATE TABLE bacnet_regs (reg_id INTEGER, object_type INTEGER, object_index_in_device INTEGER, "
            "object_index_global INTEGER, word_index INTEGER);");
    }
    // The rest argument is pasted in as SQL and must supply the eight values from codec_key to
    // latest_downlink_uuid in table order. Text needs its own single quotes, and a quote inside it
    // must be doubled. The id is the primary key, so inserting the same one twice fails unless the
    // row is deleted first.
    void addReg(int id, const std::string& rest) {
        db.exec("INSERT INTO regs VALUES (" + std::to_string(id) + ", '" + kDevEui + "', " + rest + ")");
    }
    // Callers dereference the returned pointer inside the call that builds the model, so the
    // statement is gone once that expression ends. The getters checked afterwards therefore have
    // to work from data the model holds itself.
    std::unique_ptr<SQLite::Statement> regRow(int id) {
        return db.firstRow(
            "SELECT id, dev_eui, codec_key, is_metadata, is_config, value_type, value, name, unit, "
            "latest_downlink_uuid FROM regs WHERE id = " +
            std::to_string(id));
    }
    // The inner join yields a row only if both tables know the register. The filter is the
    // register id, so a second bacnet_regs row for the same register would make the result
    // ambiguous.
    std::unique_ptr<SQLite::Statement> bacnetRow(int id) {
        return db.firstRow(
            "SELECT r.id, r.dev_eui, r.codec_key, r.is_metadata, r.is_config, r.value_type, r.value, r.name, "
            "r.unit, "
            "r.latest_downlink_uuid, br.object_type, br.object_index_in_device, br.object_index_global, "
            "br.word_index FROM regs r JOIN bacnet_regs br ON br.reg_id = r.id WHERE r.id = " +
            std::to_string(id));
    }
    // Looks a row up by Modbus address and not by register id, since several addresses can point
    // to one register, as 101 and 102 both do with register 5 below. The downlink id comes last
    // here, after the Modbus columns, whereas bacnetRow selects it before the joined ones.
    std::unique_ptr<SQLite::Statement> modbusRow(int address) {
        return db.firstRow(
            "SELECT r.id, r.dev_eui, r.codec_key, r.is_metadata, r.is_config, r.value_type, r.value, r.name, "
            "r.unit, "
            "mr.modbus_reg_addr, mr.factor, mr.numeric_type, mr.word_index, r.latest_downlink_uuid FROM regs "
            "r "
            "JOIN modbus_regs mr ON mr.reg_id = r.id WHERE mr.modbus_reg_addr = " +
            std::to_string(address));
    }
};

// Feeds whole regs rows to the model and separates values that are repaired from values that
// refuse the row. An unknown unit is only replaced, but an unknown value type leaves no model at
// all.
TEST_F(RegisterRowsFixture, RegisterRowTable) {
    struct Case {
        const char* name;
        std::string columns;  // codec_key .. latest_downlink_uuid
        bool ok;
        // This and the next two fields are compared only for rows that are accepted; in the
        // refused case they are fillers.
        RegisterValue value;
        uint16_t unit;
        std::optional<std::string> uuid;
        Lines lines;
    };
    // A NULL value becomes the default of its type, so type 1 gives 0.0. An empty downlink id
    // counts as absent, just like NULL. Unit 255 is replaced by 95 with one warning. Value type 5
    // is reported three times, in order: by the type lookup, by the value extraction and by the
    // register build, which adds the id.
    const std::vector<Case> cases = {
        {"number", "'temp', 0, 0, 1, 21.5, 'Temp', 62, 'abc-1'", true, RegisterValue(21.5), 62, "abc-1", {}},
        {"NULL value",
         "'temp', 0, 0, 1, NULL, 'Temp', 62, NULL",
         true,
         RegisterValue(0.0),
         62,
         std::nullopt,
         {}},
        {"empty downlink id",
         "'t', 0, 1, 0, 1, 'T', 95, ''",
         true,
         RegisterValue(true),
         95,
         std::nullopt,
         {}},
        {"unit 255",
         "'t', 0, 0, 2, 'x', 'T', 255, NULL",
         true,
         RegisterValue("x"),
         95,
         std::nullopt,
         {"WARN Unknown or out-of-range register value unit: 255"}},
        {"value type 5",
         "'t', 0, 0, 5, 1, 'T', 95, NULL",
         false,
         RegisterValue(),
         0,
         std::nullopt,
         {"ERROR Invalid data_type DB value: 5", "ERROR Unsupported value type for DB value extraction: 5",
          "ERROR Failed to build RegisterValue at reg id: 7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse id 7, so the previous row has to go or the insert would violate the
        // primary key.
        db.exec("DELETE FROM regs");
        addReg(7, c.columns);
        RecordingLogger log;
        const auto reg = RegisterModel::FromDbQuery(*regRow(7), log);
        // Stops the test at the first case whose acceptance differs, which also keeps the expected
        // unit 0 of a refused row from ever being compared.
        ASSERT_EQ(reg.has_value(), c.ok);
        if (reg) {
            EXPECT_EQ(reg->getId(), 7);
            EXPECT_EQ(reg->getDevEui(), kDevEui);
            EXPECT_EQ(reg->getValue(), c.value);
            EXPECT_EQ(reg->getUnit().getCode(), c.unit);
            EXPECT_EQ(reg->getLatestDownlinkUuid(), c.uuid);
        }
        // Stands outside the condition so that refused rows have their messages checked too, and
        // accepted ones are shown to log nothing beyond the listed lines.
        EXPECT_EQ(log.plainLines(), c.lines);
    }
}

// A wrong value in a row is logged and gives an empty result, but a select that lacks a needed
// column is a programming error and surfaces as an SQLiteCpp exception. The row itself is valid;
// only the select is too short.
TEST_F(RegisterRowsFixture, MissingColumnThrowsFromTheDatabaseLayer) {
    addReg(1, "'t', 0, 0, 1, 1, 'T', 95, NULL");
    RecordingLogger log;
    auto row = db.firstRow("SELECT id, dev_eui FROM regs");
    EXPECT_THROW(RegisterModel::FromDbQuery(*row, log), SQLite::Exception);
}

// Runs one valid register through different bacnet_regs rows, to show how the word index alters
// name and unit and which values refuse the object.
TEST_F(RegisterRowsFixture, BacnetRowTable) {
    struct Case {
        const char* name;
        std::string bacnet;  // object_type, in device, global, word_index
        bool ok;
        std::string objectName;
        uint16_t unit;
        Lines lines;
    };
    // With a NULL word index the object keeps the register's name and its unit 62. Word index 1 is
    // the high word and 0 the low one; both add a suffix to the name and report unit 95 in place
    // of 62. Object type 6 and word index 2 are unknown, and each logs its own cause followed by
    // the common build failure.
    const std::vector<Case> cases = {
        {"whole value", "0, 3, 12, NULL", true, "Temp", 62, {}},
        {"high word", "0, 3, 12, 1", true, "Temp_HighWord", 95, {}},
        {"low word", "0, 4, 13, 0", true, "Temp_LowWord", 95, {}},
        {"accumulator", "23, 1, 1, NULL", true, "Temp", 62, {}},
        {"object type 6",
         "6, 1, 1, NULL",
         false,
         "",
         0,
         {"WARN Unknown BACnet object type DB value: 6",
          "ERROR Failed build BacnetRegDescription from DB query row"}},
        {"word index 2",
         "2, 1, 1, 2",
         false,
         "",
         0,
         {"ERROR Unknown word_index value: 2", "ERROR Failed build BacnetRegDescription from DB query row"}},
    };
    // Inserted once for all cases; only the BACnet side changes in the loop.
    addReg(3, "'temp', 0, 0, 1, 70000.4, 'Temp', 62, NULL");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the join would find the rows of earlier cases as well, and the fetched
        // first row might not be the one under test.
        db.exec("DELETE FROM bacnet_regs");
        db.exec("INSERT INTO bacnet_regs VALUES (3, " + c.bacnet + ")");
        RecordingLogger log;
        std::vector<BacnetRegModel> list;
        EXPECT_EQ(BacnetRegModel::AppendFromDbQuery(list, *bacnetRow(3), log), c.ok);
        // A refused row must leave the list as it was, with no half-built entry. The assertion
        // also guards the access to element 0 below.
        ASSERT_EQ(list.size(), c.ok ? 1U : 0U);
        if (c.ok) {
            EXPECT_EQ(list[0].getName(), c.objectName);
            EXPECT_EQ(list[0].getUnit().getCode(), c.unit);
        }
        EXPECT_EQ(log.plainLines(), c.lines);
    }
}

// Here the BACnet columns are valid and the register half is not, because value type 9 is unknown.
// The whole model is refused, and only the closing message is compared since the register logs its
// own errors before it.
TEST_F(RegisterRowsFixture, BacnetRowWithRefusedRegister) {
    addReg(4, "'t', 0, 0, 9, 1, 'T', 95, NULL");
    db.exec("INSERT INTO bacnet_regs VALUES (4, 0, 1, 1, NULL)");
    RecordingLogger log;
    EXPECT_FALSE(BacnetRegModel::FromDbQuery(*bacnetRow(4), log));
    EXPECT_EQ(log.plainLines().back(), "ERROR Failed build RegisterModel from DB query row");
}

// Builds a model without a database, varying just the value and the word index. An empty word
// index stands for the whole value.
BacnetRegModel bacnetModel(RegisterValue value, std::optional<WordIndex> wordIndex) {
    return BacnetRegModel(
        RegisterModel(kDevEui, "temp", false, false, std::move(value), "Temp", RegisterValueUnit(62)),
        BacnetRegDescription(BacnetObjectType::ANALOG_INPUT, 0, 0, wordIndex));
}

// Shows that splitting works on the rounded unsigned integer, while an unsplit value is passed on
// untouched.
TEST(BacnetRegModelTest, PresentValueTable) {
    struct Case {
        const char* name;
        RegisterValue value;
        std::optional<WordIndex> wordIndex;
        std::optional<RegisterDbValue> want;
        Lines lines;
    };
    // 70000.4 rounds to 70000, which is 1 * 65536 + 4464, hence a high word of 1 and a low word of
    // 4464. 65535.5 rounds up to 65536, so its high word is 1; truncation would give 65535 and a
    // high word of 0. A bool ignores the word index and comes out as an int32. A negative number
    // can't be split and gives no value.
    const std::vector<Case> cases = {
        {"high word", RegisterValue(70000.4), WordIndex::HIGH, RegisterDbValue(1.0), {}},
        {"low word", RegisterValue(70000.4), WordIndex::LOW, RegisterDbValue(4464.0), {}},
        {"halves round away from zero", RegisterValue(65535.5), WordIndex::HIGH, RegisterDbValue(1.0), {}},
        {"whole", RegisterValue(70000.4), std::nullopt, RegisterDbValue(70000.4), {}},
        {"bool", RegisterValue(true), std::nullopt, RegisterDbValue(int32_t{1}), {}},
        {"bool with word index", RegisterValue(false), WordIndex::LOW, RegisterDbValue(int32_t{0}), {}},
        {"negative",
         RegisterValue(-1.0),
         WordIndex::LOW,
         std::nullopt,
         {"WARN Register value -1 doesn't fit in an unsigned integer for word extraction"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        EXPECT_EQ(bacnetModel(c.value, c.wordIndex).getPresentValue(log), c.want);
        EXPECT_EQ(log.plainLines(), c.lines);
    }
}

// One register is mapped to a valid address and to one with a broken numeric type, so that refusal
// and fallback can be compared on the same data.
TEST_F(RegisterRowsFixture, ModbusRowTable) {
    addReg(5, "'temp', 0, 0, 1, 21.5, 'Temp', 62, NULL");
    // The stored 21.5 times the factor 10 gives the word 215 expected at address 101.
    db.exec("INSERT INTO modbus_regs VALUES (5, 101, 10.0, 1, 0)");
    // Numeric type 9 is unknown and makes this row incomplete, though its register is fine.
    db.exec("INSERT INTO modbus_regs VALUES (5, 102, 1.0, 9, 0)");
    RecordingLogger log;
    const auto model = ModbusRegModel::FromDbQuery(*modbusRow(101), false, log);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->getModbusRegAddr(), 101);
    EXPECT_EQ(model->getModbusWord(log, foundation::TimeUtil::Now()), 215);
    EXPECT_TRUE(log.plainLines().empty());

    // With false as the flag, a broken row gives no model. The log was still empty before this
    // call, so both lines stem from it.
    EXPECT_FALSE(ModbusRegModel::FromDbQuery(*modbusRow(102), false, log));
    EXPECT_EQ(log.plainLines(), (Lines{"ERROR Invalid numeric_type DB value: 9",
                                       "ERROR Invalid numeric type in DB at addr: 102"}));

    log.clear();
    std::vector<ModbusRegModel> list;
    // The same row with the flag set to true is not dropped: a default model takes its place, so
    // the address still has an entry.
    ModbusRegModel::AppendFromDbQuery(list, *modbusRow(102), true, log);
    ASSERT_EQ(list.size(), 1U);
    // The substitute keeps the address but not the register behind it, so its id is -1 and its
    // word 0, not the 21.5 or 22 of register 5.
    EXPECT_EQ(list[0].getId(), -1);
    EXPECT_EQ(list[0].getModbusRegAddr(), 102);
    EXPECT_EQ(list[0].getModbusWord(log, foundation::TimeUtil::Now()), 0);
    // Checked after the word was read, so it also shows that reading a default model logs nothing
    // further.
    EXPECT_EQ(log.plainLines().back(),
              "WARN FromDbQuery: partial row at addr 102, falling back to default model");
}

// The key "k" is part of the expected warnings. Address 1 is the same for all models built here
// and plays no role in the word.
ModbusRegModel modbusModel(RegisterValue value, ModbusNumericType type, WordIndex wordIndex, float factor) {
    return ModbusRegModel(kDevEui, "k", false, false, std::move(value), "K", RegisterValueUnit(), 1, type,
                          wordIndex, factor);
}

// Covers the conversion from a value to one 16-bit word, including inputs that can't be converted
// and end in the default word 0 with warnings.
TEST(ModbusRegModelTest, ModbusWordTable) {
    struct Case {
        const char* name;
        ModbusRegModel model;
        uint16_t want;
        Lines lines;
    };
    // A bool skips layout and factor: true with FLOAT and factor 10 still gives 1, not 10. The
    // float 1.5 has the bit pattern 0x3FC00000, so its high word is 0x3FC0. WordIndex(3) is a cast
    // outside the two known indices and must end in the default word, not in an arbitrary half.
    const std::vector<Case> cases = {
        {"bool true whatever its layout",
         modbusModel(RegisterValue(true), ModbusNumericType::FLOAT, WordIndex::HIGH, 10.0F),
         1,
         {}},
        {"bool false",
         modbusModel(RegisterValue(false), ModbusNumericType::UINT16, WordIndex::LOW, 1.0F),
         0,
         {}},
        {"float high word",
         modbusModel(RegisterValue(1.5), ModbusNumericType::FLOAT, WordIndex::HIGH, 1.0F),
         0x3FC0,
         {}},
        {"string",
         modbusModel(RegisterValue("abc"), ModbusNumericType::UINT16, WordIndex::LOW, 1.0F),
         0,
         {"WARN Failed to convert numeric RegisterValue to double for register k",
          "WARN Using default Modbus word value for register k"}},
        {"bad word index",
         modbusModel(RegisterValue(1.0), ModbusNumericType::UINT32, WordIndex(3), 1.0F),
         0,
         {"ERROR Unsupported WordIndex 3",
          "WARN Unexpected failure to compute Modbus wire word for register k",
          "WARN Using default Modbus word value for register k"}},
        {"default model", ModbusRegModel::CreateDefault(40), 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        // The clock is real here, so the expected words hold only because none of these registers
        // is served as an age.
        EXPECT_EQ(c.model.getModbusWord(log, foundation::TimeUtil::Now()), c.want);
        EXPECT_EQ(log.plainLines(), c.lines);
    }
}

// The last-seen register is stored as seconds and served as the minutes since then, at the server's now.
TEST(ModbusRegModelTest, LastSeenServedAsMinutesAtTheGivenNow) {
    constexpr int64_t kNow = 1700000000;
    // A fixed time makes the ages exact; with the real clock the minute could tick over between
    // two checks.
    const auto now = foundation::TimeUtil::Nanoseconds(std::chrono::seconds(kNow));
    // The third argument marks the register as metadata, which together with the key makes it the
    // last-seen one. The stored time lies 600 seconds before now, which is 10 minutes.
    const ModbusRegModel lastSeen(kDevEui, "minutesSinceLastRx", true, false,
                                  RegisterValue(static_cast<double>(kNow - 600)), "Last seen",
                                  RegisterValueUnit(), 3, ModbusNumericType::UINT16, WordIndex::LOW, 1.0F);
    RecordingLogger log;
    EXPECT_EQ(lastSeen.servedValue(now, log), RegisterValue(10.0));
    EXPECT_EQ(lastSeen.getModbusWord(log, now), 10);
    // Nothing is stored again, yet five more minutes give 900 seconds and thus 15: the age is
    // worked out per call from the time passed in.
    EXPECT_EQ(lastSeen.getModbusWord(log, now + std::chrono::minutes(5)), 15);
    // The model itself keeps the stored seconds.
    EXPECT_EQ(lastSeen.getValue(), RegisterValue(static_cast<double>(kNow - 600)));
    // An ordinary register with the same number is served unchanged.
    const ModbusRegModel other(kDevEui, "minutesSinceLastRx", false, false, RegisterValue(600.0), "Plain",
                               RegisterValueUnit(), 4, ModbusNumericType::UINT16, WordIndex::LOW, 1.0F);
    EXPECT_EQ(other.getModbusWord(log, now), 600);
    EXPECT_TRUE(log.plainLines().empty()) << log.all();
}

TEST(RegisterModelTest, KeysMappingFieldsAndRefreshRate) {
    // These two differ in value, name and unit but share device, codec key and flags, so they
    // count as the same register. The third differs in the configuration flag, which is enough to
    // make it another one.
    const RegisterModel a(kDevEui, "temp", false, false, RegisterValue(1.0), "A", RegisterValueUnit());
    const RegisterModel b(kDevEui, "temp", false, false, RegisterValue(2.0), "B", RegisterValueUnit(62));
    const RegisterModel config(kDevEui, "temp", false, true, RegisterValue(2.0), "B", RegisterValueUnit());
    EXPECT_TRUE(a.hasSameKey(b));
    EXPECT_FALSE(a.hasSameKey(config));

    // The field is named "T" and the register "A", so the match can't rest on the name. An uplink
    // field refuses the configuration register although the codec key is equal.
    const MappingField uplinkField(FrameType::Uplink(), "temp", "T", ValueType::NUMBER,
                                   ModbusNumericType::UINT16, AccessMode::R, DataTypeUnit(), std::nullopt,
                                   BacnetSpec(BacnetObjectType::ANALOG_INPUT), RegisterValue(0.0),
                                   std::nullopt, std::nullopt, false);
    EXPECT_TRUE(a.matchesMappingField(uplinkField));
    EXPECT_FALSE(config.matchesMappingField(uplinkField));

    // A refresh rate exists only for the last-seen key on a metadata register. With the same key
    // and the flag off there is none, as with any ordinary key tried here.
    const RegisterModel lastSeen(kDevEui, "minutesSinceLastRx", true, false, RegisterValue(0.0), "",
                                 RegisterValueUnit());
    const RegisterModel notMetadata(kDevEui, "minutesSinceLastRx", false, false, RegisterValue(0.0), "",
                                    RegisterValueUnit());
    EXPECT_EQ(lastSeen.getRefreshRate(), 1);
    EXPECT_EQ(notMetadata.getRefreshRate(), std::nullopt);
    EXPECT_EQ(a.getRefreshRate(), std::nullopt);

    // A default-constructed register is already usable: id -1 marks it as not read from the
    // database, its value is the number 0 and its unit has code 95.
    const RegisterModel empty;
    EXPECT_EQ(empty.getId(), -1);
    EXPECT_EQ(empty.getValue(), RegisterValue(0.0));
    EXPECT_EQ(empty.getUnit().getCode(), 95);
}

// The value type isn't given but found from the cell: "False" is read as a bool regardless of
// case. The result is a configuration register without a database id.
TEST(RegisterModelTest, CsvConfigEntryTable) {
    RecordingLogger log;
    const auto reg = RegisterModel::FromCsvConfigEntry(kDevEui, "False", "heating", log);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->getValue(), RegisterValue(false));
    EXPECT_TRUE(reg->getIsConfig());
    EXPECT_FALSE(reg->getIsMetadata());
    EXPECT_EQ(reg->getCodecKey(), "heating");
    EXPECT_EQ(reg->getId(), -1);

    // Two layers report the failure, first the number parser and then the register, which adds key
    // and device. As the log is shared, the exact comparison also proves that the first call
    // logged nothing.
    EXPECT_FALSE(RegisterModel::FromCsvConfigEntry(kDevEui, "n/a", "heating", log));
    EXPECT_EQ(
        log.plainLines(),
        (Lines{
            "WARN Error while trying to parse a double value from CSV column: n/a. Exception: stod",
            "WARN The config entry with key heating of sensor with DevEUI 0011223344556677 has a CSV value "
            "that we couldn't parse as number or boolean, we don't manage it"}));
}

TEST(RegisterModelTest, SensorConfigJsonTable) {
    struct Case {
        const char* name;
        std::string entry;
        // Doubles as the acceptance flag: an empty optional means the entry must be refused.
        std::optional<bool> isMetadata;
        Lines lines;
    };
    // The metadata flag is required and must be a real JSON boolean, so a missing flag and the
    // number 0 both refuse the entry, at DEBUG level. The text "12" isn't parsed into a number and
    // is refused with warnings.
    const std::vector<Case> cases = {
        {"complete", R"({"value": 12, "isMetadata": false})", false, {}},
        {"metadata", R"({"value": 12, "isMetadata": true})", true, {}},
        {"no metadata flag", R"({"value": 12})", std::nullopt, {"DEBUG Missing field: isMetadata"}},
        {"flag not boolean",
         R"({"value": 12, "isMetadata": 0})",
         std::nullopt,
         {"DEBUG Error parsing JSON field 'isMetadata': value is not boolean"}},
        {"text value",
         R"({"value": "12", "isMetadata": false})",
         std::nullopt,
         {"WARN JSON register value is not a number or boolean. Type: '4' is not supported for number "
          "conversion",
          "WARN The config entry with key setpoint of sensor with DevEUI 0011223344556677 has a value field "
          "that is "
          "not a number or boolean, we don't manage it"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto reg = RegisterModel::FromSensorConfigJson(kDevEui, foundation::JsonValue::Parse(c.entry),
                                                             "setpoint", ValueType::NUMBER, log);
        ASSERT_EQ(reg.has_value(), c.isMetadata.has_value());
        if (reg) {
            EXPECT_EQ(reg->getIsMetadata(), *c.isMetadata);
            EXPECT_TRUE(reg->getIsConfig());
            EXPECT_EQ(reg->getValue(), RegisterValue(12.0));
        }
        EXPECT_EQ(log.plainLines(), c.lines);
    }
}

TEST(RegisterFilterKeyTest, ConditionTable) {
    struct Case {
        const char* name;
        // Mind the order: here the configuration flag comes before the metadata flag, while the
        // RegisterModel constructor takes metadata first. Both are bools, so a swap compiles
        // silently.
        RegisterFilterKey key;
        size_t position;
        std::string condition;
    };
    // The position ends up in the placeholder name, so conditions for several keys can be joined
    // in one statement without their bindings colliding. The key text stays out of the SQL, which
    // is why "it's" needs no escaping.
    const std::vector<Case> cases = {
        {"first plain key", RegisterFilterKey("temp", false, false), 0,
         "codec_key = $codec_key_0 AND is_config = 0 AND is_metadata = 0"},
        {"configuration key", RegisterFilterKey("it's", true, false), 2,
         "codec_key = $codec_key_2 AND is_config = 1 AND is_metadata = 0"},
        {"metadata key", RegisterFilterKey("", false, true), 11,
         "codec_key = $codec_key_11 AND is_config = 0 AND is_metadata = 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = buildFilterKeyCondition(c.key, c.position);
        EXPECT_EQ(got.condition, c.condition);
        // Only the codec key is bound; the two flags are written into the condition as 0 or 1.
        ASSERT_EQ(got.bindings.size(), 1U);
        EXPECT_EQ(got.bindings[0].first, "$codec_key_" + std::to_string(c.position));
        EXPECT_EQ(got.bindings[0].second, c.key.getCodecKey());
    }
    // The register overload must agree with the key overload despite the swapped flag order: true,
    // false here means metadata and no configuration.
    const RegisterModel reg(kDevEui, "rssi", true, false, RegisterValue(1.0), "", RegisterValueUnit());
    EXPECT_EQ(buildRegKeyCondition(reg, 1).condition,
              "codec_key = $codec_key_1 AND is_config = 0 AND is_metadata = 1");
}

TEST_F(RegisterRowsFixture, FilterConditionSelectsByBoundKey) {
    // The doubled quote stores the key it's. The second row differs from the first only in a
    // shorter key and the third only in the configuration flag, so each part of the condition has
    // a row to exclude.
    addReg(1, "'it''s', 0, 1, 1, 1, 'A', 95, NULL");
    addReg(2, "'it', 0, 1, 1, 1, 'B', 95, NULL");
    addReg(3, "'it''s', 0, 0, 1, 1, 'C', 95, NULL");
    const auto cond = buildFilterKeyCondition(RegisterFilterKey("it's", true, false), 0);
    SQLite::Statement query(db.db(), "SELECT name FROM regs WHERE " + cond.condition);
    // The bindings carry the full placeholder name including the dollar sign, which is the form
    // SQLite expects when binding by name.
    for (const auto& [name, value] : cond.bindings) {
        query.bind(name, value);
    }
    std::vector<std::string> names;
    while (query.executeStep()) {
        names.push_back(query.getColumn(0).getText());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A"}));
}

}  // namespace
}  // namespace qim::bridge::model
