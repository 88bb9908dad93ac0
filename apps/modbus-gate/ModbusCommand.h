#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logger/AbsLogger.h"

namespace qim::modbusgate {

// What a decoded request asks for. MODBUS_OPERATION_NBR is carried by refused requests.
enum class ModbusOperation : int {
    READ_DISCRETE_INPUTS = 0,
    READ_INPUT_REGISTERS = 1,
    READ_COILS = 2,
    WRITE_COILS = 3,
    READ_HOLDING_REGISTERS = 4,
    WRITE_HOLDING_REGISTERS = 5,
    MODBUS_OPERATION_NBR = 6,
};

const char* ToString(ModbusOperation operation);

// An inclusive block of Modbus addresses.
using ModbusAddressRange = std::pair<std::uint16_t, std::uint16_t>;

// The blocks where the register store places registers: the maker's sensors' uplink blocks, their
// configuration blocks, the third-party sensors' blocks. Only the last two hold writable registers.
inline constexpr std::array<ModbusAddressRange, 3> kReadRanges = {
    {{1, 12500}, {45001, 57500}, {13001, 25500}}};
inline constexpr std::array<ModbusAddressRange, 2> kWriteRanges = {{{45001, 57500}, {13001, 25500}}};

// Modbus exception codes answered by modbus-gate.
inline constexpr std::uint8_t kIllegalFunction = 1;
inline constexpr std::uint8_t kIllegalDataAddress = 2;
inline constexpr std::uint8_t kIllegalDataValue = 3;

// The protocol's quantity limits.
inline constexpr int kMaxReadCoils = 2000;
inline constexpr int kMaxReadRegisters = 125;
inline constexpr int kMaxWriteCoils = 1968;
inline constexpr int kMaxWriteRegisters = 123;

// True when every address of start .. start + quantity - 1 lies in one block of the table; an empty
// request or one that runs past 65535 lies in none.
template <std::size_t N>
bool isInAddressRanges(std::uint16_t start, std::uint16_t quantity,
                       const std::array<ModbusAddressRange, N>& ranges) {
    if (quantity == 0) {
        return false;
    }
    const std::uint32_t last = static_cast<std::uint32_t>(start) + quantity - 1U;
    if (last > 0xFFFFU) {
        return false;
    }
    for (const auto& [low, high] : ranges) {
        if (low <= start && last <= high) {
            return true;
        }
    }
    return false;
}

// One Modbus request decoded from its PDU (function code and data), before anything is executed. A
// refused request carries the exception code to answer with and nothing to execute.
class ModbusCommand {
public:
    // Decodes and applies the address policy. A refusal is not logged here: it carries the reason, for
    // the transport to log at the rate a flood of refused requests allows; the function code and PDU
    // length go to the traffic logger.
    static ModbusCommand FromPdu(const std::uint8_t* pdu, std::uint8_t pduLength,
                                 const foundation::AbsLogger& logger, const foundation::AbsLogger& traffic);
    // The function's own checks (limits, lengths, values), without the address policy.
    static ModbusCommand decodePdu(std::uint8_t functionCode, const std::uint8_t* pdu, std::uint8_t pduLength,
                                   const foundation::AbsLogger& logger);
    // Write blocks for writes, read blocks for reads, nothing for a refused command.
    static bool isAddressRangeAllowed(const ModbusCommand& command);

    static ModbusCommand Refused(std::uint8_t exceptionCode);

    std::uint8_t exceptionCode = 0;
    std::uint8_t functionCode = 0;
    ModbusOperation operation = ModbusOperation::MODBUS_OPERATION_NBR;
    std::uint16_t startAddress = 0;
    std::uint16_t quantity = 0;
    std::vector<std::uint16_t> writeRegisterValues;
    std::vector<bool> writeCoilStates;
    // Why the request was refused, when a reason is worth telling (empty otherwise).
    std::string refusal;
};

std::ostream& operator<<(std::ostream& out, const ModbusCommand& command);

}  // namespace qim::modbusgate
