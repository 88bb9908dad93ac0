/*
 * Pins the exact SQL text and the bound parameters that the register query builders produce. Each
 * table row calls a builder once and compares both halves of the result, since a placeholder name
 * in the text is only useful if the parameter list carries the same name. The comparison is
 * literal, so a change of spacing or column order in a builder must be repeated here.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bridge/db/RegisterFilterQueries.h"
#include "bridge/db/tests/BridgeDbFixture.h"

namespace qim::bridge::db::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using model::RegisterFilterKey;

// The column list shared by the plain register queries; the Modbus form below has its own, with
// table aliases and the joined columns.
const std::string kHead =
    "SELECT id, dev_eui, codec_key, is_metadata, is_config, value_type, value, name, unit, "
    "latest_downlink_uuid "
    "FROM regs";
const std::string kModbusHead =
    "SELECT r.id, r.dev_eui, r.codec_key, r.is_metadata, r.is_config, r.value_type, r.value, r.name, r.unit, "
    "mr.modbus_reg_addr, mr.factor, mr.numeric_type, mr.word_index, r.latest_downlink_uuid FROM regs r JOIN "
    "modbus_regs mr ON mr.reg_id = r.id";

// The rows show the rules of the builders: DevEUIs are bound in lower case ("A1" becomes "a1"),
// one DevEUI gives "=" while several give IN, and placeholders are numbered from 0 separately for
// DevEUIs and keys. The two flags are written into the text as 0 or 1 and are not bound. The
// by-key form uses only the key and flags of each register, so A1 and B2 do not appear in its
// parameters.
TEST(RegisterFilterQueries, Texts) {
    struct Case {
        const char* name;
        BuiltQuery got;
        std::string text;
        Pairs params;
    };
    const Case cases[] = {
        {"one DevEUI and one key",
         buildRegistersQuery({"A1"}, {RegisterFilterKey("temp", false, false)}),
         kHead + " WHERE ( dev_eui = $dev_eui_0 ) AND ( ( codec_key = $codec_key_0 AND is_config = 0 AND "
                 "is_metadata = 0 ) ) ORDER BY id ASC;",
         {{"$dev_eui_0", "a1"}, {"$codec_key_0", "temp"}}},
        {"three DevEUIs only",
         buildRegistersQuery({"A1", "B2", "C3"}, {}),
         kHead + " WHERE ( dev_eui IN ( $dev_eui_0, $dev_eui_1, $dev_eui_2 ) ) ORDER BY id ASC;",
         {{"$dev_eui_0", "a1"}, {"$dev_eui_1", "b2"}, {"$dev_eui_2", "c3"}}},
        {"two keys only",
         buildRegistersQuery({}, {RegisterFilterKey("a", false, false), RegisterFilterKey("b", true, false)}),
         kHead +
             " WHERE ( ( codec_key = $codec_key_0 AND is_config = 0 AND is_metadata = 0 ) OR ( codec_key = "
             "$codec_key_1 AND is_config = 1 AND is_metadata = 0 ) ) ORDER BY id ASC;",
         {{"$codec_key_0", "a"}, {"$codec_key_1", "b"}}},
        {"no filter reads every register", buildRegistersQuery({}, {}), kHead + " ORDER BY id ASC;", {}},
        {"Modbus form",
         buildModbusRegistersQuery({"A1"}, {RegisterFilterKey("rssi", false, true)}),
         kModbusHead +
             " WHERE ( dev_eui = $dev_eui_0 ) AND ( ( codec_key = $codec_key_0 AND is_config = 0 AND "
             "is_metadata = 1 ) ) ORDER BY mr.modbus_reg_addr ASC;",
         {{"$dev_eui_0", "a1"}, {"$codec_key_0", "rssi"}}},
        {"by key of registers",
         buildRegistersByKeyQuery({NumberRegister("A1", "t", 1.0), NumberRegister("B2", "s", 1.0, true)}),
         kHead + " WHERE ( codec_key = $codec_key_0 AND is_config = 0 AND is_metadata = 0 ) OR ( codec_key = "
                 "$codec_key_1 AND is_config = 1 AND is_metadata = 0 ) ORDER BY id ASC;",
         {{"$codec_key_0", "t"}, {"$codec_key_1", "s"}}},
        {"by key of no register",
         buildRegistersByKeyQuery({}),
         "SELECT id, dev_eui, codec_key, is_metadata, is_config, value_type, value, name, unit, "
         "latest_downlink_uuid "
         "FROM regs ORDER BY id ASC;",
         {}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, as all rows share the same two checks.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got.text, c.text);
        EXPECT_EQ(c.got.params, c.params);
    }
}

// These helpers use anonymous "?" marks, so values must be bound by position. The IN form also
// closes the statement with a semicolon, so nothing can be appended after it. A count of 0 leaves
// an empty list, which SQLite accepts and which matches no row.
TEST(RegisterFilterQueries, Placeholders) {
    EXPECT_EQ(joinPlaceholders(0), "");
    EXPECT_EQ(joinPlaceholders(3), "?, ?, ?");
    EXPECT_EQ(buildInPlaceholders(1), " IN ( ? );");
    EXPECT_EQ(buildInPlaceholders(3), " IN ( ?, ?, ? );");
    EXPECT_EQ(buildInPlaceholders(0), " IN (  );");
}

}  // namespace
}  // namespace qim::bridge::db::testing
