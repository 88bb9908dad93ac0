#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "apps/modbus-gate/ModbusCommand.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/SubLoggerHelper.h"

struct _modbus_mapping_t;

namespace qim::modbusgate {

// The reply tables libmodbus answers from: a scratch copy refreshed for the requested addresses just
// before each reply, never an image of the register store. Its mutex makes the requests of both
// transports run one at a time.
class ModbusMappingManager : public foundation::AbsManager {
public:
    static constexpr int kFirstAddress = 1;
    static constexpr int kEntries = 57500;

    explicit ModbusMappingManager(const logger::LoggerManager& loggers);
    ~ModbusMappingManager() override;
    ModbusMappingManager(const ModbusMappingManager&) = delete;
    ModbusMappingManager& operator=(const ModbusMappingManager&) = delete;

    // Creates the tables once; false (logged) when libmodbus cannot.
    bool init() override;

    // Copies read words into the operation's table from start on (bit tables take word != 0).
    void update(ModbusOperation operation, std::uint16_t start, const std::vector<std::uint16_t>& words);
    // TRACE only: the entries of the operation's table from start on.
    void printRange(ModbusOperation operation, std::uint16_t start, int count) const;

    std::mutex& mutex() { return mutex_; }
    _modbus_mapping_t* mapping() const { return mapping_; }

private:
    struct Table {
        std::uint8_t* bits = nullptr;
        std::uint16_t* registers = nullptr;
        int first = 0;
        int entries = 0;
        const char* label = "";
        const char* name = "";
        int last() const { return first + entries - 1; }
    };
    std::optional<Table> select(ModbusOperation operation) const;

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::mutex mutex_;
    _modbus_mapping_t* mapping_ = nullptr;
};

}  // namespace qim::modbusgate
