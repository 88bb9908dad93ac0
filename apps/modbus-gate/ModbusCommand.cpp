/*
 * Turns the bytes of a Modbus PDU into a command ready to execute, or into a refusal that carries
 * an exception code and usually a reason. FromPdu rejects missing input, decodePdu checks lengths,
 * quantities and byte counts for the function code before it copies values, and the address range
 * comes last, so a malformed request is refused for its form even when its address is out of range
 * too. Everything is checked before execution, because libmodbus finds some faults of a write only
 * when it replies, after the store has changed.
 */
#include "apps/modbus-gate/ModbusCommand.h"

#include <sstream>
#include <string>
#include <utility>

#include "foundation/logger/TrafficLogger.h"

namespace qim::modbusgate {

namespace {

// Function code, address and quantity (or value): the shortest request of every served function.
constexpr int kFixedLength = 5;
// The writes of several values add their byte count.
constexpr int kMultipleHeaderLength = 6;

// Callers check the PDU length first: a PDU lies in a buffer of exactly its size.
std::uint16_t Word(const std::uint8_t* pdu, int at) {
    // Modbus sends the high byte first: 0x01 0x2C gives 0x0100 | 0x2C = 300.
    return static_cast<std::uint16_t>((pdu[at] << 8) | pdu[at + 1]);
}

// Unlike Refused(), this sets a reason, which is what makes the transport log and tally the
// refusal.
ModbusCommand Refusal(std::uint8_t exceptionCode, std::string why) {
    ModbusCommand command = ModbusCommand::Refused(exceptionCode);
    command.refusal = std::move(why);
    return command;
}

// The checks shared by the reads: the quantity within 1..limit, then the fixed length of 5; why the
// request is refused, empty when it passes. The length comes first: the quantity lies in bytes 3-4,
// which a short PDU does not have.
std::string CheckReadQuantity(const char* what, const std::uint8_t* pdu, int limit, std::uint8_t pduLength,
                              const char* tooShort) {
    if (pduLength < kFixedLength) {
        return tooShort;
    }
    const int quantity = Word(pdu, 3);
    if (quantity > limit) {
        return "Warning: number of " + std::string(what) + " (" + std::to_string(quantity) +
               ") exceeds modbus protocol limit (" + std::to_string(limit) + ")";
    }
    // A request for nothing has no reply the protocol allows; refusing it here also keeps an empty
    // address list away from the register store.
    if (quantity == 0) {
        return "Warning: number of " + std::string(what) + " (0) is below modbus protocol minimum (1)";
    }
    return {};
}

// Address and quantity are only recorded here; FromPdu tests their range afterwards, so a command
// from this helper is not yet fit to execute.
ModbusCommand Accepted(std::uint8_t functionCode, ModbusOperation operation, std::uint16_t start,
                       std::uint16_t quantity) {
    ModbusCommand command;
    command.functionCode = functionCode;
    command.operation = operation;
    command.startAddress = start;
    command.quantity = quantity;
    return command;
}

}  // namespace

// A value outside the named operations still gives a string, so callers can stream the result
// without a null check.
const char* ToString(ModbusOperation operation) {
    switch (operation) {
        case ModbusOperation::READ_DISCRETE_INPUTS:
            return "READ_DISCRETE_INPUTS";
        case ModbusOperation::READ_INPUT_REGISTERS:
            return "READ_INPUT_REGISTERS";
        case ModbusOperation::READ_COILS:
            return "READ_COILS";
        case ModbusOperation::WRITE_COILS:
            return "WRITE_COILS";
        case ModbusOperation::READ_HOLDING_REGISTERS:
            return "READ_HOLDING_REGISTERS";
        case ModbusOperation::WRITE_HOLDING_REGISTERS:
            return "WRITE_HOLDING_REGISTERS";
        default:
            return "MODBUS_OPERATION_NBR";
    }
}

// Leaves refusal empty, so the transport answers with the exception but writes no refusal line.
ModbusCommand ModbusCommand::Refused(std::uint8_t exceptionCode) {
    ModbusCommand command;
    command.exceptionCode = exceptionCode;
    return command;
}

// The order of the checks matters: the pointer, then the length, and only then pdu[0], which the
// traffic line already reads.
ModbusCommand ModbusCommand::FromPdu(const std::uint8_t* pdu, std::uint8_t pduLength,
                                     const foundation::AbsLogger& logger,
                                     const foundation::AbsLogger& traffic) {
    if (pdu == nullptr) {
        return Refusal(kIllegalDataValue, "PDU data pointer is null");
    }
    if (pduLength == 0) {
        return Refusal(kIllegalDataValue, "PDU data too short (need at least function code)");
    }
    logger::TrafficLogger::Line(
        traffic, 1, {"Request Function Code:", static_cast<int>(pdu[0]), ", PDU Length:", pduLength});
    ModbusCommand command = decodePdu(pdu[0], pdu, pduLength, logger);
    // A refused command may hold no operation or address, so it must not reach the range check,
    // whose answer would replace the real exception code.
    if (command.exceptionCode != 0) {
        return command;
    }
    if (!isAddressRangeAllowed(command)) {
        // The operation, address and values stay filled in. Callers must therefore look at
        // exceptionCode first, not at whether the command holds an operation.
        command.exceptionCode = kIllegalDataAddress;
        command.refusal = "Requested address range is out of bounds. Sending exception.";
        return command;
    }
    command.exceptionCode = 0;
    return command;
}

ModbusCommand ModbusCommand::decodePdu(std::uint8_t functionCode, const std::uint8_t* pdu,
                                       std::uint8_t pduLength, const foundation::AbsLogger& logger) {
    // Every served function has at least the fixed part; the others read nothing but the code.
    const bool hasFixedPart = pduLength >= kFixedLength;
    const std::uint16_t start = hasFixedPart ? Word(pdu, 1) : 0;
    const std::uint16_t quantity = hasFixedPart ? Word(pdu, 3) : 0;
    switch (functionCode) {
        case 0x01:
            if (auto why = CheckReadQuantity("read coils", pdu, kMaxReadCoils, pduLength,
                                             "Read coils request is too short");
                !why.empty()) {
                return Refusal(kIllegalDataValue, std::move(why));
            }
            return Accepted(functionCode, ModbusOperation::READ_COILS, start, quantity);
        // Known to the protocol but not served; refused without a reason and so without a log
        // line.
        case 0x02:
            return Refused(kIllegalFunction);
        case 0x03:
            if (auto why = CheckReadQuantity("read holding registers", pdu, kMaxReadRegisters, pduLength,
                                             "Read holding registers request is too short");
                !why.empty()) {
                return Refusal(kIllegalDataValue, std::move(why));
            }
            return Accepted(functionCode, ModbusOperation::READ_HOLDING_REGISTERS, start, quantity);
        case 0x04:
            if (auto why = CheckReadQuantity("read input registers", pdu, kMaxReadRegisters, pduLength,
                                             "Read input registers request is too short");
                !why.empty()) {
                return Refusal(kIllegalDataValue, std::move(why));
            }
            return Accepted(functionCode, ModbusOperation::READ_INPUT_REGISTERS, start, quantity);
        case 0x05: {
            if (pduLength < kFixedLength) {
                return Refusal(kIllegalDataValue, "Write single coil request is too short");
            }
            // libmodbus answers a single write with bytes behind it with 03 after the value was stored.
            if (pduLength > kFixedLength) {
                return Refusal(kIllegalDataValue, "Write single coil request is too long");
            }
            // libmodbus would answer any other value with 03 after the value had been stored.
            const std::uint16_t value = Word(pdu, 3);
            // The protocol has just these two values for a single coil: 0xFF00 for on and 0x0000
            // for off. A value of 0x0001 is refused, not read as on.
            if (value != 0xFF00 && value != 0x0000) {
                std::ostringstream hex;
                hex << std::hex << std::uppercase << value;
                return Refusal(kIllegalDataValue,
                               "Write single coil value must be 0xFF00 or 0x0000, got 0x" + hex.str());
            }
            // The quantity is a fixed 1, because bytes 3-4 hold the value here. The local quantity
            // would read 0xFF00 as 65280 coils and fail the range check.
            ModbusCommand command = Accepted(functionCode, ModbusOperation::WRITE_COILS, start, 1);
            command.writeCoilStates.push_back(value == 0xFF00);
            return command;
        }
        case 0x06: {
            if (pduLength < kFixedLength) {
                return Refusal(kIllegalDataValue, "Write single register request is too short");
            }
            // Extra bytes are refused before anything is stored, as for a single coil.
            if (pduLength > kFixedLength) {
                return Refusal(kIllegalDataValue, "Write single register request is too long");
            }
            // As with a single coil, bytes 3-4 are the value and not a count, so 1 is passed
            // instead of quantity.
            ModbusCommand command =
                Accepted(functionCode, ModbusOperation::WRITE_HOLDING_REGISTERS, start, 1);
            command.writeRegisterValues.push_back(Word(pdu, 3));
            return command;
        }
        case 0x0F: {
            // Six bytes are needed before pdu[5], the byte count, may be read.
            if (pduLength < kMultipleHeaderLength) {
                return Refusal(kIllegalDataValue, "Write coils request is too short");
            }
            if (quantity > kMaxWriteCoils) {
                return Refusal(kIllegalDataValue, "Warning: number of updated coils (" +
                                                      std::to_string(quantity) +
                                                      ") exceeds modbus protocol limit (" +
                                                      std::to_string(kMaxWriteCoils) + ")");
            }
            if (quantity == 0) {
                return Refusal(kIllegalDataValue,
                               "Warning: number of updated coils (0) is below modbus protocol minimum (1)");
            }
            // Coils are packed eight to a byte, rounded up: 8 coils take (8 + 7) / 8 = 1 byte, 10
            // coils take 17 / 8 = 2.
            const int byteCount = (quantity + 7) / 8;
            // Tested against the bytes really there, not against the count the client states: 10
            // coils need 2 + 6 = 8 bytes. The loop below relies on it to stay inside the PDU.
            if (pduLength < byteCount + kMultipleHeaderLength) {
                return Refusal(kIllegalDataValue, "Write coils request is too short");
            }
            // The stated count must agree exactly with the quantity, so that there is one reading
            // of how many values were sent.
            if (pdu[5] != byteCount) {
                return Refusal(kIllegalDataValue, "Write coils byte count mismatch: expected " +
                                                      std::to_string(byteCount) + ", got " +
                                                      std::to_string(pdu[5]));
            }
            ModbusCommand command = Accepted(functionCode, ModbusOperation::WRITE_COILS, start, quantity);
            command.writeCoilStates.reserve(quantity);
            for (int i = 0; i < quantity; ++i) {
                // The first coil is the lowest bit of the first data byte. Coil i = 9 is bit 1 of
                // pdu[7], as 9 / 8 = 1 and 9 % 8 = 1; a data byte 0x05 sets coils 0 and 2.
                command.writeCoilStates.push_back(((pdu[6 + i / 8] >> (i % 8)) & 1) != 0);
            }
            // The list is built only when it will be written, as a request can carry many coils
            // and this runs for each one.
            if (logger.isLevelEnabled(0)) {
                std::ostringstream states;
                for (std::size_t i = 0; i < command.writeCoilStates.size(); ++i) {
                    states << (i == 0 ? "" : ", ") << (command.writeCoilStates[i] ? 1 : 0);
                }
                logger.trace() << "Write coil states: " << states.str();
            }
            return command;
        }
        case 0x10: {
            if (pduLength < kMultipleHeaderLength) {
                return Refusal(kIllegalDataValue, "Write registers request is too short");
            }
            // Checked before the reserve and the loop, so the limit also bounds the memory and
            // time one request can take.
            if (quantity > kMaxWriteRegisters) {
                return Refusal(kIllegalDataValue, "Warning: number of updated registers (" +
                                                      std::to_string(quantity) +
                                                      ") exceeds modbus protocol limit (" +
                                                      std::to_string(kMaxWriteRegisters) + ")");
            }
            if (quantity == 0) {
                return Refusal(
                    kIllegalDataValue,
                    "Warning: number of updated registers (0) is below modbus protocol minimum (1)");
            }
            // Two bytes per register after the six of the header: 3 registers need 2 * 3 + 6 = 12
            // bytes. This keeps Word() in the loop below inside the PDU.
            if (pduLength < 2 * quantity + kMultipleHeaderLength) {
                return Refusal(kIllegalDataValue, "Write registers request is too short");
            }
            // libmodbus answers a wrong byte count with 03 only after the values were stored.
            if (pdu[5] != 2 * quantity) {
                return Refusal(kIllegalDataValue, "Write registers byte count mismatch: expected " +
                                                      std::to_string(2 * quantity) + ", got " +
                                                      std::to_string(pdu[5]));
            }
            ModbusCommand command =
                Accepted(functionCode, ModbusOperation::WRITE_HOLDING_REGISTERS, start, quantity);
            command.writeRegisterValues.reserve(quantity);
            for (int i = 0; i < quantity; ++i) {
                // Register i starts at byte 6 + 2 * i, so the third one (i = 2) is read from bytes
                // 10 and 11.
                command.writeRegisterValues.push_back(Word(pdu, 6 + 2 * i));
            }
            if (logger.isLevelEnabled(0)) {
                std::ostringstream values;
                for (std::size_t i = 0; i < command.writeRegisterValues.size(); ++i) {
                    values << (i == 0 ? "" : ", ") << command.writeRegisterValues[i];
                }
                logger.trace() << "Write register values: " << values.str();
            }
            return command;
        }
        // These codes differ from the default case only in the text of the reason; the exception
        // code is the same.
        case 0x07:
        case 0x11:
        case 0x16:
        case 0x17:
            return Refusal(kIllegalFunction,
                           "Unsupported Modbus function code: " + std::to_string(functionCode));
        default:
            // The code is printed in decimal, so 0x83 appears as 131. Codes with the top bit set
            // end here as well, and the transport's exception reply gives them their special
            // treatment.
            return Refusal(kIllegalFunction, "Unknown Modbus function code: " + std::to_string(functionCode));
    }
}

// Reads and writes have separate lists of allowed ranges, so an address that can be read is not
// necessarily one that can be written. Coils and registers share the same list within each kind.
bool ModbusCommand::isAddressRangeAllowed(const ModbusCommand& command) {
    switch (command.operation) {
        case ModbusOperation::WRITE_COILS:
        case ModbusOperation::WRITE_HOLDING_REGISTERS:
            return isInAddressRanges(command.startAddress, command.quantity, kWriteRanges);
        case ModbusOperation::READ_DISCRETE_INPUTS:
        case ModbusOperation::READ_INPUT_REGISTERS:
        case ModbusOperation::READ_COILS:
        case ModbusOperation::READ_HOLDING_REGISTERS:
            return isInAddressRanges(command.startAddress, command.quantity, kReadRanges);
        // An operation outside the list is refused instead of let through, so a new one must be
        // added above before any request for it can pass.
        default:
            return false;
    }
}

// Prints the sizes of the value lists and not the values, which keeps the line short; decodePdu
// traces the values of the multiple writes itself.
std::ostream& operator<<(std::ostream& out, const ModbusCommand& command) {
    return out << "ModbusCommand { operation: " << ToString(command.operation)
               << ", startAddress: " << command.startAddress << ", quantity: " << command.quantity
               << ", writeRegisterValues size: " << command.writeRegisterValues.size()
               << ", writeCoilStates size: " << command.writeCoilStates.size() << " }";
}

}  // namespace qim::modbusgate
