#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/panel-server/models/HexType.h"
#include "apps/panel-server/models/SensorImportEntry.h"
#include "apps/panel-server/models/SensorModels.h"
#include "apps/panel-server/models/SensorProfileEnums.h"
#include "apps/panel-server/services/ListedDeviceCache.h"
#include "apps/panel-server/services/PagedListing.h"
#include "apps/panel-server/services/ReplaceJournal.h"
#include "apps/panel-server/services/SensorsProfilesManager.h"
#include "apps/panel-server/services/SensorsReplaceBackup.h"
#include "apps/panel-server/shell/DataRoom.h"
#include "bridge/core/BridgeDownlinkWorker.h"
#include "bridge/core/BridgeStatus.h"
#include "bridge/core/CallOutcome.h"
#include "bridge/model/RegisterFilterKey.h"
#include "foundation/base/AbsManager.h"
#include "foundation/db/SQLiteDbManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/logger/TalliedLogger.h"

namespace qim::bridge::db {
class BridgeDbDevicesService;
}
namespace qim::bridge::core {
class BridgeManager;
class ChirpStackBridgeManager;
class ChirpStackManager;
}  // namespace qim::bridge::core

namespace qim::panel {

class ChirpStackEventLogManager;

using SensorItems = std::vector<std::shared_ptr<const SensorItem>>;
using SensorDataItems = std::vector<std::shared_ptr<const SensorData>>;
// Which registers to attach to sensors: none (the bridge database is not read), every register (an empty
// list), or those matching one of the keys.
using RegisterFilter = std::optional<std::vector<bridge::model::RegisterFilterKey>>;

// The result of a sensor creation.
enum class SensorCreationStatus : int {
    Created = 0,
    Exists = 1,
    InvalidProfile = 2,
    LimitReached = 3,
    CreatedWithoutDownlink = 4,
    Failed = 5,
};

std::ostream& operator<<(std::ostream& out, SensorCreationStatus status);

// What a CSV import did, or why it did nothing at all.
struct SensorsImportResult {
    enum class Outcome {
        Done,     // the entries were tried; created and notImported say how it went
        Busy,     // another import runs: nothing was done
        Refused,  // the file cannot replace the current sensors: nothing was done (a client error)
        Failed,   // ChirpStack or the store failed before any sensor was created
        // ChirpStack went away half way: the import stopped at the first call that found it away; a
        // replace is undone whole in the background, an "add" keeps what it made (created, and
        // refusedLines for the lines it did not make)
        Unavailable,
        // A replace that could make none of the file's sensors: undone whole (message says how far),
        // refusedLines saying why each line was not imported
        Undone,
    };
    Outcome outcome = Outcome::Done;
    int code = 0;                          // Refused: the client error code
    std::string source;                    // Refused: the part of the request at fault
    std::string message;                   // Refused, Failed: what the answer says
    SensorDataItems created;               // the sensors created, in creation order
    std::vector<std::string> notImported;  // the DevEUIs of the file that were not created, in file order
    std::vector<std::string> lost;         // the sensors a replace deleted and could not put back
    // Done, Undone and an "add" Unavailable: the file's lines whose sensor was not imported, and why (in
    // creation order).
    struct RefusedLine {
        std::size_t line = 0;
        std::string devEui;
        std::string reason;
    };
    std::vector<RefusedLine> refusedLines;
    bool failedHere = false;  // one of them failed on the gateway's side, not for the file
};

// panel-server's single entry point for sensors: the devices of the system's ChirpStack application with
// their rows and registers in the bridge database. Every call lists or reads ChirpStack and reads the
// bridge database anew; pages reuse a device's last Get answer while ChirpStack lists the device as
// unchanged. Every change touching both goes through the bridge core. Calls come
// from several HTTP worker threads at once; only bulk imports are serialised.
class SensorsManager : public foundation::AbsManager {
public:
    // The application's sensor limit, both brands together.
    static constexpr std::uint16_t kMaxSensors = 500;
    // What a sensor takes in the register store, when the store holds none to measure it by.
    static constexpr std::uint64_t kStoreBytesPerSensor = 16 * 1024;
    // The room a replace leaves free on the data partition beyond its estimate.
    static constexpr std::uint64_t kRoomMargin = 1024 * 1024;

