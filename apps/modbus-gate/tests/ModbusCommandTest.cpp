/*
 * Checks how raw Modbus bytes become a ModbusCommand or a ModbusMbapHeader, and how bad input is
 * turned down. Two tables drive most of the work: one row holds the input bytes beside the
 * expected outcome, and a loop decodes the row and compares field by field. Separate tests cover a
 * PDU followed by foreign bytes, a null or empty PDU, the printed form of a command and an
 * oversized TCP frame. The two decoders report failure differently: FromPdu returns an exception
 * code with a refusal text and leaves logging to its caller, while Parse returns an empty optional
 * and writes the log line itself. The loops build a fresh recording logger for each row, so rows
 * share no log output and can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/modbus-gate/ModbusCommand.h"
#include "apps/modbus-gate/ModbusMbapHeader.h"
#include "testing/RecordingLogger.h"

namespace qim::modbusgate {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One PDU, starting at its function code, and the command expected from it. The exception is 0 for
// an accepted request, 1 for a function code that isn't served, 2 for an address range out of
// bounds and 3 for a malformed request or a bad quantity. Rows with 2 still expect the operation,
// start, quantity and any values as decoded, because the request itself was well formed. Rows with
// 1 or 3 expect kNbr, zeros and empty vectors, so a half-decoded request must not leak into the
// command.
struct CommandCase {
    const char* name;
    Bytes pdu;
    std::uint8_t exception;
    ModbusOperation operation;
    std::uint16_t start;
    std::uint16_t quantity;
    std::vector<std::uint16_t> values;
    std::vector<bool> coils;
    // Null means the text isn't compared, not that it must be empty: several refused rows leave it
    // null and check the exception code alone.
    const char* refusal;  // the reason the decoder must give for refusing, or null
};

// The operation expected when decoding stops before a usable request exists, which is the case in
// the rows with exception 1 or 3.
constexpr auto kNbr = ModbusOperation::MODBUS_OPERATION_NBR;

// Addresses and quantities are high byte first: 0x07 0xD0 is 2000 and 0xAF 0xC9 is 45001. Rows sit
// on both sides of a limit, such as 125 and 126 registers, or 57500 and 57501. Quantity is judged
// before address: 502 registers from 12500 gives 3, not 2. A range must lie wholly in one block,
// so 12 registers from 12990, ending at 13001, give 2. Reading and writing differ: 12500 can be
// read but not written. Coils unpack from the lowest bit: 0b10100101 starts true, false, true, and
// the ninth and tenth coils come from the next byte.
const CommandCase kCommandCases[] = {
    {"read coils 2000",
     {0x01, 0x00, 0x01, 0x07, 0xD0},
     0,
     ModbusOperation::READ_COILS,
     1,
     2000,
     {},
     {},
     nullptr},
    {"read coils 2001",
     {0x01, 0x00, 0x01, 0x07, 0xD1},
     3,
     kNbr,
     0,
     0,
     {},
     {},
     "Warning: number of read coils (2001) exceeds modbus protocol limit (2000)"},
    {"read coils short", {0x01, 0x00, 0x01, 0x00}, 3, kNbr, 0, 0, {}, {}, "Read coils request is too short"},
    {"read discrete inputs", {0x02, 0x00, 0x01, 0x00, 0x01}, 1, kNbr, 0, 0, {}, {}, nullptr},
    {"read holding 125 at 1",
     {0x03, 0x00, 0x01, 0x00, 0x7D},
     0,
     ModbusOperation::READ_HOLDING_REGISTERS,
     1,
     125,
     {},
     {},
     nullptr},
    {"read holding 126",
     {0x03, 0x00, 0x01, 0x00, 0x7E},
     3,
     kNbr,
     0,
     0,
     {},
     {},
     "Warning: number of read holding registers (126) exceeds modbus protocol limit "
     "(125)"},
    {"read holding quantity 0", {0x03, 0x00, 0x01, 0x00, 0x00}, 3, kNbr, 0, 0, {}, {}, nullptr},
    {"read input at 0",
     {0x04, 0x00, 0x00, 0x00, 0x01},
     2,
     ModbusOperation::READ_INPUT_REGISTERS,
     0,
     1,
     {},
     {},
     "Requested address range is out of bounds. Sending exception."},
    {"read input at 12499",
     {0x04, 0x30, 0xD3, 0x00, 0x01},
     0,
     ModbusOperation::READ_INPUT_REGISTERS,
     12499,
     1,
     {},
     {},
     nullptr},
    // The last address of each block holds registers: the whole block is served.
    {"read input at 12500",
     {0x04, 0x30, 0xD4, 0x00, 0x01},
     0,
     ModbusOperation::READ_INPUT_REGISTERS,
     12500,
     1,
     {},
     {},
     nullptr},
    {"read input 12500..12501",
     {0x04, 0x30, 0xD4, 0x00, 0x02},
     2,
     ModbusOperation::READ_INPUT_REGISTERS,
     12500,
     2,
     {},
     {},
     nullptr},
    {"read holding at 25500",
     {0x03, 0x63, 0x9C, 0x00, 0x01},
     0,
     ModbusOperation::READ_HOLDING_REGISTERS,
     25500,
     1,
     {},
     {},
     nullptr},
    {"read holding at 57500",
     {0x03, 0xE0, 0x9C, 0x00, 0x01},
     0,
     ModbusOperation::READ_HOLDING_REGISTERS,
     57500,
     1,
     {},
     {},
     nullptr},
    {"read holding at 57501",
     {0x03, 0xE0, 0x9D, 0x00, 0x01},
     2,
     ModbusOperation::READ_HOLDING_REGISTERS,
     57501,
     1,
     {},
     {},
     nullptr},
    {"read at 45001 and 13001",
     {0x04, 0xAF, 0xC9, 0x00, 0x01},
     0,
     ModbusOperation::READ_INPUT_REGISTERS,
     45001,
     1,
     {},
     {},
     nullptr},
    {"read 502 from 12500 over the limit", {0x03, 0x30, 0xD4, 0x01, 0xF6}, 3, kNbr, 0, 0, {}, {}, nullptr},
    {"read 12990 up to 13001 straddles",
     {0x03, 0x32, 0xBE, 0x00, 0x0C},
     2,
     ModbusOperation::READ_HOLDING_REGISTERS,
     12990,
     12,
     {},
     {},
     nullptr},
    {"read past 65535",
     {0x03, 0xFF, 0xFF, 0x00, 0x02},
     2,
     ModbusOperation::READ_HOLDING_REGISTERS,
     65535,
     2,
     {},
     {},
     nullptr},
    {"write single coil on",
     {0x05, 0xAF, 0xC9, 0xFF, 0x00},
     0,
     ModbusOperation::WRITE_COILS,
     45001,
     1,
     {},
     {true},
     nullptr},
    {"write single coil off",
     {0x05, 0xAF, 0xC9, 0x00, 0x00},
     0,
     ModbusOperation::WRITE_COILS,
     45001,
     1,
     {},
     {false},
     nullptr},
    // libmodbus itself would have answered 03 after the write was carried out.
    {"write single coil 0x1234",
     {0x05, 0xAF, 0xC9, 0x12, 0x34},
     3,
     kNbr,
     0,
     0,
     {},
     {},
     "Write single coil value must be 0xFF00 or 0x0000, got 0x1234"},
    {"write single register at 1",
     {0x06, 0x00, 0x01, 0x00, 0x05},
     2,
     ModbusOperation::WRITE_HOLDING_REGISTERS,
     1,
     1,
     {5},
     {},
     nullptr},
    {"write single register at 45001",
     {0x06, 0xAF, 0xC9, 0xAB, 0xCD},
     0,
     ModbusOperation::WRITE_HOLDING_REGISTERS,
     45001,
     1,
     {0xABCD},
     {},
     nullptr},
    {"write single register at 57500",
     {0x06, 0xE0, 0x9C, 0x00, 0x01},
     0,
     ModbusOperation::WRITE_HOLDING_REGISTERS,
     57500,
     1,
     {1},
     {},
     nullptr},
    {"write single register at 12500",
     {0x06, 0x30, 0xD4, 0x00, 0x01},
     2,
     ModbusOperation::WRITE_HOLDING_REGISTERS,
     12500,
     1,
     {1},
     {},
     nullptr},
    {"write single register short",
     {0x06, 0xAF, 0xC9, 0x00},
     3,
     kNbr,
     0,
     0,
     {},
     {},
     "Write single register request is too short"},
    // libmodbus would have answered 03 after the value was stored.
    {"write single register with a zero behind it",
     {0x06, 0xAF, 0xC9, 0x00, 0x16, 0x00},
     3,
     kNbr,
     0,
     0,
     {},
     {},
     "Write single register request is too long"},
    {"write single coil with a zero behind it",
     {0x05, 0xAF, 0xC9, 0xFF, 0x00, 0x00},
     3,
     kNbr,
     0,
     0,
     {},
     {},
     "Write single coil request is too long"},
    {"write 10 coils",
     {0x0F, 0x32, 0xC9, 0x00, 0x0A, 0x02, 0b10100101, 0b10},
     0,
     ModbusOperation::WRITE_COILS,
     13001,
     10,
     {},
     {true, false, true, false, false, true, false, true, false, true},
     nullptr},
    {"write 10 coils byte count 1",
     {0x0F, 0x32, 0xC9, 0x00, 0x0A, 0x01, 0xFF, 0xFF},
     3,
     kNbr,
     0,
     0,
     {},
     {},
     "Write coils byte count mismatch: expected 2, got 1"},
    {"write 1969 coils",
     {0x0F, 0x32, 0xC9, 0x07, 0xB1, 0xF7},
     3,
     kNbr,
     0,
     0,
     {},
     {},
     "Warning: number of updated coils (1969) exceeds modbus protocol limit (1968)"},
    {"write 0 coils", {0x0F, 0x32, 0xC9, 0x00, 0x00, 0x00}, 3, kNbr, 0, 0, {}, {}, nullptr},
    {"write 2 registers",
     {0x10, 0xAF, 0xC9, 0x00, 0x02, 0x04, 0x00, 0x0A, 0xFF, 0xFF},
     0,
     ModbusOperation::WRITE_HOLDING_REGISTERS,
     45001,
     2,
     {10, 0xFFFF},
     {},
     nullptr},
    // libmodbus would store the values and then answer 03.
    {"write 2 registers byte count 3",
     {0x10, 0xAF, 0xC9, 0x00, 0x02, 0x03, 0x00, 0x0A, 0xFF, 0xFF},
     3,
     kNbr,
     0,
     0,
     {},
     {},
     "Write registers byte count mismatch: expected 4, got 3"},
    {"write 2 registers short",
     {0x10, 0xAF, 0xC9, 0x00, 0x02, 0x04, 0x00, 0x0A, 0xFF},
     3,
     kNbr,
     0,
     0,
     {},
     {},
     "Write registers request is too short"},
    {"write 124 registers",
     {0x10, 0xAF, 0xC9, 0x00, 0x7C, 0xF8},
     3,
     kNbr,
     0,
     0,
     {},
     {},
     "Warning: number of updated registers (124) exceeds modbus protocol limit (123)"},
    {"write 0 registers", {0x10, 0xAF, 0xC9, 0x00, 0x00, 0x00}, 3, kNbr, 0, 0, {}, {}, nullptr},
    {"write registers up to 57501",
     {0x10, 0xE0, 0x9C, 0x00, 0x02, 0x04, 0, 1, 0, 2},
     2,
     ModbusOperation::WRITE_HOLDING_REGISTERS,
     57500,
     2,
     {1, 2},
     {},
     nullptr},
    {"report slave id", {0x11}, 1, kNbr, 0, 0, {}, {}, "Unsupported Modbus function code: 17"},
    {"read exception status", {0x07}, 1, kNbr, 0, 0, {}, {}, "Unsupported Modbus function code: 7"},
    {"encapsulated interface",
     {0x2B, 0x0E, 0x01, 0x00},
     1,
     kNbr,
     0,
     0,
     {},
     {},
     "Unknown Modbus function code: 43"},
};

// Decodes each row from a buffer of its own and compares the whole command, so a field left over
// from a refused request shows up as well as a wrong code. The checks are EXPECTs, so one failing
// row doesn't hide the rows after it, and the trace names the row.
TEST(ModbusCommandFromPdu, Table) {
    for (const auto& c : kCommandCases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, because the checks at the end of the loop search the whole log:
        // a line left by an earlier row would fail a later one.
        testing::RecordingLoggerManager logs;
        auto logger = logs.manager.createSubLogger("modbus/tcp", 0);
        auto traffic = logs.manager.createSubLogger("traffic", 0);
        // A buffer of exactly the PDU's size: a byte read past its end is a sanitizer fault.
        const std::vector<std::uint8_t> exact(c.pdu);
        // The length goes in as 8 bits, so a row must stay below 256 bytes: 256 would arrive as 0
        // and be refused as empty. The longest row now has 10.
        const auto command =
            ModbusCommand::FromPdu(exact.data(), static_cast<std::uint8_t>(exact.size()), *logger, *traffic);
        EXPECT_EQ(command.exceptionCode, c.exception);
        EXPECT_EQ(command.operation, c.operation);
        EXPECT_EQ(command.startAddress, c.start);
        EXPECT_EQ(command.quantity, c.quantity);
        // Both vectors are compared for each row, so a register write must leave the coils empty
        // and a coil write must leave the registers empty.
        EXPECT_EQ(command.writeRegisterValues, c.values);
        EXPECT_EQ(command.writeCoilStates, c.coils);
        // Checked only where the row gives a text.
        if (c.refusal != nullptr) {
            EXPECT_EQ(command.refusal, c.refusal);
        }
        // A refusal is the transport's to log, at the rate it allows.
        EXPECT_EQ(logs.sink->all().find("[ERROR]"), std::string::npos) << logs.sink->all();
        // Some refusal texts begin with "Warning:", but that is part of the text in the command.
        // It must not appear as a warning in the log.
        EXPECT_EQ(logs.sink->all().find("[WARN]"), std::string::npos) << logs.sink->all();
    }
}

// On RTU the two CRC bytes follow the PDU: a short request must not be judged on them.
TEST(ModbusCommandFromPdu, ShortPduIsNotReadPastItsEnd) {
    // A frame in which the PDU may be followed by bytes that don't belong to it, with the length
    // the decoder is told.
    struct Short {
        const char* name;
        Bytes frame;  // PDU and what follows it
        // Counts from the function code and leaves out what follows. It must not exceed the
        // frame's size, since it is used to cut the frame.
        std::uint8_t pduLength;
        const char* refusal;
    };
    // In three rows the bytes behind the PDU would complete a plausible request. In the first,
    // 0x00 0x0A would pass for a quantity of 10, though the PDU ends after 3 bytes. In the two
    // write rows without a byte count, the sixth byte and the data after it would fit the quantity
    // of 1: one byte for a coil, two for a register. The other two rows are short with nothing
    // behind them. The function code alone selects the text, so even one byte is refused as a
    // short read of coils.
    const Short kShort[] = {
        {"read holding, CRC as quantity",
         {0x03, 0x00, 0x01, 0x00, 0x0A},
         3,
         "Read holding registers request is too short"},
        {"read coils of 1 byte", {0x01}, 1, "Read coils request is too short"},
        {"write coils without byte count",
         {0x0F, 0xAF, 0xC9, 0x00, 0x01, 0x01, 0x01},
         5,
         "Write coils request is too short"},
        {"write registers without byte count",
         {0x10, 0xAF, 0xC9, 0x00, 0x01, 0x02, 0x00, 0x05},
         5,
         "Write registers request is too short"},
        {"write single register of 4 bytes",
         {0x06, 0xAF, 0xC9, 0x00},
         4,
         "Write single register request is too short"},
    };
    for (const auto& c : kShort) {
        SCOPED_TRACE(c.name);
        testing::RecordingLoggerManager logs;
        auto logger = logs.manager.createSubLogger("modbus/rtu", 0);
        // Copies the first pduLength bytes alone, so the bytes behind them aren't in the decoder's
        // buffer and a read of them is out of bounds rather than quietly successful.
        const std::vector<std::uint8_t> exact(c.frame.begin(), c.frame.begin() + c.pduLength);
        // One logger serves for both parameters, since this test looks at the command and not at
        // the log.
        const auto command = ModbusCommand::FromPdu(exact.data(), c.pduLength, *logger, *logger);
        EXPECT_EQ(command.exceptionCode, 3);
        EXPECT_EQ(command.refusal, c.refusal);
    }
}

// Both cases are answered with exception 3, but the texts tell them apart: a null pointer is
// reported as such, and a length of 0 is reported as lacking a function code.
TEST(ModbusCommandFromPdu, MissingOrEmptyPdu) {
    testing::RecordingLoggerManager logs;
    auto logger = logs.manager.createSubLogger("modbus/rtu", 0);
    // The length of 5 is there so that the pointer itself has to be the ground for refusal: a
    // check of the length alone would let this call through to a null read.
    const auto missing = ModbusCommand::FromPdu(nullptr, 5, *logger, *logger);
    EXPECT_EQ(missing.exceptionCode, 3);
    EXPECT_EQ(missing.refusal, "PDU data pointer is null");
    std::array<std::uint8_t, 256> buffer{};
    // The buffer is real and holds 256 bytes, but the stated length is 0. The decoder has to go by
    // the length and must not take the first byte for a function code.
    const auto empty = ModbusCommand::FromPdu(buffer.data(), 0, *logger, *logger);
    EXPECT_EQ(empty.exceptionCode, 3);
    EXPECT_EQ(empty.refusal, "PDU data too short (need at least function code)");
}

// Pins the exact text that operator<< writes. The operation appears by name, while the two vectors
// appear as their sizes, so the written values 1 and 2 are not in the text. Anything that changes
// the spacing or the field order has to change this string too.
TEST(ModbusCommandText, NamesTheOperation) {
    ModbusCommand command;
    command.operation = ModbusOperation::WRITE_HOLDING_REGISTERS;
    command.startAddress = 45001;
    command.quantity = 2;
    command.writeRegisterValues = {1, 2};
    std::ostringstream text;
    text << command;
    EXPECT_EQ(text.str(),
              "ModbusCommand { operation: WRITE_HOLDING_REGISTERS, startAddress: 45001, quantity: 2, "
              "writeRegisterValues size: 2, writeCoilStates size: 0 }");
}

// One TCP frame, from the MBAP header on, and what Parse must make of it.
struct HeaderCase {
    const char* name;
    Bytes adu;
    // Empty when the frame must be refused. Otherwise it is the length field as sent, which counts
    // the unit id as well as the PDU.
    std::optional<int> length;  // the accepted length field
    // Null leaves the log unchecked, as in the accepted row.
    const char* logLine;
};

// The header takes 7 bytes: transaction id, protocol id and length of two bytes each, then the
// unit id. The length field less 1 must equal the bytes received less 7. In the first row 6 - 1 =
// 5 and 12 - 7 = 5, so it passes. With a length of 7 the header promises 6 bytes against 5. With a
// length of 0 the subtraction gives -1, and the log line shows it signed, so it must not wrap to a
// large number.
const HeaderCase kHeaderCases[] = {
    {"read of 10", {0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x07, 0x03, 0x00, 0x01, 0x00, 0x0A}, 6, nullptr},
    {"protocol id 1",
     {0x12, 0x34, 0x00, 0x01, 0x00, 0x06, 0x07, 0x03, 0x00, 0x01, 0x00, 0x0A},
     std::nullopt,
     "[ERROR] [modbus/tcp] Unsupported Protocol ID: 0x1 (expected 0x0)"},
    {"length 7 for 5 bytes",
     {0x12, 0x34, 0x00, 0x00, 0x00, 0x07, 0x07, 0x03, 0x00, 0x01, 0x00, 0x0A},
     std::nullopt,
     "[ERROR] [modbus/tcp] PDU length mismatch: MBAP length field indicates 6 bytes, but Modbus notified 5 "
     "bytes"},
    // Cut to 8 bits, 0x0106 would read as 6 and pass.
    {"length 0x0106",
     {0x12, 0x34, 0x00, 0x00, 0x01, 0x06, 0x07, 0x03, 0x00, 0x01, 0x00, 0x0A},
     std::nullopt,
     "[ERROR] [modbus/tcp] PDU length mismatch: MBAP length field indicates 261 bytes, but Modbus notified 5 "
     "bytes"},
    {"length 0",
     {0x12, 0x34, 0x00, 0x00, 0x00, 0x00, 0x07, 0x03},
     std::nullopt,
     "[ERROR] [modbus/tcp] PDU length mismatch: MBAP length field indicates -1 bytes, but Modbus notified 1 "
     "bytes"},
    {"six bytes",
     {0x12, 0x34, 0x00, 0x00, 0x00, 0x06},
     std::nullopt,
     "[ERROR] [modbus/tcp] ADU data too short to contain MBAP header (received 6 bytes, need at least 7)"},
};

// Parses each frame and checks that it was accepted or refused as expected, then the header's
// fields or the log line.
TEST(ModbusMbapHeaderParse, Table) {
    for (const auto& c : kHeaderCases) {
        SCOPED_TRACE(c.name);
        testing::RecordingLoggerManager logs;
        auto logger = logs.manager.createSubLogger("modbus/tcp", 0);
        const auto header = ModbusMbapHeader::Parse(c.adu.data(), static_cast<int>(c.adu.size()), *logger);
        // An ASSERT rather than an EXPECT, because the length is dereferenced below: if a frame
        // were accepted against expectation, *c.length would read an empty optional. It ends the
        // whole test, so later rows aren't run after a failure here.
        ASSERT_EQ(header.has_value(), c.length.has_value()) << logs.sink->all();
        if (header) {
            EXPECT_EQ(header->length, *c.length);
            // The ids are fixed here rather than in the table, so a new accepted row has to carry
            // transaction id 0x1234 and unit id 7.
            EXPECT_EQ(header->transactionId, 0x1234);
            EXPECT_EQ(header->unitId, 7);
        }
        if (c.logLine != nullptr) {
            EXPECT_TRUE(logs.sink->has(c.logLine)) << logs.sink->all();
        }
    }
}

// A Modbus TCP frame holds at most 260 bytes, 7 of header and 253 of PDU, so 261 is the first size
// over the limit.
TEST(ModbusMbapHeaderParse, TooLong) {
    testing::RecordingLoggerManager logs;
    auto logger = logs.manager.createSubLogger("modbus/tcp", 0);
    std::array<std::uint8_t, 261> adu{};
    EXPECT_FALSE(ModbusMbapHeader::Parse(adu.data(), 261, *logger));
    // The refusal alone wouldn't prove the size check, since the zeroed buffer also has a length
    // field of 0, which doesn't match its size. The log line shows that the size was the ground.
    EXPECT_TRUE(logs.sink->has("[ERROR] [modbus/tcp] Received TCP frame with excessive length"));
}

}  // namespace
}  // namespace qim::modbusgate
