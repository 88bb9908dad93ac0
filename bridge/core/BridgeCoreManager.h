#pragma once

#include <memory>

#include "bridge/core/BridgeManager.h"
#include "bridge/core/BridgeRegistersService.h"
#include "bridge/db/BridgeDbManager.h"
#include "bridge/db/BridgeDbMigrationManager.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::core {

class BridgeEventManager;
class ChirpStackBridgeManager;

// The bridge of one program: the register store (with its migration hook) and the bridge manager with
// its services. The BACnet objects of sensors stored before the store kept them are created from their
// ChirpStack profiles when the store is opened.
class BridgeCoreManager : public foundation::AbsManager {
public:
    // Builds everything; touches neither the file nor ChirpStack. The references must outlive it.
    BridgeCoreManager(const logger::LoggerManager& loggers, BridgeEventManager& events,
                      ChirpStackBridgeManager& chirpStack);
    ~BridgeCoreManager() override = default;

    // Binds the BACnet backfill to the migration hook, opens and migrates the store, inits the services.
    bool init() override;

    const db::BridgeDbManager& getBridgeDbManager() const { return *db_; }
    BridgeManager& getBridgeManager() { return *bridge_; }

private:
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::unique_ptr<db::BridgeDbMigrationManager> migration_;
    std::unique_ptr<db::BridgeDbManager> db_;
    std::unique_ptr<BridgeManager> bridge_;
    std::unique_ptr<BridgeBacnetBackfillSource> backfill_;
};

}  // namespace qim::bridge::core