    // Every reference must outlive the manager. The sensors a replace import deletes are kept in the
    // backup file at SensorsReplaceBackup::DefaultPath until the import is over.
    SensorsManager(const foundation::AbsLogger& rootLogger, bridge::core::BridgeManager& bridge,
                   bridge::core::ChirpStackBridgeManager& chirpStackBridge,
                   ChirpStackEventLogManager& eventLog, bridge::core::ChirpStackManager& chirpStack,
                   SensorsProfilesManager& profiles);
    ~SensorsManager() override;

    // Always true: the sensors that a replace import interrupted by a crash or a power cut had deleted
    // are given back once ChirpStack answers (putBackUnfinishedReplace, on ChirpStackAvailability's
    // thread), before the sensor routes are served.
    bool init() override;
    // Told when an import leaves its undo pending (a full partition, ChirpStack gone away half way): the
    // listener has putBackUnfinishedReplace run again until it succeeds.
    void setRecoveryListener(std::function<void()> listener) { recoveryListener_ = std::move(listener); }

    // A single sensor's creation, update or deletion goes ahead holding this; nothing while a replace
    // import or its undo runs, whose deletions and creations must not interleave with it (the caller
    // answers 409). A replace waits for the writes that hold it.
    std::optional<std::shared_lock<std::shared_mutex>> singleWrite();

    // Every sensor of the application, read in pages of 100; with profiles, only those whose profile is
    // one of them. Nothing when a page cannot be listed, or, when strict, when one device or its
    // registers cannot be read.
    std::optional<SensorItems> getAllSensors(const std::optional<SensorProfileItems>& profiles,
                                             const RegisterFilter& filter, bool strict);
    // One page of the application's devices in ChirpStack's order, with how many ChirpStack listed:
    // devices that cannot be read are left out (logged) unless strict, which fails the page.
    std::optional<ListedPage<SensorItem>> getSensorsPage(std::uint32_t offset, std::uint32_t limit,
                                                         const RegisterFilter& filter, bool strict);
    // The sensor with its AppKey and every register; NotFound also when its keys are missing.
    std::pair<std::shared_ptr<const SensorData>, LookupStatus> getSensor(const DevEuiType& devEui);
    // The sensors with their AppKeys (read concurrently); a sensor without usable keys is left out, or
    // fails a strict call once every sensor was tried.
    std::optional<SensorDataItems> getSensorsData(const SensorItems& sensors, bool strict);
    // The brand of the sensor's profile.
    std::pair<std::optional<SensorType::Type>, LookupStatus> getSensorProfileType(const DevEuiType& devEui);

    // Device, keys, bridge rows and first configuration downlink; the sensor's config holds the initial
    // values of its configuration registers. globalIndex is used only when useGlobalIndex is set. The
    // sensor is read back on Created and CreatedWithoutDownlink: null when it cannot be (it exists all
    // the same).
    std::pair<std::shared_ptr<const SensorData>, SensorCreationStatus> createSensor(const SensorData& sensor,
                                                                                    std::int32_t globalIndex,
                                                                                    bool useGlobalIndex);
    // The device and keys in ChirpStack, then the config values; the sensor read back, null on failure.
    std::shared_ptr<const SensorData> updateSensor(const SensorData& sensor);
    // Success, NotFound when ChirpStack does not know the device, Internal when its bridge rows stay. A
    // deletion the bridge left half way (finishedLater set) is finished in the background, with the
    // interrupted changes, once ChirpStack and the store allow it.
    bridge::core::BridgeStatus deleteSensor(const DevEuiType& devEui, bool* finishedLater = nullptr);

