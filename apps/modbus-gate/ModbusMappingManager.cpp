/*
 * Owns the libmodbus tables and copies the words of a read into the one that belongs to the
 * operation. init() has to succeed first; until then select() finds no table, and the functions
 * built on it log an error and leave. update() and printRange() both get the table's first address
 * and size from select() and turn a Modbus address into an index by subtracting that first
 * address. None of these functions takes the lock behind mutex(), so the caller has to hold it
 * from the update until the reply has been built.
 */
#include "apps/modbus-gate/ModbusMappingManager.h"

#include <modbus.h>

namespace qim::modbusgate {

ModbusMappingManager::ModbusMappingManager(const logger::LoggerManager& loggers)
    : logger_(loggers.createSubLogger("modbus/mapping", 0)) {}

// The pointer is null when init() was not called or failed. Copying is deleted in the class, so no
// second manager can free the same tables.
ModbusMappingManager::~ModbusMappingManager() {
    if (mapping_ != nullptr) {
        modbus_mapping_free(mapping_);
    }
}

bool ModbusMappingManager::init() {
    // A repeated call keeps the existing tables, and with them the pointers already given out by
    // mapping(). After a failure the pointer is still null, so a later call tries again.
    if (mapping_ != nullptr) {
        return true;
    }
    // The arguments are pairs of first address and count, in the order coils, discrete inputs,
    // holding registers, input registers. Three tables cover addresses 1 to 1 + 57500 - 1 = 57500,
    // so address 0 lies outside them. The discrete input table gets 0 entries, for which select()
    // gives no table.
    mapping_ = modbus_mapping_new_start_address(kFirstAddress, kEntries, 0, 0, kFirstAddress, kEntries,
                                                kFirstAddress, kEntries);
    if (mapping_ == nullptr) {
        logger_->error() << "Failed to create modbus mapping";
        return false;
    }
    if (logger_->isLevelEnabled(0)) {
        // The unit text brings the closing bracket, giving for example "1 to 57500 (57500
        // registers)". A table without entries shows an end before its start: "0 to -1 (0 bits)".
        auto line = [](const char* label, int first, int count, const char* unit) {
            return std::string(label) + std::to_string(first) + " to " + std::to_string(first + count - 1) +
                   " (" + std::to_string(count) + unit;
        };
        // A line each, so that every line of the console begins with its level.
        logger_->trace() << "Modbus mapping initialized:";
        logger_->trace() << line("  Coils (address): ", mapping_->start_bits, mapping_->nb_bits, " bits)");
        logger_->trace() << line("  Discrete Inputs (address): ", mapping_->start_input_bits,
                                 mapping_->nb_input_bits, " bits)");
        logger_->trace() << line("  Holding Registers (address): ", mapping_->start_registers,
                                 mapping_->nb_registers, " registers)");
        logger_->trace() << line("  Input Registers (address): ", mapping_->start_input_registers,
                                 mapping_->nb_input_registers, " registers)");
    }
    return true;
}

// The result points into mapping_ and must not be used after the manager is gone. Just one of bits
// and registers is set, which is how the callers tell a bit table from a word table.
std::optional<ModbusMappingManager::Table> ModbusMappingManager::select(ModbusOperation operation) const {
    if (mapping_ == nullptr) {
        return std::nullopt;
    }
    Table table;
    switch (operation) {
        case ModbusOperation::READ_COILS:
        case ModbusOperation::WRITE_COILS:
            table = {mapping_->tab_bits, nullptr, mapping_->start_bits,
                     mapping_->nb_bits,  "coil",  "mapping.tab_bits"};
            break;
        case ModbusOperation::READ_HOLDING_REGISTERS:
        case ModbusOperation::WRITE_HOLDING_REGISTERS:
            table = {nullptr,
                     mapping_->tab_registers,
                     mapping_->start_registers,
                     mapping_->nb_registers,
                     "holding register",
                     "mapping.tab_registers"};
            break;
        case ModbusOperation::READ_INPUT_REGISTERS:
            table = {nullptr,
                     mapping_->tab_input_registers,
                     mapping_->start_input_registers,
                     mapping_->nb_input_registers,
                     "input register",
                     "mapping.tab_input_registers"};
            break;
        case ModbusOperation::READ_DISCRETE_INPUTS:
            table = {mapping_->tab_input_bits, nullptr,          mapping_->start_input_bits,
                     mapping_->nb_input_bits,  "discrete input", "mapping.tab_input_bits"};
            break;
        default:
            return std::nullopt;
    }
    // An empty table is reported like an unknown operation, so callers can rely on at least one
    // entry.
    if (table.entries <= 0) {
        return std::nullopt;
    }
    return table;
}

void ModbusMappingManager::update(ModbusOperation operation, std::uint16_t start,
                                  const std::vector<std::uint16_t>& words) {
    // Per request: the level is read once. A read answered from the register image brings no words:
    // then nothing is copied, and below TRACE nothing is told.
    const bool tracing = logger_->isLevelEnabled(0);
    if (words.empty() && !tracing) {
        return;
    }
    const auto table = select(operation);
    if (!table) {
        logger_->error() << "Invalid operation for mapping update or mapping not initialized";
        return;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Signed arithmetic matters here: with a table starting at 1, address 0 gives index -1,
        // which the check below catches, where an unsigned value would wrap. Address 10 gives
        // index 9 for the first word and 11 for the third.
        const int index = static_cast<int>(start) - table->first + static_cast<int>(i);
        // The address policy keeps reads inside the table; a word beyond it is dropped, not written.
        if (index < 0 || index >= table->entries) {
            continue;
        }
        if (table->bits != nullptr) {
            table->bits[index] = words[i] != 0 ? 1 : 0;
        } else {
            table->registers[index] = words[i];
        }
    }
    if (tracing) {
        logger_->trace() << "Updated " << table->label << " mapping:";
        printRange(operation, start, static_cast<int>(words.size()));
    }
}

void ModbusMappingManager::printRange(ModbusOperation operation, std::uint16_t start, int count) const {
    // Checked here as well because the function is public and can be called without update(). The
    // entries themselves go out as DEBUG lines, but only while TRACE is enabled.
    if (!logger_->isLevelEnabled(0)) {
        return;
    }
    const auto table = select(operation);
    if (!table) {
        logger_->error() << "Invalid operation for mapping print or mapping not initialized";
        return;
    }
    // Compares exclusive ends, in int, so the sum cannot wrap at 16 bits. With a last address of
    // 57500, two entries from 57499 end at 57501 and pass; three end at 57502 and nothing is
    // printed, not even the part inside.
    if (start < table->first || start + count > table->last() + 1) {
        logger_->error() << "Invalid address range for " << table->label << "s: bridge addr " << start
                         << " to " << (start + count - 1) << " (PDU " << start << " to "
                         << (start + count - 1) << ")";
        return;
    }
    for (int address = start; address < start + count; ++address) {
        const int index = address - table->first;
        auto line = logger_->debug();
        line << "  " << table->name << "[" << index << "] bridge addr " << address << " (PDU " << address;
        if (index >= table->entries) {
            line << ")"
                 << ": <out of bounds>";
        } else if (table->bits != nullptr) {
            line << "): " << (table->bits[index] != 0 ? "true" : "false");
        } else {
            line << "): " << table->registers[index];
        }
    }
}

}  // namespace qim::modbusgate
