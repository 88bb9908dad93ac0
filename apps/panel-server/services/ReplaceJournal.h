#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/SensorProfileEnums.h"
#include "apps/panel-server/services/SensorsReplaceBackup.h"
#include "foundation/logger/SubLoggerHelper.h"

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

// The undo of a sensors replace import, from its backup (SensorsReplaceBackup): the sensors of its file
// removed, each kept sensor checked against its copy and given back what it misses, and the backup left
// holding only what is still pending. A sensor the replace kept in place is never removed: it is mended
// back to its copy where it is, its session, queue and history untouched. As SQLite rolls back a hot journal
// before anyone reads, the undo runs before any other write of the brand's sensors (the caller holds them
// off), and may run as often as needed: each step finds what an earlier one did. A kept sensor that can never
// be put back (its profile is gone, or ChirpStack or the store refuses its copy for a reason no later try
// changes) is set aside in the file "<backup>.set-aside" with one ERROR line naming it and the reason, so
// that it stops neither the rest of the undo nor any later import.
class ReplaceJournal {
public:
    // What the check of a kept sensor against its copy found.
    enum class KeptOutcome {
        Unchanged,  // whole as it was
        Mended,     // given back what it missed or had changed: keys, session, device fields
        PutBack,    // given back whole, from its copy
        Pending,    // it could not be checked or given back (ERROR or WARN): it stays in the backup
        SetAside,   // it can never be put back (ERROR): it leaves the backup for the set-aside file
    };
    // What undoing a replace did.
    struct Undo {
        std::size_t removed = 0;  // sensors of the file removed
        std::size_t putBack = 0;
        std::size_t mended = 0;
        std::size_t unchanged = 0;
        std::vector<std::string> pendingKept;  // kept sensors not checked whole
        std::vector<std::string> pendingFile;  // sensors of the file not removed
        std::vector<std::string> setAside;     // kept sensors that can never be put back
        bool backupWritten = true;             // false: the backup could not be brought up to date
        bool complete() const { return pendingKept.empty() && pendingFile.empty() && backupWritten; }
    };

    // Stores configuration values of a sensor as the sensor routes do (and sends what the store's rule
    // sends for them); false when they are not stored.
    using ConfigWriter = std::function<bool(const std::string& devEui, const SensorConfig& values)>;

    // Every reference must outlive the journal. writeConfig gives a sensor kept in place its values back.
    ReplaceJournal(std::shared_ptr<logger::SubLoggerHelper> logger, bridge::core::BridgeManager& bridge,
                   bridge::core::ChirpStackBridgeManager& chirpStackBridge,
                   ChirpStackEventLogManager& eventLog, bridge::core::ChirpStackManager& chirpStack,
                   std::string backupPath, ConfigWriter writeConfig);

    const SensorsReplaceBackup& backup() const { return backup_; }
    // The DevEUIs of the sensors set aside so far, in the set-aside file (for the operator).
    std::vector<std::string> setAsideDevEuis() const;
    const std::string& setAsidePath() const { return setAside_.path(); }

    // When a replace left its backup, undoes it whole (undo) and says in one WARN line what was checked
    // and what is still pending. True when nothing is left of it; false when some stays (for the next
    // try), or when the backup cannot be read (it is set aside).
    bool recover();
    // Undoes the replace the backup describes: once its creations had begun, every sensor of its file
    // that it may have made is removed (not those it kept in place); then every kept sensor is checked
    // against its copy; the backup then holds only what is pending, or is removed.
    Undo undo(const SensorsReplaceBackup::Contents& contents);
    // A kept sensor whose deletion, or the creation of its replacement, failed or stopped, perhaps half
    // way (in ChirpStack without its registers in the store or the reverse, or without its keys): whole
    // again as it was, or else Pending (ERROR), never half. With waitForIndex, a sensor whose index is
    // held waits (Pending) rather than take another. One the replace kept in place (keptInPlace) and that
    // is whole where it is gets back its location and configuration values (mendInPlace).
    KeptOutcome restoreKept(const KeptSensor& kept, SensorType::Type type, bool waitForIndex,
                            bool keptInPlace = false);
    // The backup once an import is over: removed, or holding only the kept sensors that are pending and
    // the sensors of the file that could not be removed (with which of them the replace kept in place).
    // False (ERROR) when the file could not be written or removed: it stays as it was, and the undo must
    // run again.
    bool finish(SensorType::Type type, const std::map<std::string, KeptSensor>& kept,
                const std::vector<std::string>& pending, const std::vector<std::string>& fileDevEuis,
                const std::vector<std::string>& keptInPlace);

private:
    KeptOutcome putBack(const KeptSensor& kept, SensorType::Type type, bool waitForIndex);
    // The sensor of the kept DevEUI deleted whole, then put back from its copy.
    KeptOutcome replaceByCopy(const KeptSensor& kept, SensorType::Type type, bool waitForIndex);
    // A kept sensor in ChirpStack and in the register store, compared with its copy: device fields, keys,
    // session and global index. What is missing or different is given back (a sensor of another profile,
    // or moved from its index while that is free, is put back whole); a session it has is its own.
    KeptOutcome mendKept(const KeptSensor& kept, SensorType::Type type, bool waitForIndex);
    // A sensor the replace kept in place, whole where it is: given back what the replace changes of such
    // a sensor (its location, a third-party sensor's JoinEUI, its configuration values) through the
    // calls the replace made, nothing else touched.
    KeptOutcome mendInPlace(const KeptSensor& kept, SensorType::Type type);
    // A sensor of an undone import's file: true once removed, false when it was not there, nothing when
    // it may stay (ERROR).
    std::optional<bool> removeFileSensor(const std::string& devEui);
    // The kept sensors that can never be put back, added to the set-aside file; false when it cannot be
    // written (they then stay pending).
    bool setAside(SensorType::Type type, const std::vector<KeptSensor>& sensors);
    const bridge::db::BridgeDbDevicesService& bridgeDevices() const;

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    bridge::core::BridgeManager& bridge_;
    bridge::core::ChirpStackBridgeManager& chirpStackBridge_;
    ChirpStackEventLogManager& eventLog_;
    bridge::core::ChirpStackManager& chirpStack_;
    SensorsReplaceBackup backup_;
    SensorsReplaceBackup setAside_;
    ConfigWriter writeConfig_;
};

}  // namespace qim::panel
