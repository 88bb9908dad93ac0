#pragma once

#include <memory>
#include <string>
#include <vector>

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
// its services. The BACnet objects and access modes of sensors stored before the store kept them are
// made from their ChirpStack profiles once ChirpStack answers (backfillPendingDevices).
class BridgeCoreManager : public foundation::AbsManager {
public:
    // Builds everything; touches neither the file nor ChirpStack. The references must outlive it.
    BridgeCoreManager(const logger::LoggerManager& loggers, BridgeEventManager& events,
                      ChirpStackBridgeManager& chirpStack);
    ~BridgeCoreManager() override = default;

    // Binds the BACnet backfill to the migration hook, opens and migrates the store, inits the services.
    bool init() override;

    // Makes what the sensors of an older version lack (BACnet objects, access modes) when no other
    // program is at it: true when nothing is left that ChirpStack could give now, false when it is to be
    // tried again (ChirpStack did not answer, or another program holds the work).
    bool backfillPendingDevices() { return migration_->backfillPendingDevices(*db_); }
    // The sensors that waited for their BACnet objects when the store was opened: a program that serves
    // the objects adds theirs once the backfill is done, by whichever program.
    const std::vector<std::string>& devicesWaitingForBacnetObjectsAtOpen() const {
        return waitingForBacnetObjects_;
    }

    const db::BridgeDbManager& getBridgeDbManager() const { return *db_; }
    BridgeManager& getBridgeManager() { return *bridge_; }

private:
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::unique_ptr<db::BridgeDbMigrationManager> migration_;
    std::unique_ptr<db::BridgeDbManager> db_;
    std::unique_ptr<BridgeManager> bridge_;
    std::unique_ptr<BridgeBacnetBackfillSource> backfill_;
    std::vector<std::string> waitingForBacnetObjects_;
};

}  // namespace qim::bridge::core
