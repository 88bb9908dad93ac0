/*
 * Checks how mapping fields are placed into a device's block of Modbus registers, with offsets
 * starting at 1. Fields with an explicit offset claim their registers first; those with offset 0
 * then fill the free ones in list order, a float taking two registers and a word or bool one. The
 * layout succeeds as a whole or returns nothing, with the reason in the log. The small builders
 * below create fields that differ only in what placement looks at.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/model/RegisterLayout.h"
#include "testing/RecordingLogger.h"

namespace qim::bridge::model {
namespace {

using Lines = std::vector<std::string>;
using qim::testing::RecordingLogger;

// A field of the given layout: offset 0 asks for automatic placement; no offset means no Modbus part.
std::shared_ptr<const MappingField> field(const std::string& key, ValueType type, ModbusNumericType numeric,
                                          std::optional<uint16_t> offset) {
    // Left empty when no offset is given. That differs from offset 0, which still creates a Modbus
    // part and leaves the choice of register to the layout.
    std::optional<ModbusSpec> modbus;
    if (offset) {
        modbus = ModbusSpec(RegisterType::INPUT, ModbusOffset(*offset), ModbusFactor());
    }
    return std::make_shared<const MappingField>(
        FrameType::Uplink(), key, key, type, numeric, AccessMode::R, DataTypeUnit(), modbus,
        BacnetSpec(BacnetObjectType::ANALOG_VALUE), RegisterValue(type, std::nullopt), std::nullopt,
        std::nullopt, false);
}
// Needs two consecutive registers, which makes it the field that can fail to fit where a single
// register is still free.
std::shared_ptr<const MappingField> floatField(const std::string& key, uint16_t offset) {
    return field(key, ValueType::NUMBER, ModbusNumericType::FLOAT, offset);
}
std::shared_ptr<const MappingField> wordField(const std::string& key, uint16_t offset) {
    return field(key, ValueType::NUMBER, ModbusNumericType::UINT16, offset);
}
std::shared_ptr<const MappingField> boolField(const std::string& key, uint16_t offset) {
    return field(key, ValueType::BOOL, ModbusNumericType::UINT16, offset);
}
std::shared_ptr<const MappingField> bacnetOnly(const std::string& key) {
    return field(key, ValueType::NUMBER, ModbusNumericType::UINT16, std::nullopt);
}

// The offsets of the placed list, 0 for a field without a Modbus part.
std::vector<uint16_t> offsets(const MappingFieldList& list) {
    std::vector<uint16_t> result;
    for (const auto& f : list) {
        result.push_back(f->getModbus() ? f->getModbus()->getOffset().getValue() : 0);
    }
    return result;
}

// All entries point to the same field object, so the list is cheap to build even with thousands of
// entries.
MappingFieldList repeat(size_t count, const std::shared_ptr<const MappingField>& f) {
    return MappingFieldList(count, f);
}

// Runs the whole layout and compares either the resulting offsets or the logged reason.
TEST(RegisterLayoutTest, PlacementTable) {
    struct Case {
        const char* name;
        MappingFieldList fields;
        DeviceType deviceType;
        std::optional<std::vector<uint16_t>> want;
        Lines warnings;  // the reason of a failure, before "Error: Mappingfields is unavailable."
    };
    // In the first case Y holds 2, so X finds only register 1 free and the layout fails instead of
    // moving X behind Y. With Y at 3, X takes 1 and 2, and Z skips the occupied 3 to land on 4. A
    // TAVRIN block has 25 registers: a float at 24 covers 24 and 25 and fits, one at 25 does not,
    // and 13 floats need 26. A THIRD_PARTY block has 7, which 2 + 2 + 1 + 1 + 1 fills exactly.
    // There, {0, 1} gives {2, 1} because the explicit field is served first although it comes
    // second.
    const std::vector<Case> cases = {
        {"worked example, X blocked by Y",
         {floatField("X", 0), boolField("Y", 2), wordField("Z", 0)},
         DeviceType::TAVRIN,
         std::nullopt,
         {"WARN Register auto-assignment failed at register offset: 1. Could not insert field:X - needs 2 "
          "register(s)"}},
        {"worked example, Y at 3",
         {floatField("X", 0), boolField("Y", 3), wordField("Z", 0)},
         DeviceType::TAVRIN,
         std::vector<uint16_t>{1, 3, 4},
         {}},
        {"automatic only",
         {wordField("a", 0), floatField("b", 0), boolField("c", 0)},
         DeviceType::TAVRIN,
         std::vector<uint16_t>{1, 2, 4},
         {}},
        {"bacnet-only passes through",
         {bacnetOnly("o"), wordField("a", 0)},
         DeviceType::TAVRIN,
         std::vector<uint16_t>{0, 1},
         {}},
        {"explicit pair at 24 fits",
         {floatField("f", 24)},
         DeviceType::TAVRIN,
         std::vector<uint16_t>{24},
         {}},
        {"explicit pair at 25",
         {floatField("f", 25)},
         DeviceType::TAVRIN,
         std::nullopt,
         {"WARN Field f with explicit offset exceeds register block size"}},
        {"collision",
         {wordField("a", 5), boolField("b", 5)},
         DeviceType::TAVRIN,
         std::nullopt,
         {"WARN Register offset collision for field b at offset 5"}},
        {"collision with the second register",
         {floatField("a", 5), boolField("b", 6)},
         DeviceType::TAVRIN,
         std::nullopt,
         {"WARN Register offset collision for field b at offset 6"}},
        {"26 registers",
         repeat(13, floatField("f", 0)),
         DeviceType::TAVRIN,
         std::nullopt,
         {"WARN Error: fields exceed expected count"}},
        {"empty list", {}, DeviceType::TAVRIN, std::nullopt, {}},
        {"third party block of 7",
         {floatField("a", 0), floatField("b", 0), wordField("c", 0), boolField("d", 0), wordField("e", 0)},
         DeviceType::THIRD_PARTY,
         std::vector<uint16_t>{1, 3, 5, 6, 7},
         {}},
        {"third party explicit 8 of 7",
         {floatField("a", 0), floatField("b", 0), wordField("c", 0), boolField("d", 0), wordField("e", 8)},
         DeviceType::THIRD_PARTY,
         std::nullopt,
         {"WARN Invalid explicit offset 8 for field e"}},
        {"third party explicit inside",
         {wordField("a", 0), wordField("b", 1)},
         DeviceType::THIRD_PARTY,
         std::vector<uint16_t>{2, 1},
         {}},
        {"empty entry",
         {wordField("a", 0), nullptr},
         DeviceType::TAVRIN,
         std::nullopt,
         {"WARN Unexpected empty field[1] in list just parsed from JSON."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto placed = layoutMappingFields(c.fields, c.deviceType, log);
        ASSERT_EQ(placed.has_value(), c.want.has_value()) << log.all();
        // TRACE lines are left out of the comparison, so a case lists only warnings and errors.
        std::vector<std::string> notTrace;
        for (const auto& line : log.plainLines()) {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test.
            if (line.rfind("TRACE ", 0) != 0) {
                notTrace.push_back(line);
            }
        }
        if (placed) {
            EXPECT_EQ(offsets(*placed), *c.want);
            EXPECT_TRUE(notTrace.empty()) << log.all();
        } else {
            // The closing ERROR line follows every failure, even the empty list, which has no
            // warning of its own; adding it here keeps it out of the table.
            Lines expected = c.warnings;
            expected.push_back("ERROR Error: Mappingfields is unavailable.");
            EXPECT_EQ(notTrace, expected);
        }
    }
}

// The input fields keep offset 0 after a successful layout, so the caller can lay out the same
// list again; the chosen offsets appear only in the returned list, in the same order and with the
// same keys.
TEST(RegisterLayoutTest, InputListIsNotChanged) {
    const MappingFieldList fields = {wordField("a", 0), boolField("b", 0)};
    RecordingLogger log;
    const auto placed = layoutMappingFields(fields, DeviceType::TAVRIN, log);
    ASSERT_TRUE(placed);
    EXPECT_EQ(fields[0]->getModbus()->getOffset().getValue(), 0);
    EXPECT_EQ((*placed)[1]->getModbus()->getOffset().getValue(), 2);
    EXPECT_EQ((*placed)[1]->getKey(), "b");
    // Only the beginning of the last line is compared, so text after the counts does not matter.
    EXPECT_EQ(log.plainLines().back().rfind(
                  "TRACE Successfully parsed mapping: [2 field(s) for 2 modbus registers]", 0),
              0U);
}

// The fields have no Modbus part and take no registers, so it is the length of the list, not the
// block size of 25, that causes the refusal. Calling buildRegisterLayout directly gives the
// warning alone; the closing ERROR line seen in PlacementTable comes from layoutMappingFields.
TEST(RegisterLayoutTest, TooManyFields) {
    RecordingLogger log;
    EXPECT_FALSE(buildRegisterLayout(repeat(25001, bacnetOnly("o")), 25, log));
    EXPECT_EQ(log.plainLines(), (Lines{"WARN Error: too many fields"}));
}

}  // namespace
}  // namespace qim::bridge::model
