/*
 * Checks how Modbus words are mapped onto rows of the register store, against a database the
 * fixture provides. A test inserts registers with their word rows through the fixture helpers,
 * then reads them by address list, address range, id or filter, or writes raw words and looks at
 * the stored value with plain SQL. One register may span two words, so its id can turn up twice in
 * a result. Writes go through InOwnTransaction, and a refused write must leave the stored values
 * as they were. Several tests also compare the captured log text, so a changed message breaks
 * them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/db/tests/BridgeDbFixture.h"
#include "bridge/model/AccessMode.h"
#include "bridge/model/ModbusNumericType.h"
#include "bridge/model/ModbusRegDescription.h"
#include "bridge/model/WordIndex.h"
#include "testing/CapturedOutput.h"

namespace qim::bridge::db::testing {
namespace {

using model::ModbusNumericType;
using model::ModbusRegDescription;
using model::WordIndex;

// Registers are built here from a device, a value and its word rows, so a test names only what
// matters to it. The helpers report failures with EXPECT, because the ASSERT macros of gtest need
// a function returning void.
class ModbusTest : public BridgeDbTest {
protected:
    const BridgeDbModbusRegsService& modbus() const { return db().modbusRegsService(); }

    // One register of the device with one Modbus word per (address, word index) given; a configuration
    // register when isConfig, which a client may write when its access mode is "R/W".
    std::int64_t addModbusRegister(const std::string& devEui, const std::string& key,
                                   const model::RegisterValue& value, ModbusNumericType type, float factor,
                                   const std::vector<std::pair<uint16_t, WordIndex>>& words,
                                   bool isConfig = false,
                                   model::AccessMode access = model::AccessMode::RW) const {
        // Several registers of a test share one device, so it is added the first time its EUI is
        // seen. A lookup that fails counts as absent.
        if (!db().devicesService().deviceExists(devEui).value_or(false)) {
            EXPECT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
                            return db().devicesService().addDevice(tx, devEui, model::DeviceType::TAVRIN);
                        }).has_value());
        }
        auto id = InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
            return db().regsService().insertRegister(
                tx,
                model::RegisterModel(devEui, key, false, isConfig, value, key, model::RegisterValueUnit(95)),
                access);
        });
        EXPECT_TRUE(id.has_value());
        // The word rows carry the same register id, which is how a 32-bit value becomes two Modbus
        // addresses, one for its HIGH and one for its LOW half.
        for (const auto& entry : words) {
            EXPECT_TRUE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
                return modbus().insertRow(tx, *id,
                                          ModbusRegDescription(entry.first, type, entry.second, factor));
            }));
        }
        return id.value_or(-1);
    }
    // Shorthand for the plain case of one LOW word with factor 1, where the Modbus word is the
    // value itself: 7.0 reads as 7.
    std::int64_t addInt16(const std::string& devEui, const std::string& key, double value,
                          uint16_t address) const {
        return addModbusRegister(devEui, key, model::RegisterValue(value), ModbusNumericType::INT16, 1.0f,
                                 {{address, WordIndex::LOW}});
    }
    // Turns models into "address:id" strings, so that order, gaps and ids are compared in one go.
    // A model filled in for an address without a register shows id -1, as in "101:-1". A failed
    // read gives the same empty list as a read without rows, so tests that must tell the two apart
    // check the optional itself.
    static std::vector<std::string> describe(const std::optional<std::vector<model::ModbusRegModel>>& list) {
        std::vector<std::string> out;
        for (const auto& m : list.value_or(std::vector<model::ModbusRegModel>{})) {
            out.push_back(std::to_string(m.getModbusRegAddr()) + ":" + std::to_string(m.getId()));
        }
        return out;
    }
    // Reads the column with SQL instead of the service under test, so a write is judged by what
    // was stored. The value has to be numeric, since std::stod throws on other text.
    double valueOf(std::int64_t id) const {
        return std::stod(queryText("SELECT value FROM regs WHERE id = " + std::to_string(id) + ";"));
    }
};

TEST_F(ModbusTest, ReadsGiveOneModelPerRequestedAddressInRequestOrder) {
    // Inserted out of address order, with two registers sharing address 300.
    const auto r102 = addInt16("00000000000000A1", "c", 3.0, 102);
    const auto r100 = addInt16("00000000000000A1", "a", 1.0, 100);
    const auto r300a = addInt16("00000000000000B2", "x", 1.0, 300);
    // The id is not kept: the register inserted first at 300 is the one expected to answer.
    addInt16("00000000000000B2", "y", 1.0, 300);
    const std::string a = std::to_string(r100), c = std::to_string(r102), x = std::to_string(r300a);
    struct Case {
        const char* name;
        std::vector<uint16_t> addresses;
        bool fallback;
        std::vector<std::string> want;
    };
    // Callers can match answers to requests by position only if fallback gives exactly one model
    // per address. For {300, 301}, returning both registers at 300 would put a 300 model in the
    // slot of 301.
    const std::vector<Case> cases = {
        {"gap filled", {100, 101, 102}, true, {"100:" + a, "101:-1", "102:" + c}},
        {"no row at all", {7, 8}, true, {"7:-1", "8:-1"}},
        {"without fallback only rows", {100, 101, 102}, false, {"100:" + a, "102:" + c}},
        {"shared address does not shift the next", {300, 301}, true, {"300:" + x, "301:-1"}},
        {"descending request keeps its order", {102, 100}, true, {"102:" + c, "100:" + a}},
    };
    for (const auto& c1 : cases) {
        SCOPED_TRACE(c1.name);
        EXPECT_EQ(describe(modbus().getRegsByModbusAddrs(c1.addresses, c1.fallback)), c1.want);
    }
}

// A range read answers every address of the range, and each word as the address list read does.
TEST_F(ModbusTest, RangeReadGivesOneModelPerAddressOfTheRange) {
    // A negative value, to check that the word comes out in two's complement.
    const auto r102 = addInt16("00000000000000A1", "c", -3.0, 102);
    const auto r100 = addInt16("00000000000000A1", "a", 7.0, 100);
    const auto r104 =
        addModbusRegister("00000000000000B2", "energy", model::RegisterValue(70000.0),
                          ModbusNumericType::UINT32, 1.0f, {{104, WordIndex::HIGH}, {105, WordIndex::LOW}});
    addInt16("00000000000000B2", "shadow", 9.0, 100);  // a second register at 100: the first answers
    const std::string a = std::to_string(r100), c = std::to_string(r102), e = std::to_string(r104);
    // The arguments are the first address and a count, so 99 and 8 cover 99 to 106. Both ends are
    // gaps, which shows that filling also works before the first row and after the last one.
    const auto range = modbus().getRegistersByAddrRange(99, 8);
    EXPECT_EQ(describe(range), (std::vector<std::string>{"99:-1", "100:" + a, "101:-1", "102:" + c, "103:-1",
                                                         "104:" + e, "105:" + e, "106:-1"}));
    std::vector<uint16_t> addresses;
    // The same eight addresses, 99 to 106, spelled out for the list read.
    for (uint16_t address = 99; address < 107; ++address) {
        addresses.push_back(address);
    }
    const auto list = modbus().getRegsByModbusAddrs(addresses, true);
    ASSERT_TRUE(range && list);
    ASSERT_EQ(range->size(), list->size());
    // One timestamp serves both reads, so a difference between two words cannot come from the
    // clock.
    const auto now = foundation::TimeUtil::Now();
    const auto& logger = *store_.db.logger();
    // Comparing addresses and ids would miss a wrong type, factor or word half, so the computed
    // words are compared too.
    for (std::size_t i = 0; i < range->size(); ++i) {
        SCOPED_TRACE(addresses[i]);
        EXPECT_EQ((*range)[i].getModbusWord(logger, now), (*list)[i].getModbusWord(logger, now));
    }
    // Index 1 is address 100. The word is 7 from the first register there, not 9 from the one
    // added later.
    EXPECT_EQ((*range)[1].getModbusWord(logger, now), 7);
    // Index 3 is address 102, where -3 as a 16-bit word is 65536 - 3 = 65533 = 0xFFFD.
    EXPECT_EQ((*range)[3].getModbusWord(logger, now), 0xFFFD);
    EXPECT_EQ((*range)[5].getModbusWord(logger, now), 1);  // 70000 = 0x0001'1170

    // A count of zero is a valid request with an empty answer, not a failure.
    EXPECT_EQ(modbus().getRegistersByAddrRange(100, 0)->size(), 0u);
    // 65535 is the last 16-bit address, so one register still fits there. A count of two would
    // need 65536 and is refused as a whole, neither shortened nor wrapped round to 0.
    EXPECT_EQ(modbus().getRegistersByAddrRange(65535, 1)->size(), 1u);
    qim::testing::CapturedOutput out;
    EXPECT_FALSE(modbus().getRegistersByAddrRange(65535, 2).has_value());
    EXPECT_NE(out.allText().find("Modbus address range from 65535 for 2 registers runs past 65535"),
              std::string::npos);
    // With a range that is valid in itself, the missing result here comes from the store not being
    // open.
    StoreOnRoot closed(true, false);
    EXPECT_FALSE(closed.db.modbusRegsService().getRegistersByAddrRange(1, 1).has_value());
}

TEST_F(ModbusTest, GapFillingIsLogged) {
    addInt16("00000000000000A1", "a", 1.0, 100);
    addInt16("00000000000000A1", "c", 3.0, 102);
    // Capturing starts after the inserts, so the text searched below comes from the read.
    qim::testing::CapturedOutput out;
    auto models = modbus().getRegsByModbusAddrs({100, 101, 102}, true);
    ASSERT_TRUE(models.has_value());
    // Index 1 is the filled address 101, and a default model answers with the word 0.
    EXPECT_EQ(models->at(1).getModbusWord(*store_.db.logger(), foundation::TimeUtil::Now()), 0);
    const std::string text = out.allText();
    EXPECT_NE(
        text.find("[WARN] [core-gate-db/regs/modbus] getRegsByColumn: only found 2 rows for 3 requested "
                  "addresses, filling missing with default models"),
        std::string::npos)
        << text;
    // The warning gives the totals, here 2 rows for 3 addresses, while the trace line names the
    // address that was filled.
    EXPECT_NE(text.find("[TRACE] [core-gate-db/regs/modbus] getRegsByColumn: filling missing address 101"),
              std::string::npos);
}

TEST_F(ModbusTest, UnreadableRowBecomesTheDefaultOfItsAddressOnlyWithFallback) {
    const auto good = addInt16("00000000000000A1", "a", 4.0, 40);
    const auto bad = addInt16("00000000000000A1", "b", 5.0, 41);
    // Set by SQL because the insert helper takes the enum type. The row still exists, but it can
    // no longer be turned into a model.
    execSql("UPDATE modbus_regs SET numeric_type = 9 WHERE reg_id = " + std::to_string(bad) + ";");
    EXPECT_EQ(describe(modbus().getRegsByModbusAddrs({40, 41}, true)),
              (std::vector<std::string>{"40:" + std::to_string(good), "41:-1"}));
    // Without fallback the bad row is left out and the read still succeeds with the good one, so a
    // single damaged row does not cost the caller the rest.
    EXPECT_EQ(describe(modbus().getRegsByModbusAddrs({40, 41}, false)),
              (std::vector<std::string>{"40:" + std::to_string(good)}));
}

TEST_F(ModbusTest, EmptyListsAndClosedStore) {
    // No ids means no models. Here the empty list does not stand for "no restriction", as it does
    // in the filter query getRegModels.
    EXPECT_EQ(modbus().getRegsByIds({}, true)->size(), 0u);
    StoreOnRoot closed(true, false);
    // A closed store is reported even when no address is asked for, so an empty request must not
    // return early with an empty success.
    EXPECT_FALSE(closed.db.modbusRegsService().getRegsByModbusAddrs({}, true).has_value());
}

TEST_F(ModbusTest, ReadsByIdsAndFilters) {
    const auto id =
        addModbusRegister("00000000000000A1", "energy", model::RegisterValue(70000.0),
                          ModbusNumericType::UINT32, 1.0f, {{10, WordIndex::HIGH}, {11, WordIndex::LOW}});
    addInt16("00000000000000B2", "energy", 5.0, 20);
    // One id yields two models, one per word row, with the HIGH word at 10 ahead of the LOW word
    // at 11.
    EXPECT_EQ(describe(modbus().getRegsByIds({id}, false)),
              (std::vector<std::string>{"10:" + std::to_string(id), "11:" + std::to_string(id)}));
    // An empty key list leaves the keys unrestricted, so both words of the device's register come
    // back.
    auto byDevice = modbus().getRegModels({"00000000000000A1"}, {});
    ASSERT_TRUE(byDevice.has_value());
    ASSERT_EQ(byDevice->size(), 2u);
    EXPECT_EQ(byDevice->at(0).getModbusWord(*store_.db.logger(), foundation::TimeUtil::Now()),
              1);  // 70000 = 0x0001'1170
    // The low half is what remains of 70000 after 65536: 4464 = 0x1170.
    EXPECT_EQ(byDevice->at(1).getModbusWord(*store_.db.logger(), foundation::TimeUtil::Now()), 0x1170);
    // An empty device list leaves the devices unrestricted: two words of "energy" on the first
    // device and one on the second make 3.
    EXPECT_EQ(describe(modbus().getRegModels({}, {model::RegisterFilterKey("energy", false, false)})).size(),
              3u);
}

TEST_F(ModbusTest, ThirdPartyAddressesInsideTheBlockOnly) {
    // 13001 and 25500 are the outermost addresses that belong to the block, and 13000 and 25501
    // lie just outside it. The mixed insertion order shows that the result is sorted by address.
    for (uint16_t address : {25501, 13000, 25500, 13001, 20000}) {
        addInt16("00000000000000A1", "k" + std::to_string(address), 0.0, address);
    }
    // A second register at a used address lists that address twice, as duplicates are not merged.
    addInt16("00000000000000B2", "twice", 0.0, 20000);
    EXPECT_EQ(modbus().getThirdPartyAddrs(), (std::vector<uint16_t>{13001, 20000, 20000, 25500}));
}

TEST_F(ModbusTest, WritesUpdateValuesAndReportTheChangedIds) {
    // With factor 10 the Modbus word is ten times the value. The register is a configuration one,
    // because client writes to other registers are refused.
    const auto temp = addModbusRegister("00000000000000A1", "temp", model::RegisterValue(21.5),
                                        ModbusNumericType::INT16, 10.0f, {{1, WordIndex::LOW}}, true);
    const auto energy =
        addModbusRegister("00000000000000B2", "energy", model::RegisterValue(0.0), ModbusNumericType::UINT32,
                          1.0f, {{30, WordIndex::HIGH}, {31, WordIndex::LOW}}, true);
    DevEuiRegIdsMap map;
    // 230 / 10 = 23.0; the two halves of one 32-bit register: 0x0001'0002.
    auto count = InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
        return modbus().setRegisterValuesByAddr(tx, {{1, 230}, {30, 1}, {31, 2}}, map);
    });
    // The count is of changed words rather than registers: one for temp and two for energy.
    ASSERT_EQ(count, 3);
    EXPECT_EQ(valueOf(temp), 23.0);
    EXPECT_EQ(valueOf(energy), 65538.0);
    // The map is keyed by the lower-case EUI although the device was added in upper case, so a
    // lookup has to use the lower-case form.
    EXPECT_EQ(map.at("00000000000000a1"), std::vector<std::int64_t>{temp});
    // The id appears once per changed word, so code that uses this list must cope with repeats.
    EXPECT_EQ(map.at("00000000000000b2"), (std::vector<std::int64_t>{energy, energy}));

    DevEuiRegIdsMap same;
    qim::testing::CapturedOutput out;
    // The word 230 stands for 23.0, which is already stored. The result is 0 changes, which is a
    // success and differs from the empty optional of a refused write.
    EXPECT_EQ(InOwnTransaction(db(),
                               [&](const BridgeDbTransaction& tx) {
                                   return modbus().setRegisterValuesByAddr(tx, {{1, 230}}, same);
                               }),
              0);
    // Nothing changed: no sensor is named, so no downlink is asked for.
    EXPECT_TRUE(same.empty());
    EXPECT_EQ(out.allText().find("via Modbus write"), std::string::npos);
}

TEST_F(ModbusTest, WritesAreAllOrNothing) {
    const auto temp = addModbusRegister("00000000000000A1", "temp", model::RegisterValue(21.5),
                                        ModbusNumericType::INT16, 10.0f, {{1, WordIndex::LOW}}, true);
    // Holds text, so a numeric word cannot be written to it.
    addModbusRegister("00000000000000A1", "label", model::RegisterValue(std::string("x")),
                      ModbusNumericType::UINT16, 1.0f, {{5, WordIndex::LOW}}, true);
    // An uplink field of the same sensor: a client may read it, never write it.
    const auto open = addModbusRegister("00000000000000A1", "open", model::RegisterValue(1.0),
                                        ModbusNumericType::UINT16, 1.0f, {{6, WordIndex::LOW}});
    // A configuration field its mapping declares "R": shown, never written by a client.
    const auto version =
        addModbusRegister("00000000000000A1", "version", model::RegisterValue(3.0), ModbusNumericType::UINT16,
                          1.0f, {{7, WordIndex::LOW}}, true, model::AccessMode::R);
    struct Case {
        const char* name;
        std::vector<ModbusAddressRegValuePair> writes;
        std::string line;
        ModbusWriteRefusal refusal;
        std::uint16_t refusedAddress;
    };
    // Where {1, 300} comes first, it is a valid write that would store 300 / 10 = 30.0 in temp, so
    // temp still being 21.5 afterwards proves that nothing of the batch was kept. The text
    // register fails the batch too, but reports neither a refusal reason nor an address.
    const std::vector<Case> cases = {
        {"address without register",
         {{1, 300}, {2, 1}},
         "No device found for Modbus register address 2",
         ModbusWriteRefusal::NoRegister,
         2},
        {"text register", {{1, 300}, {5, 1}}, "", ModbusWriteRefusal::None, 0},
        {"uplink register after a configuration one",
         {{1, 300}, {6, 0}},
         "Modbus register address 6 holds no configuration field",
         ModbusWriteRefusal::ReadOnly,
         6},
        {"uplink register alone", {{6, 0}}, "", ModbusWriteRefusal::ReadOnly, 6},
        {"read-only configuration register",
         {{7, 4}},
         "Modbus register address 7 holds a configuration field its mapping makes read-only",
         ModbusWriteRefusal::ReadOnly,
         7},
        {"read-only configuration register after a writable one",
         {{1, 300}, {7, 4}},
         "",
         ModbusWriteRefusal::ReadOnly,
         7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevEuiRegIdsMap map;
        // Both are reset for each case, so a reason or address from the case before cannot satisfy
        // the checks below.
        auto refusal = ModbusWriteRefusal::None;
        std::uint16_t refusedAddress = 0;
        qim::testing::CapturedOutput out;
        EXPECT_FALSE(InOwnTransaction(db(), [&](const BridgeDbTransaction& tx) {
                         return modbus().setRegisterValuesByAddr(tx, c.writes, map, &refusal,
                                                                 &refusedAddress);
                     }).has_value());
        EXPECT_NE(out.allText().find(c.line), std::string::npos) << out.allText();
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_EQ(refusedAddress, c.refusedAddress);
        // Read after the transaction has ended, so these show what the store kept and not an
        // intermediate state.
        EXPECT_EQ(valueOf(temp), 21.5);
        EXPECT_EQ(valueOf(open), 1.0);
        EXPECT_EQ(valueOf(version), 3.0);
    }
}

}  // namespace
}  // namespace qim::bridge::db::testing
