/*
 * Builds the bridge's store, migration hook and services in dependency order and brings them up in
 * init(). The backfill source goes to the migration manager before the store is opened, and the
 * services start last. The first failing step is logged and ends init() with false.
 */
#include "bridge/core/BridgeCoreManager.h"

namespace qim::bridge::core {

BridgeCoreManager::BridgeCoreManager(const logger::LoggerManager& loggers, BridgeEventManager& events,
                                     ChirpStackBridgeManager& chirpStack)
    : logger_(loggers.createSubLogger("bridge/core", 0)),
      migration_(std::make_unique<db::BridgeDbMigrationManager>(loggers)),
      db_(std::make_unique<db::BridgeDbManager>(loggers, *migration_)),
      bridge_(std::make_unique<BridgeManager>(loggers, *db_, events, chirpStack)),
      backfill_(std::make_unique<BridgeBacnetBackfillSource>(bridge_->getRegistersService(), chirpStack,
                                                             *logger_)) {}

bool BridgeCoreManager::init() {
    if (!migration_->init(*backfill_)) {
        logger_->error() << "Failed to initialize bridge database migration manager";
        return false;
    }
    if (!db_->init()) {
        logger_->error() << "Failed to initialize bridge database manager";
        return false;
    }
    // Asked once the store is open. Without an answer the list stays empty and init() goes on.
    if (auto waiting = migration_->devicesWaitingForBacnetObjects(*db_)) {
        waitingForBacnetObjects_ = std::move(*waiting);
    }
    if (!bridge_->initServices()) {
        logger_->error() << "Failed to initialize bridge manager";
        return false;
    }
    return true;
}

}  // namespace qim::bridge::core
