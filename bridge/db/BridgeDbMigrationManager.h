#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/db/IBacnetBackfillSource.h"
#include "foundation/base/AbsManager.h"
#include "foundation/db/IDbPostMigrationAction.h"
#include "foundation/logger/LogTally.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::db {

class BridgeDbManager;

// The register store's post-migration action and the creation of the BACnet objects of registers that
// predate them, and of the access modes of those that predate access modes. The step that brings each
// lists the devices concerned; theirs are made once the network server answers (backfillPendingDevices,
// called by the program's step that waits for it), one device per transaction, with the network server
// asked outside any transaction, and by one program at a time: the one that holds the store's backfill
// lock, which ends with its holder. A device whose profile cannot be had stays listed and is tried again
// at the next start, so one bad profile keeps nothing else waiting; an unreachable network server stops
// the pass, to be tried again.
class BridgeDbMigrationManager : public foundation::AbsManager, public foundation::IDbPostMigrationAction {
public:
    // The schema version whose step brings the BACnet objects.
    static constexpr int kBacnetObjectsVersion = 2;
    // How often a network server that stays away is told again (with the count of tries).
    static constexpr std::chrono::minutes kReminderInterval{10};

    explicit BridgeDbMigrationManager(const logger::LoggerManager& loggers,
                                      logger::LogTally::Clock clock = {});
    ~BridgeDbMigrationManager() override = default;

    bool init() override { return true; }
    // Binds the source of the BACnet objects; called once before the register store is opened.
    bool init(IBacnetBackfillSource& source);

    // For the BACnet step: false (the step is rolled back) when no source is bound; nothing else runs
    // inside the step's transaction. Every other version: true.
    bool onPostMigration(int version) override;

    // Creates the BACnet objects of every device still waiting for them, then sets the access modes of
    // every device still waiting for those, when no other program is at it. True when nothing is left
    // that can be done now (every device served, or left for the next start, logged); false when the
    // pass is to be tried again: the source did not answer, a list could not be read, or another program
    // holds the work.
    bool backfillPendingDevices(const BridgeDbManager& db);
    // The devices that wait for their BACnet objects now; none when the list cannot be read (logged).
    std::optional<std::vector<std::string>> devicesWaitingForBacnetObjects(const BridgeDbManager& db) const;

private:
    struct Kind;
    enum class Pass { Done, SourceUnavailable, Failed };
    Pass backfill(const BridgeDbManager& db, Kind& kind);
    Pass backfillBacnetObjects(const BridgeDbManager& db);
    Pass backfillAccessModes(const BridgeDbManager& db);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    IBacnetBackfillSource* source_ = nullptr;
    // Passes that found the source away since its last line.
    logger::LogTally unavailable_;
    // Devices whose answer failed in this run: left for the next start, not asked again in this one.
    std::set<std::string> failed_;
    // The kinds whose pending devices this run has announced.
    std::set<std::string> announced_;
};

}  // namespace qim::bridge::db
