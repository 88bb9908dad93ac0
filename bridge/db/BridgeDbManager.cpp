/*
 * Opens the bridge database and wires its table services to one connection, so that changes to
 * several tables can succeed or fail together. Startup runs once through init, which must succeed
 * before requests can reach the tables. Grouped work then goes through protectMultipleRequest,
 * which numbers a transaction token and hands it to the caller's body; the body passes that token
 * on to the services' writing methods. Removing a device is built on the same path.
 */
#include "bridge/db/BridgeDbManager.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <mutex>

#include "foundation/base/Constants.h"

namespace qim::bridge::db {

namespace {

std::filesystem::path bridgeDbPath() { return foundation::constants::BridgeDbFolder() + "/core-gate.db"; }

}  // namespace

// Members are built in their declaration order, not in the order of this list: protect_ must stay
// declared before the services that receive it, and regs_ before modbusRegs_, which takes a
// reference to it.
BridgeDbManager::BridgeDbManager(const logger::LoggerManager& loggers, BridgeDbMigrationManager& migration)
    : TavrinSqliteDbManager(bridgeDbPath(), loggers, &migration),
      protect_(*this, *logger_),
      devices_(protect_, *logger_),
      regs_(protect_, *logger_),
      modbusRegs_(protect_, regs_, *logger_),
      bacnetRegs_(protect_, *logger_) {
    // Read by the gateway's own programs only, like the configuration store: private to its user.
    setOwnerOnlyFile(true);
}

bool BridgeDbManager::init() {
    if (!protect_.init()) {
        logger_->error() << "Failed to initialize bridge database protect service";
        return false;
    }
    if (!devices_.init()) {
        logger_->error() << "Failed to initialize bridge database device service";
        return false;
    }
    if (!regs_.init()) {
        logger_->error() << "Failed to initialize bridge database shared registers service";
        return false;
    }
    if (!modbusRegs_.init()) {
        logger_->error() << "Failed to initialize bridge database Modbus registers service";
        return false;
    }
    if (!bacnetRegs_.init()) {
        logger_->error() << "Failed to initialize bridge database BACnet registers service";
        return false;
    }
    if (!openAndMigrate(true, kBusyTimeoutMs)) {
        return false;
    }
    if (!setBusyTimeout(kBusyTimeoutMs)) {
        return false;
    }
    // What registers of an older version lack is made once the network server answers: the program's
    // step that waits for it runs the migration manager's backfill.
    return applyPragmas();
}

bool BridgeDbManager::protectMultipleRequest(const std::function<bool(const BridgeDbTransaction&)>& requests,
                                             const std::string& name) const {
    // The counter is raised before use, so the first token carries 1. Being atomic, it gives
    // concurrent callers different numbers.
    const BridgeDbTransaction transaction(++transactions_);
    return protect_.protectQuery([&](SQLite::Database&) { return requests(transaction); }, name, true);
}

bool BridgeDbManager::protectMultipleRequest(const std::function<bool(const BridgeDbTransaction&)>& requests,
                                             const std::string& name, int busyTimeoutMs) const {
    // The connection lock is held across the three steps, so no other request runs under the short
    // timeout.
    std::lock_guard lock(connectionMutex());
    const auto database = getDatabase();
    // Without a connection there is no timeout to change; the plain overload still runs so that
    // the failure is logged under the request's name.
    if (!database) {
        return protectMultipleRequest(requests, name);
    }
    // Puts back kBusyTimeoutMs on every way out, including an exception from the body. It restores
    // that constant, not the value found before: a call with 200 waits up to 200 ms, then leaves
    // 10000.
    class Restore {
    public:
        explicit Restore(SQLite::Database& database) : db_(database) {}
        Restore(const Restore&) = delete;
        Restore& operator=(const Restore&) = delete;
        Restore(Restore&&) = delete;
        Restore& operator=(Restore&&) = delete;
        ~Restore() {
            try {
                db_.setBusyTimeout(kBusyTimeoutMs);
            } catch (const SQLite::Exception&) {  // NOLINT(bugprone-empty-catch)
                // Only fails on a closed connection, which has no timeout left to restore.
            }
        }

    private:
        SQLite::Database& db_;
    };
    try {
        database->setBusyTimeout(busyTimeoutMs);
    } catch (const SQLite::Exception& e) {
        logger_->error() << "Error occurred: " << e.what() << " upon " << name;
        return false;
    }
    // Created only once the short timeout is set. Being declared last, it is destroyed first,
    // while the lock and the database handle are still held.
    const Restore restore(*database);
    return protectMultipleRequest(requests, name);
}

bool BridgeDbManager::removeDeviceAndRegs(const std::string& devEui) const {
    return protectMultipleRequest(
        [&](const BridgeDbTransaction& tx) {
            // Registers go first, while the device row still exists. If the device removal then
            // fails, returning false rolls the register deletion back too.
            if (!regs_.removeRegs(tx, devEui)) {
                logger_->warn() << "Failed to remove registers for device " << devEui
                                << ", aborting device removal";
                return false;
            }
            if (!devices_.removeDevice(tx, devEui)) {
                logger_->warn() << "Failed to remove device " << devEui << ", aborting device removal";
                return false;
            }
            logger_->trace() << "Device " << devEui
                             << " and its registers removed successfully from database";
            return true;
        },
        "removeDeviceAndRegs");
}

}  // namespace qim::bridge::db
