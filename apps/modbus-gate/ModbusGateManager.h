#pragma once

#include <chrono>
#include <memory>

#include "apps/modbus-gate/IModbusRegisterStore.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/LogTally.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::db {
class BridgeDbManager;
}
namespace qim::bridge::core {
class BridgeManager;
class BridgeDownlinkWorker;
}  // namespace qim::bridge::core

namespace qim::modbusgate {

// The register store seen by Modbus: reads the registers at the requested addresses, stores written
// words as register values and sends the written sensors their configuration downlinks.
class ModbusGateManager : public foundation::AbsManager, public IModbusRegisterStore {
public:
    // Writes that change more registers than this are refused as a whole.
    static constexpr int kMaxUpdatedRegisters = 125;

    // All must outlive the manager. With a worker, downlinks are handed to it (and recorded as pending in
    // the write's transaction); without, they are sent before the write returns.
    ModbusGateManager(const logger::LoggerManager& loggers, const bridge::db::BridgeDbManager& db,
                      bridge::core::BridgeManager& bridge,
                      bridge::core::BridgeDownlinkWorker* worker = nullptr);
    ~ModbusGateManager() override = default;

    bool init() override;

    std::optional<std::vector<bridge::model::ModbusRegModel>> readRegistersByAddr(
        const std::vector<std::uint16_t>& addresses) override;
    // All words in one transaction: an address without register or whose field is not a configuration
    // field (read-only), a database error or more than kMaxUpdatedRegisters changed registers store
    // nothing, send nothing and give no result. A refused address is logged at WARN at most once per
    // 10 s, with the count of the refused writes. Then one configuration
    // downlink per written sensor; a sensor that did not get one is logged, the result stays the count.
    std::optional<std::uint8_t> writeRegistersByAddr(
        const std::vector<bridge::db::ModbusAddressRegValuePair>& pairs) override;
    bool tallyWaiting() const override;
    void logOverdueTallies(bool atStop) override;

private:
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const bridge::db::BridgeDbManager& db_;
    bridge::core::BridgeManager& bridge_;
    bridge::core::BridgeDownlinkWorker* worker_;
    logger::LogTally refusals_{std::chrono::seconds(10)};
    logger::LogTally overLimit_{std::chrono::seconds(10)};
};

}  // namespace qim::modbusgate
