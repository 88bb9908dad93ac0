#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "apps/modbus-gate/ModbusCommand.h"
#include "foundation/base/AbsManager.h"
#include "foundation/base/BriefLock.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/SubLoggerHelper.h"

struct _modbus_mapping_t;

namespace qim::modbusgate {

// The reply tables libmodbus answers from: a scratch copy refreshed for the requested addresses just
// before each reply, never an image of the register store. Its lock makes the requests of both
// transports run one at a time (mostly one transport serves: then the lock costs two atomic steps).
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

    foundation::BriefLock& mutex() { return mutex_; }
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
    foundation::BriefLock mutex_;
    _modbus_mapping_t* mapping_ = nullptr;
};

}  // namespace qim::modbusgate
