/*
 * Carries out decoded Modbus commands against the register store or the register image and reports
 * the outcome as an exception code. execute() is the dispatcher: writes end in writeRegisters(),
 * coils by way of writeCoils(), which first turns states into words. Reads go to the image when
 * there is one and the caller passed reply tables, otherwise to readRegisters(). The two read
 * paths deliver differently: the image puts words straight into the tables, while readRegisters()
 * returns them in the response for someone else to copy.
 */
#include "apps/modbus-gate/ModbusManager.h"

#include <sstream>
#include <string>

#include "foundation/util/TimeUtil.h"

namespace qim::modbusgate {

namespace {

// Builds text for the TRACE line in writeRegisters(): words 3 and 7 give "3, 7", and an empty list
// gives an empty text.
std::string JoinWords(const std::vector<std::uint16_t>& words) {
    std::ostringstream out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        out << (i == 0 ? "" : ", ") << words[i];
    }
    return out.str();
}

}  // namespace

// Without an image imageTally_ stays null, which tallyWaiting() tests before it asks the tally
// anything.
ModbusManager::ModbusManager(const logger::LoggerManager& loggers, IModbusRegisterStore& store,
                             IModbusRegisterImage* image)
    : logger_(loggers.createSubLogger("modbus", 0)),
      store_(store),
      image_(image),
      imageTally_(image != nullptr ? image->tally() : nullptr) {}

bool ModbusManager::init() {
    logger_->debug() << "Initializing ModbusManager...";
    return true;
}

ModbusResponse ModbusManager::execute(const ModbusCommand& command, _modbus_mapping_t* mapping,
                                      std::optional<std::uint64_t> receivedAtCheck) {
    // Per request: the level is read once, and no line object is made while TRACE is off.
    const bool tracing = logger_->isLevelEnabled(0);
    if (tracing) {
        logger_->trace() << "Executing Modbus command: " << ToString(command.operation);
    }
    // Both are needed, as fill() writes into the tables it is handed. An image without tables
    // therefore falls back to the store.
    const bool fromImage = image_ != nullptr && mapping != nullptr;
    ModbusResponse response;
    switch (command.operation) {
        case ModbusOperation::WRITE_COILS:
        case ModbusOperation::WRITE_HOLDING_REGISTERS:
            // Done before the write and whatever its outcome: a refused write costs one reload of
            // the blocks. Without it, a following read that skips the store check could be
            // answered with the words from before the write. The marked range comes from
            // command.quantity but the written one from the length of the value list, so the two
            // must agree.
            if (fromImage) {
                image_->invalidate(command.startAddress, command.quantity);
            }
            response = command.operation == ModbusOperation::WRITE_COILS
                           ? writeCoils(command.startAddress, command.writeCoilStates)
                           : writeRegisters(command.startAddress, command.writeRegisterValues);
            break;
        case ModbusOperation::READ_DISCRETE_INPUTS:
        case ModbusOperation::READ_INPUT_REGISTERS:
        case ModbusOperation::READ_COILS:
        case ModbusOperation::READ_HOLDING_REGISTERS:
            // A false from fill() means that the store could not be read. Addresses without a
            // register are no failure there: they read as 0 and the response stays a success.
            if (!fromImage) {
                response = readRegisters(command.startAddress, command.quantity);
            } else if (!image_->fill(*mapping, command.startAddress, command.quantity, receivedAtCheck)) {
                response.exceptionCode = kIllegalDataAddress;
            }
            break;
        default:
            response.exceptionCode = kIllegalFunction;
            break;
    }
    if (tracing) {
        logger_->trace() << "Response: " << (response.exceptionCode == 0 ? "Success" : "Failure");
    }
    return response;
}

ModbusResponse ModbusManager::readRegisters(std::uint16_t start, std::uint16_t quantity) {
    logger_->trace() << "Reading indistinctively " << quantity
                     << " discrete inputs/coils and input/holding register(s) from address " << start;
    ModbusResponse response;
    std::vector<std::uint16_t> addresses;
    addresses.reserve(quantity);
    // The address policy keeps start + quantity - 1 within 16 bits.
    for (std::uint32_t i = 0; i < quantity; ++i) {
        addresses.push_back(static_cast<std::uint16_t>(start + i));
    }
    const auto models = store_.readRegistersByAddr(addresses);
    if (!models) {
        response.exceptionCode = kIllegalDataAddress;
        return response;
    }
    // A different count is logged but does not fail the read; readValues then has one word per
    // model returned, not per address requested.
    if (models->size() != quantity) {
        logger_->warn() << "Mismatch in expected quantity of values for register starting at " << start
                        << ": expected " << quantity << ", got " << models->size();
    }
    response.readValues.reserve(models->size());
    // One instant for the whole reply, so the ages in it agree with each other.
    const auto now = foundation::TimeUtil::Now();
    for (const auto& model : *models) {
        response.readValues.push_back(model.getModbusWord(*logger_, now));
    }
    return response;
}

ModbusResponse ModbusManager::writeRegisters(std::uint16_t start, const std::vector<std::uint16_t>& words) {
    if (logger_->isLevelEnabled(0)) {
        logger_->trace() << "Writing values " << JoinWords(words) << " to register " << start;
    }
    ModbusResponse response;
    std::vector<bridge::db::ModbusAddressRegValuePair> pairs;
    pairs.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Word i belongs to address start + i: three words from 100 go to 100, 101 and 102.
        pairs.push_back({static_cast<std::uint16_t>(start + i), words[i]});
    }
    const auto count = store_.writeRegistersByAddr(pairs);
    // No count and a count of 0 are different answers: the first is a refused write, the second a
    // success in which no register changed.
    if (!count) {
        response.exceptionCode = kIllegalDataAddress;
        return response;
    }
    if (*count != words.size()) {
        // The count has 8 bits and would print as a character without the cast.
        logger_->debug() << static_cast<int>(*count) << " of " << words.size() << " register(s) written from "
                         << start << " changed; the others held the value already";
    }
    return response;
}

// States become the words 1 and 0, so on, off, on from address 10 hands the store 1, 0, 1 for 10
// to 12. Switching on a coil whose register holds 5 asks for a 1 there, although the coil already
// read as on.
ModbusResponse ModbusManager::writeCoils(std::uint16_t start, const std::vector<bool>& states) {
    std::vector<std::uint16_t> words;
    words.reserve(states.size());
    for (const bool on : states) {
        words.push_back(on ? 1 : 0);
    }
    return writeRegisters(start, words);
}

}  // namespace qim::modbusgate
