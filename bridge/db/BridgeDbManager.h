#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "bridge/db/BridgeDbBacnetRegsService.h"
#include "bridge/db/BridgeDbDevicesService.h"
#include "bridge/db/BridgeDbMigrationManager.h"
#include "bridge/db/BridgeDbModbusRegsService.h"
#include "bridge/db/BridgeDbRegsService.h"
#include "bridge/db/BridgeDbTransaction.h"
#include "foundation/db/SqliteProtectService.h"
#include "foundation/db/TavrinSqliteDbManager.h"
#include "foundation/logger/LoggerManager.h"

namespace qim::bridge::db {

// The register store that panel-server, core-gate, bacnet-gate and modbus-gate share: opens the file
// (data folder "/bridges/core-gate.db"), brings it to the newest schema, switches it to write-ahead
// logging and owns the five services through which the tables are reached.
class BridgeDbManager : public foundation::TavrinSqliteDbManager {
public:
    static constexpr int kBusyTimeoutMs = 10000;

    // Does not touch the file.
    BridgeDbManager(const logger::LoggerManager& loggers, BridgeDbMigrationManager& migration);
    ~BridgeDbManager() override = default;

    // Services, open and migrate, busy timeout, pragmas. False when a step failed (logged there). What
    // the registers of an older version lack (BACnet objects, access modes) is not made here: it needs
    // the network server (BridgeDbMigrationManager::backfillPendingDevices).
    bool init() override;

    // All requests or none, in one IMMEDIATE transaction handed to the body: committed only when the body
    // returns a value, rolled back when it returns none, throws, or the database is not open (logged
    // by the protect service under name).
    template <typename T>
    std::optional<T> protectMultipleRequest(
        const std::function<std::optional<T>(const BridgeDbTransaction&)>& requests,
        const std::string& name) const {
        const BridgeDbTransaction transaction(++transactions_);
        return protect_.protect<T>([&](SQLite::Database&) { return requests(transaction); }, name, true);
    }
    // The same with a body that returns true to commit.
    bool protectMultipleRequest(const std::function<bool(const BridgeDbTransaction&)>& requests,
                                const std::string& name) const;
    // The same, waiting at most busyTimeoutMs for another connection's hold on the file (then false,
    // logged); the connection's own busy timeout holds again afterwards.
    bool protectMultipleRequest(const std::function<bool(const BridgeDbTransaction&)>& requests,
                                const std::string& name, int busyTimeoutMs) const;
    // The device's registers (with their Modbus and BACnet rows), then the device; true also when there
    // was nothing to delete.
    bool removeDeviceAndRegs(const std::string& devEui) const;

    const foundation::SqliteProtectService& protectService() const { return protect_; }
    const BridgeDbDevicesService& devicesService() const { return devices_; }
    const BridgeDbRegsService& regsService() const { return regs_; }
    const BridgeDbModbusRegsService& modbusRegsService() const { return modbusRegs_; }
    const BridgeDbBacnetRegsService& bacnetRegsService() const { return bacnetRegs_; }

private:
    foundation::SqliteProtectService protect_;
    BridgeDbDevicesService devices_;
    BridgeDbRegsService regs_;
    BridgeDbModbusRegsService modbusRegs_;
    BridgeDbBacnetRegsService bacnetRegs_;
    mutable std::atomic<std::uint64_t> transactions_{0};
};

}  // namespace qim::bridge::db