    // Attaches the sensor's registers that the filter selects (always succeeds without a filter).
    bool getSensorConfig(SensorItem& sensor, const RegisterFilter& filter);
    // Stores the values of the sensor's config registers; those that changed go to the sensor in a
    // configuration downlink, or wait for ChirpStack in the store (downlinksPending).
    bool updateSensorConfig(const SensorItem& sensor);
    // updateSensorConfig of the values for the sensor of that DevEUI (an undo giving a kept sensor its
    // values back).
    bool writeConfigValues(const std::string& devEui, const SensorConfig& values);
    // Of the sensors named (all when none is), those whose configuration downlink waits in the register
    // store until ChirpStack takes it, whichever program recorded it; nothing when the store cannot be read.
    std::optional<std::vector<bridge::core::BridgeDownlinkWorker::Pending>> pendingDownlinks(
        const std::vector<std::string>& devEuis) const;
    // The same as a set of DevEUIs; all of those named when the store cannot be read (not known sent).
    std::set<std::string> downlinksPending(const std::vector<std::string>& devEuis) const;
    // Attaches their registers to several sensors in one database read; a failed read fails only a strict
    // call (the sensors keep an empty config otherwise).
    bool fillSensorsConfig(const std::vector<std::shared_ptr<SensorItem>>& sensors,
                           const std::vector<std::string>& devEuis, const RegisterFilter& filter,
                           bool strict);

    // ---- Bulk import of the sensors of one brand (SensorsBulkImport.cpp) ----

    // The room a replace may take on the data partition: its backup written twice (the file and the
    // temporary one that replaces it), the write-ahead log's growth until it is written back, and the
    // store's rows of the sensors the file adds (measured on the storedSensors the store holds), with a
    // quarter and kRoomMargin more for what no estimate sees.
    static std::uint64_t ReplaceRoomNeed(const foundation::SQLiteDbManager::SpaceUse& use,
                                         std::size_t storedSensors, std::size_t backupBytes,
                                         std::size_t replaced, std::size_t entries);

