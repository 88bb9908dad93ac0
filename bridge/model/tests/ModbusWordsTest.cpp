/*
 * Checks the conversion between register values and 16-bit Modbus words in both directions, and
 * how a database row becomes a register description. Encoding multiplies by the factor, drops the
 * fraction for integer types, clamps to the type's range and splits 32-bit results into a high and
 * a low word; decoding joins the words and divides by the factor. An incoming word is handled by
 * combining both directions with the value already held. The tables compare log texts exactly as
 * well as results, so rewording a message breaks a test just as a changed number does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bridge/model/ModbusRegDescription.h"
#include "bridge/model/ModbusRegModel.h"
#include "bridge/model/ModbusWords.h"
#include "bridge/model/tests/ScratchDb.h"
#include "testing/RecordingLogger.h"

namespace qim::bridge::model {
namespace {

using Lines = std::vector<std::string>;
using qim::testing::RecordingLogger;
using testing::ScratchDb;
using NT = ModbusNumericType;

TEST(ModbusWordsTest, WordFromValueTable) {
    struct Case {
        const char* name;
        NT type;
        WordIndex wordIndex;
        double value;
        float factor;
        uint16_t want;
    };
    // 70000 is 0x0001_1170, so its high word is 1 and its low word 0x1170 = 4464. An int8 is
    // sign-extended to fill the word, hence -2 is 0xFFFE and not 0x00FE, while 200 stops at 127 =
    // 0x007F. Floats are sent as their IEEE 754 bits: 1.5 is 0x3FC0_0000, and 1e39, too large for
    // a float, becomes infinity, 0x7F80_0000. A numeric type outside the known ones, such as 9, is
    // encoded as int16.
    const std::vector<Case> cases = {
        {"uint16 one decimal", NT::UINT16, WordIndex::LOW, 21.57, 10.0F, 215},
        {"uint16 negative", NT::UINT16, WordIndex::LOW, -3.0, 10.0F, 0},
        {"uint16 saturates", NT::UINT16, WordIndex::LOW, 7000.0, 10.0F, 0xFFFF},
        {"uint16 divides", NT::UINT16, WordIndex::LOW, 215.0, 0.1F, 21},
        {"int16 minus one", NT::INT16, WordIndex::LOW, -1.9, 1.0F, 0xFFFF},
        {"int8 minus two", NT::INT8, WordIndex::LOW, -2.0, 1.0F, 0xFFFE},
        {"int8 saturates", NT::INT8, WordIndex::LOW, 200.0, 1.0F, 0x007F},
        {"uint8 saturates", NT::UINT8, WordIndex::LOW, 300.0, 1.0F, 0x00FF},
        {"uint8 negative", NT::UINT8, WordIndex::LOW, -5.0, 1.0F, 0},
        {"uint32 high", NT::UINT32, WordIndex::HIGH, 70000.0, 1.0F, 1},
        {"uint32 low", NT::UINT32, WordIndex::LOW, 70000.0, 1.0F, 4464},
        {"uint32 saturates", NT::UINT32, WordIndex::HIGH, 1e12, 1.0F, 0xFFFF},
        {"int32 minus one high", NT::INT32, WordIndex::HIGH, -1.0, 1.0F, 0xFFFF},
        {"int32 saturates low", NT::INT32, WordIndex::HIGH, -1e12, 1.0F, 0x8000},
        {"float high", NT::FLOAT, WordIndex::HIGH, 1.5, 1.0F, 0x3FC0},
        {"float low", NT::FLOAT, WordIndex::LOW, 1.5, 1.0F, 0x0000},
        {"float beyond range", NT::FLOAT, WordIndex::HIGH, 1e39, 1.0F, 0x7F80},
        {"unknown type as int16", NT(9), WordIndex::LOW, -1.0, 1.0F, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh logger for each case keeps the lines of one case out of the next. The class
        // comes from qim::testing; the one with the same name in bridge::model::testing offers
        // lines() rather than plainLines().
        RecordingLogger log;
        EXPECT_EQ(ModbusWordFromValue(c.type, c.wordIndex, log, c.value, c.factor), c.want);
        // Clamping and the fallback for an unknown type are silent, so even the saturating cases
        // must leave the log empty.
        EXPECT_TRUE(log.plainLines().empty()) << log.all();
    }
}

// Every integer type at both ends of its range and beyond: the word is the nearest end, never a wrapped
// value that a client would read as a plausible number.
TEST(ModbusWordsTest, SaturatesToTheTypesOwnRange) {
    // Infinities clamp like very large finite values. NaN has no nearest end of the range and is
    // refused instead, see RefusesNotANumber.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        NT type;
        double value;
        float factor;
        std::vector<uint16_t> want;  // one word, or (high, low) for the 32-bit types
    };
    // The clamp applies after the factor: 3300 fits an int16, but 3300 x 10 = 33000 does not and
    // must give 32767, where plain wrapping would give -32536. The 32-bit limits can be written as
    // doubles without loss because a double holds every integer up to 2^53 exactly, so "max" and
    // "above" really are neighbouring values for uint32.
    const std::vector<Case> cases = {
        {"int8 max", NT::INT8, 127.0, 1.0F, {0x007F}},
        {"int8 above", NT::INT8, 128.0, 1.0F, {0x007F}},
        {"int8 min", NT::INT8, -128.0, 1.0F, {0xFF80}},
        {"int8 below", NT::INT8, -129.0, 1.0F, {0xFF80}},
        {"int8 inf", NT::INT8, kInf, 1.0F, {0x007F}},
        {"uint8 max", NT::UINT8, 255.0, 1.0F, {0x00FF}},
        {"uint8 above", NT::UINT8, 256.0, 1.0F, {0x00FF}},
        {"uint8 below", NT::UINT8, -1.0, 1.0F, {0x0000}},
        {"int16 max", NT::INT16, 32767.0, 1.0F, {0x7FFF}},
        {"int16 3300 x 10", NT::INT16, 3300.0, 10.0F, {0x7FFF}},
        {"int16 min", NT::INT16, -32768.0, 1.0F, {0x8000}},
        {"int16 -3300 x 10", NT::INT16, -3300.0, 10.0F, {0x8000}},
        {"int16 1e308", NT::INT16, 1e308, 1.0F, {0x7FFF}},
        {"int16 inf", NT::INT16, kInf, 1.0F, {0x7FFF}},
        {"int16 -inf", NT::INT16, -kInf, 1.0F, {0x8000}},
        {"uint16 max", NT::UINT16, 65535.0, 1.0F, {0xFFFF}},
        {"uint16 70000", NT::UINT16, 70000.0, 1.0F, {0xFFFF}},
        {"uint16 below", NT::UINT16, -0.5e6, 1.0F, {0x0000}},
        {"uint16 1e308", NT::UINT16, 1e308, 1.0F, {0xFFFF}},
        {"uint32 max", NT::UINT32, 4294967295.0, 1.0F, {0xFFFF, 0xFFFF}},
        {"uint32 above", NT::UINT32, 4294967296.0, 1.0F, {0xFFFF, 0xFFFF}},
        {"uint32 below", NT::UINT32, -1.0, 1.0F, {0x0000, 0x0000}},
        {"int32 max", NT::INT32, 2147483647.0, 1.0F, {0x7FFF, 0xFFFF}},
        {"int32 above", NT::INT32, 1e308, 1.0F, {0x7FFF, 0xFFFF}},
        {"int32 min", NT::INT32, -2147483648.0, 1.0F, {0x8000, 0x0000}},
        {"int32 -inf", NT::INT32, -kInf, 1.0F, {0x8000, 0x0000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        // The number of expected words selects the function under test, so a 32-bit case must list
        // two words and a narrower one exactly one.
        if (c.want.size() == 1) {
            EXPECT_EQ(ModbusWordFromValue(c.type, WordIndex::LOW, log, c.value, c.factor), c.want[0]);
        } else {
            EXPECT_EQ(ModbusWordPairFromValue(c.type, log, c.value, c.factor),
                      (ModbusWordPair{c.want[0], c.want[1]}));
        }
        EXPECT_TRUE(log.plainLines().empty()) << log.all();
    }
}

// NaN yields no word at all, with one ERROR line, for integer and float types alike. A float could
// carry NaN in its bits, but it is refused too.
TEST(ModbusWordsTest, RefusesNotANumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const NT type : {NT(NT::INT8), NT(NT::UINT8), NT(NT::INT16), NT(NT::UINT16), NT(NT::FLOAT)}) {
        SCOPED_TRACE(NT::ToString(type));
        RecordingLogger log;
        EXPECT_EQ(ModbusWordFromValue(type, WordIndex::LOW, log, nan, 1.0F), std::nullopt);
        EXPECT_EQ(log.plainLines(), (Lines{"ERROR Value is not a number: no Modbus word for it"}));
    }
    // FLOAT appears in both loops because it can be encoded as a single word, chosen by word
    // index, or as a pair.
    for (const NT type : {NT(NT::UINT32), NT(NT::INT32), NT(NT::FLOAT)}) {
        SCOPED_TRACE(NT::ToString(type));
        RecordingLogger log;
        EXPECT_EQ(ModbusWordPairFromValue(type, log, nan, 1.0F), std::nullopt);
        EXPECT_EQ(ModbusWordPairFromRaw(type, nan), std::nullopt);
        // One line for two calls: ModbusWordPairFromRaw takes no logger and reports the failure
        // only through its empty result, so the line belongs to ModbusWordPairFromValue.
        EXPECT_EQ(log.plainLines(), (Lines{"ERROR Value is not a number: no Modbus word for it"}));
    }
}

// Covers the step that splits an already scaled value into (high, low), then the argument checks
// of the functions built around it.
TEST(ModbusWordsTest, PairTable) {
    struct Case {
        const char* name;
        NT type;
        double raw;
        ModbusWordPair want;
    };
    // The raw conversion takes no factor and also accepts 16-bit types, widening them to 32 bits:
    // int16 -1 fills the high word with sign bits, while uint16 65535 leaves it zero. For the
    // 32-bit types -2 is 0xFFFF_FFFE and the float -1.0 is 0xBF80_0000.
    const std::vector<Case> cases = {
        {"uint32", NT::UINT32, 70000.0, {1, 4464}},
        {"int32 negative", NT::INT32, -2.0, {0xFFFF, 0xFFFE}},
        {"float 2", NT::FLOAT, 2.0, {0x4000, 0x0000}},
        {"float minus 1", NT::FLOAT, -1.0, {0xBF80, 0x0000}},
        {"int16 sign extends", NT::INT16, -1.0, {0xFFFF, 0xFFFF}},
        {"uint16 high is zero", NT::UINT16, 65535.0, {0, 0xFFFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ModbusWordPairFromRaw(c.type, c.raw), c.want);
    }
    // One logger serves the next three calls. The first succeeds without a line, 7000 x 10 = 70000
    // being the pair (1, 4464); the other two add one line each, so the expected list also fixes
    // their order.
    RecordingLogger log;
    EXPECT_EQ(ModbusWordPairFromValue(NT::UINT32, log, 7000.0, 10.0F), (ModbusWordPair{1, 4464}));
    // Unlike ModbusWordPairFromRaw, this function refuses a 16-bit type instead of widening it.
    EXPECT_EQ(ModbusWordPairFromValue(NT::UINT16, log, 1.0, 1.0F), std::nullopt);
    EXPECT_EQ(ModbusWordFromValue(NT::UINT32, WordIndex(2), log, 1.0, 1.0F), std::nullopt);
    EXPECT_EQ(log.plainLines(), (Lines{"WARN Method only support single 32-bit register values.",
                                       "ERROR Unsupported WordIndex 2"}));
}

// Decoding is the reverse path: take the word or pair as the type's integer or float, then divide
// by the factor. A factor of zero and a word count that does not suit the type both give no value
// and one ERROR line.
TEST(ModbusWordsTest, DecodeTable) {
    struct Case {
        const char* name;
        NT type;
        std::vector<uint16_t> words;
        float factor;
        std::optional<double> want;
        Lines lines;
    };
    // The 8-bit types use the low byte only, so 0x01FF reads as 255 or -1 and the 0x01 is ignored.
    // Pairs are listed high word first: {1, 4464} is 1 x 65536 + 4464 = 70000, and {0xFFFF,
    // 0xFFFE} is -2, which divided by the factor 2 gives -1.
    const std::vector<Case> cases = {
        {"uint8 low byte", NT::UINT8, {0x01FF}, 1.0F, 255.0, {}},
        {"int8 low byte", NT::INT8, {0x01FF}, 1.0F, -1.0, {}},
        {"uint16", NT::UINT16, {216}, 10.0F, 21.6, {}},
        {"int16", NT::INT16, {0xFFFE}, 1.0F, -2.0, {}},
        {"unknown as int16", NT(9), {0xFFFF}, 1.0F, -1.0, {}},
        {"uint32 pair", NT::UINT32, {1, 4464}, 1.0F, 70000.0, {}},
        {"int32 pair", NT::INT32, {0xFFFF, 0xFFFE}, 2.0F, -1.0, {}},
        {"float pair", NT::FLOAT, {0x3FC0, 0x0000}, 1.0F, 1.5, {}},
        {"zero factor", NT::UINT16, {5}, 0.0F, std::nullopt, {"ERROR Invalid factor: 0.0"}},
        {"zero factor pair", NT::UINT32, {0, 5}, 0.0F, std::nullopt, {"ERROR Invalid factor: 0.0"}},
        {"32-bit with one word",
         NT::FLOAT,
         {5},
         1.0F,
         std::nullopt,
         {"ERROR ModbusNumericType is 32-bit but FromDbWords was called with two words. Use "
          "RegValueFromDbWords with "
          "single word for non-32-bit types."}},
        {"16-bit with two words",
         NT::INT16,
         {0, 5},
         1.0F,
         std::nullopt,
         {"ERROR ModbusNumericType is not 32-bit but method was called with two words."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        // The two overloads differ in the number of words, and a case picks one by the length of
        // its list.
        const auto got = c.words.size() == 1
                             ? RegValueFromDbWords(c.type, c.words[0], log, c.factor)
                             : RegValueFromDbWords(c.type, c.words[0], c.words[1], log, c.factor);
        // This must be an ASSERT: a mismatch that only got recorded would let the code below
        // dereference an empty optional. It also ends the whole test, so later cases do not run
        // after such a failure.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.want);
        }
        EXPECT_EQ(log.plainLines(), c.lines);
    }
}

// An empty result has two meanings here: the word changes nothing, or it could not be applied.
// Only the log lines tell them apart, which is why every case states them.
TEST(ModbusWordsTest, IncomingWordTable) {
    struct Case {
        const char* name;
        RegisterValue current;
        uint16_t word;
        WordIndex wordIndex;
        float factor;
        NT type;
        std::optional<RegisterValue> want;
        Lines lines;
    };
    // For a bool any non-zero word means true, so 5 written to true is no change, and the factor
    // and numeric type play no part. A 16-bit number is compared as a word: 21.5 x 10 is 215, so
    // 215 is no change and 216 becomes 21.6. For 32-bit types the incoming word replaces one half
    // of the current value: 70000 with low word 0 becomes 0x0001_0000 = 65536. On a zero factor
    // the decoder logs its reason first, then the caller adds the register.
    const std::vector<Case> cases = {
        {"bool unchanged", RegisterValue(true), 5, WordIndex::LOW, 1.0F, NT::UINT16, std::nullopt, {}},
        {"bool cleared", RegisterValue(true), 0, WordIndex::LOW, 1.0F, NT::UINT16, RegisterValue(false), {}},
        {"bool set", RegisterValue(false), 1, WordIndex::LOW, 10.0F, NT::FLOAT, RegisterValue(true), {}},
        {"uint16 same word", RegisterValue(21.5), 215, WordIndex::LOW, 10.0F, NT::UINT16, std::nullopt, {}},
        {"uint16 new word",
         RegisterValue(21.5),
         216,
         WordIndex::LOW,
         10.0F,
         NT::UINT16,
         RegisterValue(21.6),
         {}},
        {"float high word",
         RegisterValue(1.5),
         0x4000,
         WordIndex::HIGH,
         1.0F,
         NT::FLOAT,
         RegisterValue(2.0),
         {}},
        {"float same high word",
         RegisterValue(1.5),
         0x3FC0,
         WordIndex::HIGH,
         1.0F,
         NT::FLOAT,
         std::nullopt,
         {}},
        {"uint32 low word merges",
         RegisterValue(70000.0),
         0,
         WordIndex::LOW,
         1.0F,
         NT::UINT32,
         RegisterValue(65536.0),
         {}},
        {"uint32 same low word",
         RegisterValue(70000.0),
         4464,
         WordIndex::LOW,
         1.0F,
         NT::UINT32,
         std::nullopt,
         {}},
        {"string",
         RegisterValue("abc"),
         1,
         WordIndex::LOW,
         1.0F,
         NT::UINT16,
         std::nullopt,
         {"WARN ApplyIncomingModbusWord: STRING register cannot be updated via Modbus word for register "
          "1234"}},
        {"zero factor 16-bit",
         RegisterValue(2.0),
         3,
         WordIndex::LOW,
         0.0F,
         NT::UINT16,
         std::nullopt,
         {"ERROR Invalid factor: 0.0",
          "ERROR ApplyIncomingModbusWord: failed to decode 16-bit word for register 1234"}},
        {"zero factor 32-bit",
         RegisterValue(2.0),
         3,
         WordIndex::LOW,
         0.0F,
         NT::INT32,
         std::nullopt,
         {"ERROR Invalid factor: 0.0",
          "ERROR ApplyIncomingModbusWord: failed to decode merged word pair for register 1234"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        // The "1234" is the register label that appears in the messages.
        const auto got = ModbusRegModel::ApplyIncomingModbusWord(c.current, c.word, c.wordIndex, c.factor,
                                                                 c.type, "1234", log);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->getType(), c.want->getType());
            EXPECT_DOUBLE_EQ(got->asDouble(), c.want->asDouble());
        }
        EXPECT_EQ(log.plainLines(), c.lines);
    }
}

// A client can write a 32-bit register one word at a time, and each write produces a complete
// value. Between the two writes the register therefore holds a mix of old and new halves, here
// 135536, that was never sent as such.
TEST(ModbusWordsTest, WritingBothHalvesChangesTheValueTwice) {
    RecordingLogger log;
    // 70000 -> 131073 (0x0002_0001): the high word first, then the low word.
    const auto afterHigh = ModbusRegModel::ApplyIncomingModbusWord(RegisterValue(70000.0), 2, WordIndex::HIGH,
                                                                   1.0F, NT::UINT32, "10", log);
    ASSERT_TRUE(afterHigh);
    EXPECT_EQ(*afterHigh, RegisterValue(135536.0));  // 0x0002_1170
    // The second write has to start from the result of the first. Merged into the original 70000
    // it would lose the new high word and give 0x0001_0001 = 65537.
    const auto afterLow =
        ModbusRegModel::ApplyIncomingModbusWord(*afterHigh, 1, WordIndex::LOW, 1.0F, NT::UINT32, "11", log);
    EXPECT_EQ(afterLow, RegisterValue(131073.0));
}

// A bad factor is repaired while a bad type or word index rejects the row. Zero, NULL and a number
// too large for a float become 1 with a WARN line; an unknown numeric type or word index gives no
// description and two ERROR lines.
TEST(ModbusRegDescriptionTest, DbRowTable) {
    struct Case {
        const char* name;
        std::string row;  // modbus_reg_addr, numeric_type, word_index, factor
        bool ok;
        float factor;
        Lines lines;
    };
    // The stored numbers are narrowed to 16 bits, which shows in two cases: a numeric type of -1
    // is reported as 65535, and the address 65537 is accepted. The factor of a rejected case is a
    // filler that is not compared.
    const std::vector<Case> cases = {
        {"valid", "40001, 6, 1, 10.0", true, 10.0F, {}},
        {"zero factor",
         "12, 1, 0, 0",
         true,
         1.0F,
         {"WARN Sanitizing invalid factor value (modbus_reg_addr: 12, value: 0). Setting to default: 1"}},
        {"NULL factor",
         "12, 1, 0, NULL",
         true,
         1.0F,
         {"WARN Sanitizing invalid factor value (modbus_reg_addr: 12, value: 0). Setting to default: 1"}},
        {"factor beyond float",
         "12, 1, 0, 1e300",
         true,
         1.0F,
         {"WARN Sanitizing invalid factor value (modbus_reg_addr: 12, value: inf). Setting to default: 1"}},
        {"numeric type 9",
         "7, 9, 0, 1",
         false,
         0.0F,
         {"ERROR Invalid numeric_type DB value: 9", "ERROR Invalid numeric type in DB at addr: 7"}},
        {"numeric type -1",
         "7, -1, 0, 1",
         false,
         0.0F,
         {"ERROR Invalid numeric_type DB value: 65535", "ERROR Invalid numeric type in DB at addr: 7"}},
        {"word index 2",
         "8, 2, 2, 1",
         false,
         0.0F,
         {"ERROR Unknown word_index value: 2", "ERROR Invalid word index in DB at addr: 8"}},
        {"address low 16 bits", "65537, 1, 0, 1", true, 1.0F, {}},
    };
    // One database is enough for all cases, since each row is built from literals by VALUES and no
    // table is filled.
    ScratchDb db;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        // VALUES names its columns column1, column2 and so on, so the aliases supply the column
        // names used for a description row.
        auto row =
            db.firstRow(std::string("SELECT column1 AS modbus_reg_addr, ") +
                        "column2 AS numeric_type, column3 AS word_index, column4 AS factor FROM (VALUES (" +
                        c.row + "))");
        const auto got = ModbusRegDescription::FromDbQuery(*row, log);
        ASSERT_EQ(got.has_value(), c.ok);
        if (got) {
            EXPECT_EQ(got->getFactor(), c.factor);
        }
        EXPECT_EQ(log.plainLines(), c.lines);
    }
    // The table checks only the factor, so one valid row is read back field by field. Address
    // 65537 keeps its low 16 bits and becomes 1, type 2 is UINT32 and word index 1 is HIGH.
    RecordingLogger log;
    const auto valid = ModbusRegDescription::FromDbQuery(
        *db.firstRow("SELECT 65537 AS modbus_reg_addr, 2 AS numeric_type, 1 AS word_index, 1.0 AS factor"),
        log);
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->getModbusRegAddr(), 1);
    EXPECT_EQ(valid->getNumericType(), NT(NT::UINT32));
    EXPECT_EQ(valid->getWordIndex(), WordIndex(WordIndex::HIGH));
    EXPECT_TRUE(valid->is32Bit());
}

// A pair is the high word at one address and the low word at the next. The relation is
// directional, so callers must ask the high half: 100 and 101 match, but not the other way round,
// nor 100 and 102 with a gap between them.
TEST(ModbusRegDescriptionTest, PairsAndDefaults) {
    const ModbusRegDescription high(100, NT::FLOAT, WordIndex::HIGH, 1.0F);
    const ModbusRegDescription low(101, NT::FLOAT, WordIndex::LOW, 1.0F);
    EXPECT_TRUE(high.formsPairWith(low));
    EXPECT_FALSE(low.formsPairWith(high));
    EXPECT_FALSE(high.formsPairWith(ModbusRegDescription(102, NT::FLOAT, WordIndex::LOW, 1.0F)));
    // With only an address given, the register is an unscaled single uint16 word.
    const ModbusRegDescription plain(7);
    EXPECT_EQ(plain.getNumericType(), NT(NT::UINT16));
    EXPECT_EQ(plain.getWordIndex(), WordIndex(WordIndex::LOW));
    EXPECT_EQ(plain.getFactor(), 1.0F);
}

}  // namespace
}  // namespace qim::bridge::model
