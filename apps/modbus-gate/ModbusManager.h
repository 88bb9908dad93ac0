#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "apps/modbus-gate/IModbusRegisterImage.h"
#include "apps/modbus-gate/IModbusRegisterStore.h"
#include "apps/modbus-gate/ModbusCommand.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/LogTally.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::modbusgate {

// What executing one command gave: an exception code (0 none) and the words read, one per address.
struct ModbusResponse {
    std::uint8_t exceptionCode = 0;
    std::vector<std::uint16_t> readValues;
};

// Executes decoded commands against the register store. Coils, input and holding registers all address
// the same register rows; a coil is on when its register's word is not 0. With an image, reads are
// answered from the reply tables it keeps; without, from models read for each request.
class ModbusManager : public foundation::AbsManager {
public:
    // The store (and the image, when given) must outlive the manager.
    ModbusManager(const logger::LoggerManager& loggers, IModbusRegisterStore& store,
                  IModbusRegisterImage* image = nullptr);
    ~ModbusManager() override = default;

    bool init() override;

    // With an image and the reply tables, a read fills the tables and gives no words (receivedAtCheck as
    // for IModbusRegisterImage::fill); a write marks its addresses for the image to read again.
    ModbusResponse execute(const ModbusCommand& command, _modbus_mapping_t* mapping = nullptr,
                           std::optional<std::uint64_t> receivedAtCheck = std::nullopt);
    // The image's count of store checks begun (0 without an image).
    std::uint64_t storeChecks() const { return image_ != nullptr ? image_->storeChecks() : 0; }
    // The log tallies of the store and of the image (IModbusRegisterStore::tallyWaiting,
    // IModbusRegisterImage::tally, logOverdueTallies).
    bool tallyWaiting() const {
        return (imageTally_ != nullptr && imageTally_->waiting()) || store_.tallyWaiting();
    }
    void logOverdueTallies(bool atStop) {
        store_.logOverdueTallies(atStop);
        if (image_ != nullptr) {
            image_->logOverdueTallies(atStop);
        }
    }
    // Exception 02 when the store could not be read.
    ModbusResponse readRegisters(std::uint16_t start, std::uint16_t quantity);
    // Exception 02 when nothing was stored. A word equal to the stored value is answered as any other
    // and changes nothing: a BMS that writes its setpoints every cycle does so all the time.
    ModbusResponse writeRegisters(std::uint16_t start, const std::vector<std::uint16_t>& words);
    ModbusResponse writeCoils(std::uint16_t start, const std::vector<bool>& states);

private:
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    IModbusRegisterStore& store_;
    IModbusRegisterImage* image_;
    // The image's tally, looked up once: the serving loop asks whether it waits every round.
    const logger::LogTally* imageTally_;
};

}  // namespace qim::modbusgate