    // Every sensor whose profile is of that brand; nothing when the profiles or a sensor cannot be read.
    std::optional<SensorItems> getAllSensorsOfType(SensorType::Type type, const RegisterFilter& filter,
                                                   bool strict);
    // Deletes the brand's sensors in order, stopping at the first that cannot be deleted (those deleted
    // before it stay deleted).
    bool deleteAllSensorsOfType(SensorType::Type type);
    // The entries in creation order: with honourIndexes, those whose requested index is in the brand's
    // range and not requested by an earlier entry first; the others after them, without index.
    static std::vector<SensorImportEntry> orderImportEntries(const std::vector<SensorImportEntry>& entries,
                                                             SensorType::Type type, bool honourIndexes,
                                                             const foundation::AbsLogger& logger);
    // Creates the entries' sensors, one import at a time (Busy while another runs), after giving back the
    // sensors of an interrupted replace that are still in its backup. In mode Replace it first checks
    // that the file can replace the brand's sensors (ChirpStack answers, the sensor limit holds with the
    // other sensors of the application, no DevEUI of the file is the other brand's), keeps every sensor
    // of the brand as it is (with its queued downlinks), in memory and in the backup file, once it has
    // checked that the data partition has room for what the replace writes; deletes them but those the
    // file changes in place (KeptInPlace), creates the file's other sensors, and puts back as it was each
    // kept sensor whose DevEUI the file has but that was not created. When a deletion fails, it puts back
    // every sensor deleted so far and makes the one whose deletion failed whole or wholly gone, never half;
    // lost names each sensor that could not be put back yet (those stay in the backup, whose undo the
    // recovery listener has run again, the others leave it with the import's end). A replace holds off the
    // single-sensor writes (singleWrite) from its first deletion to its end. A creation that the register
    // store refuses for a full data partition (SQLITE_FULL) ends a replace: it is undone whole
    // (ReplaceJournal::undo) and the failure names the room; in mode Add it stops there, the
    // sensors created staying. A deletion or creation that finds ChirpStack away (ChirpStackLoss) stops
    // the import the same way (Unavailable), a replace's undo left to the background. A replace that
    // made none of the sensors it had to make, every creation refused for whatever reason (or that
    // imported no line at all), is undone whole (Undone): it would only have deleted. Once the sensor
    // limit is met, each line left is refused for the limit, or as existing when its DevEUI is listed.
    SensorsImportResult importSensors(const std::vector<SensorImportEntry>& entries, SensorType::Type type,
                                      SensorsCsvImportMode::Enum mode);
    // When a replace import left its backup (it was stopped before its end), undoes it whole
    // (ReplaceJournal::recover): removes the sensors of its file that it had made or may have made, checks
    // each sensor of the backup against its copy and gives it back what it misses (one INFO line each), and
    // says in one WARN line what was checked and what is still pending; what is pending stays in the
    // backup for the next try. False when some stays, or when the backup cannot be read (it is set aside).
    // Waits for an import that runs. First mends the single creations and deletions that a crash or a
    // power cut cut in half (finishInterruptedChanges).
    bool putBackUnfinishedReplace();
    // The bridge's mending of single creations and deletions cut in half; those of the sensors of a
    // replace's backup are left to its undo. True once none is left.
    bool finishInterruptedChanges();
    // For the operator once the sensors are served: the sensors an undone replace could never put back
    // and set aside (their copies kept in the set-aside file); empty when none.
    std::string setAsideNote() const;
    // finishInterruptedChanges while the program runs, between the sensor writes: false, for a later
    // try, when an import or a single write is under way or a change is left.
    bool mendInterruptedChanges();
    // The DevEUIs of the sensors of the profile that a replace's backup holds (to be given back by its
    // undo): they use the profile as the sensors ChirpStack lists do. None when there is no backup (or it
    // cannot be read: its undo sets it aside).
    std::vector<std::string> keptSensorsOfProfile(const std::string& profileId) const;

private:
    // The brand's sensors as they are: device, keys, session, queued downlinks, global index and every
    // register with its value; nothing when one of them cannot be read. A sensor ChirpStack lists
    // without keys is broken: nothing of it is kept, and the replace removes it.
    struct KeptSensors {
        std::vector<KeptSensor> sensors;
        std::vector<std::string> broken;  // DevEUIs
    };
    std::optional<KeptSensors> keepSensorsOfType(SensorType::Type type);
    // The refusal of a Replace by the file's entries, before anything is deleted; nothing when it may go on.
    std::optional<SensorsImportResult> checkReplace(const std::vector<SensorImportEntry>& entries,
                                                    SensorType::Type type, std::size_t replaced);
    // The refusal of a Replace whose backup of backupBytes and whose changes to the register store may
    // not fit on the data partition (ReplaceRoomNeed, beside the room the partition's account holds for
    // other writers); nothing when they fit, grant then holding their room.
    std::optional<SensorsImportResult> checkRoom(std::size_t backupBytes, std::size_t replaced,
                                                 std::size_t entries,
                                                 std::shared_ptr<DataRoom::Grant>& grant);
    // A replace stopped before its creations: every kept sensor made whole as it was, in this request;
    // the failure with the sensors that could not be yet (they stay in the backup, and the undo is tried
    // again in the background).
    SensorsImportResult undoDeletions(SensorType::Type type, const std::vector<std::string>& devEuis,
                                      const std::map<std::string, KeptSensor>& kept);
    // Deletes the sensors in order, stopping at the first that cannot be deleted; how many were deleted.
    std::size_t deleteSensorsInOrder(const std::vector<std::string>& devEuis);
    // The DevEUIs of the kept sensors that a replace changes in place rather than deleting them: the
    // first line of the DevEUI names the same profile and AppKey and asks no other global index. Such a
    // sensor keeps what its line does not change: its session, queued downlinks, register values, index,
    // radio statistics and what ChirpStack knows of it (its last uplink, its JoinEUI). The other lines
    // that ask for one of their indexes get the first free one (WARN).
    static std::set<std::string> KeptInPlace(std::vector<SensorImportEntry>& entries,
                                             const std::map<std::string, KeptSensor>& kept,
                                             const foundation::AbsLogger& logger);
    // A kept sensor changed as its line says (its location, its configuration values, a third-party
    // sensor's AppEUI); the sensor read back (the line's when it cannot be read), null when ChirpStack or
    // the register store refused a change.
    std::shared_ptr<const SensorData> updateInPlace(const SensorData& line, const KeptSensor& kept,
                                                    SensorType::Type type);
    // A replace whose creation of devEui failed for a full data partition: undone whole, with the failure
    // naming the room; what cannot be undone yet is tried again in the background.
    SensorsImportResult undoFullReplace(const SensorsReplaceBackup::Contents& backup,
                                        const std::string& devEui);
    // A replace that made none of its file's sensors (made says why each line was not): undone whole,
    // what cannot be undone yet tried again in the background.
    SensorsImportResult undoFruitlessReplace(const SensorsReplaceBackup::Contents& backup,
                                             SensorsImportResult made);
    // The end of an undone replace: result (its message ending "the replace is undone and ") says what is
    // back, and what is not yet is tried again when said and in the background.
    SensorsImportResult endUndoneReplace(const ReplaceJournal::Undo& undo, SensorsImportResult result,
                                         std::string_view when);
    // The DevEUIs of the application's devices as ChirpStack lists them (no device read); nothing when a
    // page cannot be listed.
    std::optional<std::set<std::string>> listedDevEuis() const;
    // The deletions of deleteSensor left half way, finished (deleted again when a device or rows are
    // left) but for those of the DevEUIs in replaced (a replace's backup names them); true once none is
    // left.
    bool finishDeletions(const std::set<std::string>& replaced);
    // An "add" whose creation of devEui failed for a full data partition: it stops there, the sensors
    // created stay, and the failure names the room and the sensors of the file not imported.
    SensorsImportResult stopForFullPartition(const std::vector<SensorImportEntry>& entries,
                                             const std::set<std::string>& createdEuis,
                                             const std::string& devEui);
    // A replace that lost ChirpStack at devEui (loss) stops there: its backup, on the disk as it is, is
    // undone whole in the background once ChirpStack answers again; nothing more is asked of ChirpStack
    // here, so that the answer comes at once.
    SensorsImportResult stopReplaceForLostChirpStack(const bridge::core::CallOutcome& loss,
                                                     const std::string& devEui);
    // An "add" that lost ChirpStack at devEui stops there: the sensors created stay, and the answer names
    // them and those of the file not imported.
    SensorsImportResult stopAddForLostChirpStack(const bridge::core::CallOutcome& loss,
                                                 const std::vector<SensorImportEntry>& entries,
                                                 const SensorsImportResult& made, const std::string& devEui);
    // The bytes the data partition has free for the program; nothing when they cannot be read.
    std::optional<std::uint64_t> freeRoom() const;
    // Has the pending undo of a replace run again in the background (the recovery listener).
    void undoLater();
    const bridge::db::BridgeDbDevicesService& bridgeDevices() const;

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    bridge::core::BridgeManager& bridge_;
    bridge::core::ChirpStackBridgeManager& chirpStackBridge_;
    ChirpStackEventLogManager& eventLog_;
    bridge::core::ChirpStackManager& chirpStack_;
    SensorsProfilesManager& profiles_;
    ListedDeviceCache listedDevices_;  // the pages' Get answers, read again when a device changes
    ReplaceJournal journal_;           // the undo of a replace, from its backup
    std::mutex importMutex_;           // held for the whole of one importSensors call
    // Held exclusively by a replace and an undo, shared by each single-sensor write: one order of writes.
    std::shared_mutex writeOrder_;
    std::function<void()> recoveryListener_;
    // The DevEUIs whose deletion deleteSensor left half way, to be finished (finishDeletions).
    std::mutex deletionsMutex_;
    std::set<std::string> deletionsToFinish_;
    // Lookups of sensors that do not exist: a client's ids, one line of a kind per 10 s.
    logger::TalliedLogger mistakes_{*logger_};
};

}  // namespace qim::panel
