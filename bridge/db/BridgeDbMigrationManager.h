#pragma once

#include <memory>
#include <optional>

#include "bridge/db/IBacnetBackfillSource.h"
#include "foundation/base/AbsManager.h"
#include "foundation/db/IDbPostMigrationAction.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::db {

class BridgeDbManager;

// The register store's post-migration action and the creation of the BACnet objects of registers that
// predate them, and of the access modes of those that predate access modes. The step that brings each
// lists the devices concerned; theirs are made after the migration run, one device per transaction,
// with the network server asked outside any transaction. A device that cannot be served stays listed
// and is tried again at the next start, so neither one bad profile nor an unreachable network server
// keeps the bridge programs from starting.
class BridgeDbMigrationManager : public foundation::AbsManager, public foundation::IDbPostMigrationAction {
public:
    // The schema version whose step brings the BACnet objects.
    static constexpr int kBacnetObjectsVersion = 2;

    explicit BridgeDbMigrationManager(const logger::LoggerManager& loggers);
    ~BridgeDbMigrationManager() override = default;

    bool init() override { return true; }
    // Binds the source of the BACnet objects; called once before the register store is opened.
    bool init(IBacnetBackfillSource& source);

    // For the BACnet step: false (the step is rolled back) when no source is bound; nothing else runs
    // inside the step's transaction. Every other version: true.
    bool onPostMigration(int version) override;

    // Creates the BACnet objects of every device still waiting for them, then sets the access modes of
    // every device still waiting for those. True when none is left waiting; false when some are (logged;
    // they are tried again at the next start) or a list cannot be read.
    bool backfillPendingDevices(const BridgeDbManager& db);

private:
    bool backfillBacnetObjects(const BridgeDbManager& db);
    bool backfillAccessModes(const BridgeDbManager& db);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    IBacnetBackfillSource* source_ = nullptr;
    // The source did not answer in this pass.
    bool sourceUnavailable_ = false;
};

}  // namespace qim::bridge::db
