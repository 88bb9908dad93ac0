// The bulk operations of SensorsManager: the sensors of one brand, their deletion, and the creation of
// the sensors of an imported CSV file.
#include <google/protobuf/util/message_differencer.h>
#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "api/device.pb.h"
#include "apps/panel-server/services/ChirpStackEventLogManager.h"
#include "apps/panel-server/services/SensorsManager.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "apps/panel-server/shell/TmpFileManager.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackLoss.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/DeviceApi.h"
#include "bridge/db/BridgeDbDevicesService.h"
#include "bridge/db/BridgeDbManager.h"
#include "bridge/model/DevEui.h"
#include "bridge/model/DeviceIndex.h"
#include "bridge/model/DeviceType.h"
#include "foundation/db/SqliteProtectService.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

using bridge::core::BridgeStatus;
using foundation::StringUtil;

// A sensor's type is found through its profile: the profiles of the type are read first and
// getAllSensors keeps to them. An empty optional means that the profiles or the sensors could not
// be read, which callers must tell apart from an empty list, a type without sensors. `strict` is
// handed on unchanged; every caller in this file that deletes, keeps or compares sensors asks for
// it.
std::optional<SensorItems> SensorsManager::getAllSensorsOfType(SensorType::Type type,
                                                               const RegisterFilter& filter, bool strict) {
    auto profiles = profiles_.getAllSensorsProfiles(type, true);
    if (!profiles) {
        logger_->warn("Unable to get sensor profiles for sensor type filtering.");
        return std::nullopt;
    }
    return getAllSensors(profiles, filter, strict);
}

// The list is read whole before the first deletion, so a failed read deletes nothing. True means
// that each listed sensor is gone, and a type without sensors gives true as well (0 == 0). After
// false some sensors may already be deleted, since nothing is put back here.
bool SensorsManager::deleteAllSensorsOfType(SensorType::Type type) {
    const auto sensors = getAllSensorsOfType(type, std::nullopt, true);
    if (!sensors) {
        logger_->error("Failed to list the sensors to delete, none is deleted.");
        return false;
    }
    std::vector<std::string> devEuis;
    for (const auto& sensor : *sensors) {
        devEuis.push_back(sensor->getDevEui().getData());
    }
    return deleteSensorsInOrder(devEuis) == devEuis.size();
}

// Deletes one by one and stops at the first failure. The result is both the number deleted and the
// index of the sensor that failed: with five DevEUIs and a failure on the third it returns 2, and
// devEuis[2] is the one still there. Only a result equal to devEuis.size() is a full success, and
// importSensors uses the index to name the sensor where a replace stopped.
std::size_t SensorsManager::deleteSensorsInOrder(const std::vector<std::string>& devEuis) {
    for (std::size_t i = 0; i < devEuis.size(); ++i) {
        const BridgeStatus status = bridge_.deleteDevice(devEuis[i]);
        if (status != BridgeStatus::Success) {
            logger_->error() << "Failed to delete sensor " << devEuis[i] << ", bridge status: " << status
                             << ", the next sensors are not deleted.";
            return i;
        }
        // Told only after the bridge has confirmed the deletion, so a sensor whose deletion failed
        // keeps its place in the event log.
        eventLog_.onSensorRemoved(devEuis[i]);
    }
    logger_->info() << "Deleted the " << devEuis.size() << " sensors of the type.";
    return devEuis.size();
}

// Gathers what is needed to make each sensor of the type again: device, keys, session, waiting
// downlinks, global index, registers and statistics. It is all or nothing: one value that cannot
// be read gives up the whole result, because a replace would otherwise delete a sensor that it
// could not give back. The one exception is a sensor confirmed to have no keys, which goes to
// `broken`. Nothing is changed here.
std::optional<SensorsManager::KeptSensors> SensorsManager::keepSensorsOfType(SensorType::Type type) {
    // The registers kept further down come from this listing through getConfig, hence a filter
    // that holds a value, where the deletion, which needs the DevEUIs alone, passes none.
    const auto sensors = getAllSensorsOfType(type, RegisterFilter(std::in_place), true);
    if (!sensors) {
        return std::nullopt;
    }
    // Read once for all sensors and looked up by DevEUI in the loop, rather than asked for sensor
    // by sensor.
    const auto indexes = bridge::db::getAllGlobalDeviceIndexes(bridgeDevices());
    if (!indexes) {
        logger_->error("The global indexes of the sensors cannot be read.");
        return std::nullopt;
    }
    std::vector<std::string> devEuis;
    devEuis.reserve(sensors->size());
    for (const auto& sensor : *sensors) {
        devEuis.push_back(sensor->getDevEui().getData());
    }
    const bridge::core::DeviceApi& api = chirpStack_.getDeviceApi();
    // Both answers are matched by position: devices[i], keys[i], devEuis[i] and (*sensors)[i] must
    // be the same sensor, so no list may be filtered or sorted on its own before the loop.
    const auto devices = api.getEachDevice(devEuis);
    const auto keys = api.getEachDeviceKeys(devEuis);
    KeptSensors kept;
    kept.sensors.reserve(sensors->size());
    for (std::size_t i = 0; i < devEuis.size(); ++i) {
        const std::string& devEui = devEuis[i];
        // The device was read but its keys were not. The grouped answer does not say why, so the
        // keys are asked for once more, alone, to get the status code.
        if (devices[i].first && (!keys[i] || !keys[i]->has_device_keys())) {
            // Listed without keys (a creation or a deletion stopped half way): it cannot join, and there
            // is nothing to keep of it. Only ChirpStack's word that it has none counts.
            const auto [lookedUp, code] = api.lookUpDeviceKeys(devEui);
            // A timeout or a lost connection must not pass for "no keys", as the replace deletes
            // the broken sensors without a copy. Any other code falls through to the check below,
            // which gives up the whole result; so does a second lookup that succeeds, since
            // keys[i] is still the first answer.
            if (!lookedUp && code == grpc::StatusCode::NOT_FOUND) {
                logger_->warn() << "Sensor " << devEui
                                << " has no keys: it is not kept, the replace removes it.";
                kept.broken.push_back(devEui);
                continue;
            }
        }
        if (!devices[i].first || !keys[i] || !keys[i]->has_device_keys()) {
            logger_->error() << "Sensor " << devEui << " or its keys cannot be read, it cannot be kept.";
            return std::nullopt;
        }
        // Its session, so that a sensor given back is heard again without a new join.
        const auto activation = api.getDeviceActivation(devEui);
        // No answer and an answer without an activation are different cases: the first stops
        // everything, the second is a sensor without a session and is kept with `activation`
        // unset.
        if (!activation) {
            logger_->error() << "The activation of sensor " << devEui
                             << " cannot be read, it cannot be kept.";
            return std::nullopt;
        }
        // The downlinks waiting for it, so that a sensor given back still gets them.
        const auto queue = api.getDeviceQueueItems(devEui);
        if (!queue) {
            logger_->error() << "The downlink queue of sensor " << devEui
                             << " cannot be read, it cannot be kept.";
            return std::nullopt;
        }
        KeptSensor sensor;
        sensor.queue.assign(queue->result().begin(), queue->result().end());
        sensor.device = devices[i].first->device();
        sensor.keys = keys[i]->device_keys();
        if (activation->has_device_activation()) {
            sensor.activation = activation->device_activation();
        }
        // A sensor without a global index is not an error: the field stays unset, and KeptInPlace
        // then treats an index asked for by the file as a change.
        if (const auto index = indexes->find(devEui); index != indexes->end()) {
            sensor.globalIndex = index->second;
        }
        sensor.registers = (*sensors)[i]->getConfig();
        const auto stats = bridgeDevices().getDeviceStats(devEui);
        if (!stats) {
            logger_->error() << "The statistics of sensor " << devEui
                             << " cannot be read, it cannot be kept.";
            return std::nullopt;
        }
        sensor.stats = *stats;
        kept.sensors.push_back(std::move(sensor));
    }
    return kept;
}

// Decides from the current state and the file alone whether a replace may begin; it changes
// nothing. An empty optional means go on. Otherwise the result is the answer to send: Failed when
// something could not be read, Refused with a code and a source when the file itself is the
// reason. It has to run before the backup and the first deletion, since its messages promise that
// the current sensors are kept.
std::optional<SensorsImportResult> SensorsManager::checkReplace(const std::vector<SensorImportEntry>& entries,
                                                                SensorType::Type type, std::size_t replaced) {
    SensorsImportResult refusal;
    refusal.outcome = SensorsImportResult::Outcome::Refused;
    const auto count = chirpStack_.getDeviceApi().getDevicesCount();
    if (!count) {
        logger_->error("Could not retrieve sensor count, the sensors are not replaced.");
        refusal.outcome = SensorsImportResult::Outcome::Failed;
        refusal.message = "ChirpStack does not answer: the current sensors are kept, none is imported";
        return refusal;
    }
    // The replace touches one type only, so a DevEUI of the other type would still exist when its
    // line is created. Looking at the other type beforehand turns that late failure into a refusal
    // of the whole file.
    const SensorType::Type otherType =
        type == SensorType::Type::Tavrin ? SensorType::Type::ThirdParty : SensorType::Type::Tavrin;
    const auto others = getAllSensorsOfType(otherType, std::nullopt, true);
    if (!others) {
        logger_->error("The sensors of the other brand cannot be read, the sensors are not replaced.");
        refusal.outcome = SensorsImportResult::Outcome::Failed;
        refusal.message = "Failed to read the sensors of the other brand: the current sensors are kept";
        return refusal;
    }
    std::set<std::string> otherEuis;
    for (const auto& sensor : *others) {
        otherEuis.insert(sensor->getDevEui().getData());
    }
    // Collects every clash rather than the first, so that one answer lists them all. The separator
    // goes before each DevEUI but the first, and a string left empty means no clash.
    std::string taken;
    for (const auto& entry : entries) {
        const std::string& devEui = entry.sensor->getDevEui().getData();
        if (otherEuis.count(devEui) != 0) {
            taken += (taken.empty() ? "" : ", ") + devEui;
        }
    }
    if (!taken.empty()) {
        logger_->warn() << "The file names sensors of the other brand, the sensors are not replaced: "
                        << taken;
        refusal.code = 3;
        refusal.source = "CSV content";
        refusal.message = "These DevEUIs belong to sensors of the other brand: " + taken +
                          ". The current sensors are kept.";
        return refusal;
    }
    // Every device of the application that is not replaced stays and counts.
    const std::size_t staying = *count > replaced ? *count - replaced : 0;
    // The subtraction above is floored at zero because the count and the list are read at
    // different moments and an unsigned difference would wrap. With 120 devices, 100 of them
    // replaced and a file of 90 lines, 20 stay and the total compared with the limit is 110. Each
    // line counts, a DevEUI named twice too.
    if (staying + entries.size() > kMaxSensors) {
        logger_->warn() << "The file's " << entries.size() << " sensors and the " << staying
                        << " other sensors exceed the sensor limit, the sensors are not replaced.";
        refusal.code = 6;
        refusal.source = "max_limit_sensors";
        refusal.message = "The file's sensors and the other sensors of the application exceed the limit of " +
                          std::to_string(kMaxSensors) + " sensors. The current sensors are kept.";
        return refusal;
    }
    return std::nullopt;
}

bool SensorsManager::init() { return true; }

// The permission for one single-sensor write. The lock is shared, so such writes do not block each
// other, while a replace takes the same mutex exclusively. It never waits: with a replace under
// way the caller gets nothing and has to refuse the write. The caller must hold the returned lock
// until its write is over, or a replace could begin in the middle of it.
std::optional<std::shared_lock<std::shared_mutex>> SensorsManager::singleWrite() {
    std::shared_lock lock(writeOrder_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return std::nullopt;
    }
    return lock;
}

// Waits for its locks, where importSensors refuses at once when another import runs. importMutex_
// is taken before writeOrder_, the order importSensors uses as well; taking them the other way
// round could deadlock the two. The result is that of the journal's recovery, false while
// something is still to be put back.
bool SensorsManager::putBackUnfinishedReplace() {
    const std::lock_guard importing(importMutex_);
    const std::unique_lock writes(writeOrder_);
    finishInterruptedChanges();
    return journal_.recover();
}

// Only signals that an undo is pending; without a listener nothing happens, and the work stays
// described in the backup. The callers in this file still hold importMutex_ and writeOrder_, so
// the listener must hand the work to another thread: calling putBackUnfinishedReplace directly
// would wait for locks that its own thread holds.
void SensorsManager::undoLater() {
    if (recoveryListener_) {
        recoveryListener_();
    }
}

// Splits the entries into those whose index is honoured and the rest, and returns the first group
// followed by the second, each in file order. For A without index, B asking for 5 and C asking for
// 5, both in range, the result is B, A, C, and C has lost its index. Without honourIndexes every
// index is dropped and the file order stays, which stopAddForLostChirpStack relies on.
std::vector<SensorImportEntry> SensorsManager::orderImportEntries(
    const std::vector<SensorImportEntry>& entries, SensorType::Type type, bool honourIndexes,
    const foundation::AbsLogger& logger) {
    const bool ownBrand = type == SensorType::Type::Tavrin;
    std::vector<SensorImportEntry> indexed;
    std::vector<SensorImportEntry> others;
    std::set<std::int32_t> requested;
    for (const auto& entry : entries) {
        if (!honourIndexes || !entry.globalIndex) {
            others.push_back(entry);
            continue;
        }
        const std::int32_t index = *entry.globalIndex;
        // The range is tested first, so an index out of range is never recorded as requested. The
        // insertion reports a repeat, which makes the first line that asks for an index its owner.
        if (bridge::model::fromGlobalDeviceIndex(index, ownBrand) && requested.insert(index).second) {
            indexed.push_back(entry);
            continue;
        }
        logger.warn()
            << "Sensor global index " << index << " of sensor " << entry.sensor->getDevEui().getData()
            << " is out of range or already requested by a previous line: the sensor gets the first "
               "free index";
        others.push_back(entry);
    }
    // Sensors with an honoured index come first, so that no index assigned automatically takes one that
    // a later line asks for.
    for (auto& entry : others) {
        // Clears what a refused or ignored entry still carries: importSensors passes on any index
        // that is present as one asked for.
        entry.globalIndex.reset();
        indexed.push_back(std::move(entry));
    }
    return indexed;
}

// Estimates the bytes a replace may write: the backup twice, what the write-ahead log can still
// grow, and the sensors added beyond those replaced, plus a quarter and a fixed margin. With
// 4096-byte pages, 1000 pages of which 200 free, and 100 stored sensors, one sensor is taken as
// 32768 bytes. With a checkpoint at 1000 pages, a log of 1000000 bytes, a backup of 50000 and 110
// entries for 100 replaced, the need is 100000 + 3132864 + 327680 = 3560544, then 4450680 with the
// quarter, before kRoomMargin.
std::uint64_t SensorsManager::ReplaceRoomNeed(const foundation::SQLiteDbManager::SpaceUse& use,
                                              std::size_t storedSensors, std::size_t backupBytes,
                                              std::size_t replaced, std::size_t entries) {
    // Free pages inside the file hold no sensor data and are left out of the average. The minimum
    // keeps the unsigned subtraction from wrapping should the free count exceed the page count.
    const std::uint64_t used = (use.pages - std::min(use.freePages, use.pages)) * use.pageSize;
    // An empty store has no average to take, and the division would be by zero, so a fixed figure
    // stands for one sensor.
    const std::uint64_t perSensor = storedSensors == 0 ? kStoreBytesPerSensor : used / storedSensors;
    // The write-ahead log grows until it is written back into the file, one sensor's changes past it.
    const std::uint64_t walLength = (use.checkpointPages + 1) * use.pageSize + perSensor;
    // Each difference is floored at zero before it is added: a log already longer than its
    // estimate, or a file with fewer sensors than it replaces, adds nothing instead of wrapping to
    // a huge number.
    std::uint64_t need = 2 * static_cast<std::uint64_t>(backupBytes) +
                         (walLength > use.walBytes ? walLength - use.walBytes : 0) +
                         (entries > replaced ? entries - replaced : 0) * perSensor;
    // For what no estimate sees: another program's writes, a write-back that waits for a reader.
    return need + need / 4 + kRoomMargin;
}

// Finds the sensors that need no deletion because the file names them with the same profile, the
// same key and no other global index; importSensors then changes them instead of making them anew.
// The result holds normalized DevEUIs, so every lookup in it must normalize first. `entries` is
// changed too: a line that asks for an index held by a sensor kept in place loses that index.
std::set<std::string> SensorsManager::KeptInPlace(std::vector<SensorImportEntry>& entries,
                                                  const std::map<std::string, KeptSensor>& kept,
                                                  const foundation::AbsLogger& logger) {
    std::set<std::string> inPlace;
    std::set<std::string> seen;
    std::map<std::int32_t, std::string> held;  // the global indexes of the sensors kept in place
    for (const auto& entry : entries) {
        const std::string devEui = bridge::model::NormalizedDevEui(entry.sensor->getDevEui().getData());
        const auto found = kept.find(devEui);
        // Only the first line of a DevEUI decides. The insertion stands first in the condition so
        // that a DevEUI is noted as seen even when it is not among the kept ones.
        if (!seen.insert(devEui).second || found == kept.end()) {
            continue;
        }
        const KeptSensor& sensor = found->second;
        // Keys are compared in lower case, since the same hexadecimal key may be written either
        // way. An index is compared only when the line asks for one: a line without index keeps
        // the sensor's own, and a line with an index for a sensor that has none counts as
        // different.
        if (entry.sensor->getProfileId().getData() != sensor.device.device_profile_id() ||
            StringUtil::ToLower(entry.sensor->getAppKey().getData()) !=
                StringUtil::ToLower(sensor.keys.nwk_key()) ||
            (entry.globalIndex && entry.globalIndex != sensor.globalIndex)) {
            continue;
        }
        inPlace.insert(devEui);
        if (sensor.globalIndex) {
            held.emplace(*sensor.globalIndex, devEui);
        }
    }
    // A second pass, because a line may ask for an index whose holder is named further down. If
    // the first line asks index 3 for a new sensor and the second keeps the sensor that holds 3,
    // the first can only be judged once `held` is complete.
    for (auto& entry : entries) {
        const std::string devEui = bridge::model::NormalizedDevEui(entry.sensor->getDevEui().getData());
        if (!entry.globalIndex || inPlace.count(devEui) != 0) {
            continue;
        }
        if (const auto holder = held.find(*entry.globalIndex); holder != held.end()) {
            logger.warn() << "Sensor global index " << *entry.globalIndex << " of sensor " << devEui
                          << " is sensor " << holder->second
                          << "'s, which the file keeps: the sensor gets the first free index";
            entry.globalIndex.reset();
        }
    }
    return inPlace;
}

// Starts from the device as it was kept and writes only what the line can change, so whatever the
// file does not carry survives. Null means that the line failed, possibly after the device fields
// were already written; importSensors then has the sensor restored from its kept copy. The keys
// are not written, as KeptInPlace has already found them equal.
std::shared_ptr<const SensorData> SensorsManager::updateInPlace(const SensorData& line,
                                                                const KeptSensor& kept,
                                                                SensorType::Type type) {
    const std::string& devEui = kept.device.dev_eui();
    api::Device given;
    api::DeviceKeys keys;
    line.ToChirpStack(given, keys, chirpStack_.getApplicationId());
    api::Device device = kept.device;
    // at() needs the tag to be present, so ToChirpStack must set it even for an empty location.
    const std::string& location = given.tags().at(SensorLocation::kTag);
    // An empty location is written only over an existing tag. Adding an empty tag to a device
    // without one would make it differ from the kept device and cause a needless update.
    if (!location.empty() || device.tags().count(SensorLocation::kTag) != 0) {
        (*device.mutable_tags())[SensorLocation::kTag] = location;
    }
    // The maker's files carry no AppEUI: the sensor's own stays.
    if (type == SensorType::Type::ThirdParty) {
        device.set_join_eui(given.join_eui());
    }
    // The comparison comes first so that a line that changes no device field makes no update call.
    if (!google::protobuf::util::MessageDifferencer::Equals(device, kept.device) &&
        !bridge_.updateDeviceFields(device)) {
        logger_->warn() << "Sensor " << devEui << " cannot be changed as its line says";
        return nullptr;
    }
    // The line's values: only those that differ from the stored ones make a configuration downlink (the
    // bridge's rule for every write), which waits in the store while ChirpStack does not take it.
    if (!updateSensorConfig(line)) {
        logger_->warn() << "Sensor " << devEui << " cannot be given the configuration values of its line";
        return nullptr;
    }
    // Read back so that the reply shows the sensor as it is now stored, with the values that the
    // line did not carry.
    auto [updated, status] = getSensor(line.getDevEui());
    // The change is already made, so a failed read must not return null: importSensors would take
    // the line for failed and put the old sensor back.
    if (status != LookupStatus::Found || !updated) {
        logger_->warn() << "Sensor " << devEui
                        << " is changed as its line says, but cannot be read back: the reply shows it as the "
                           "file has it.";
        return std::make_shared<SensorData>(line);
    }
    return std::move(updated);
}

// The room that unprivileged processes can use on the partition of the register store, in bytes;
// none when the system cannot tell. This is a reading and reserves nothing: checkRoom goes through
// the shared reservation instead.
std::optional<std::uint64_t> SensorsManager::freeRoom() const {
    const auto& store = GlobalManager::GetInstance().getBridgeCoreManager().getBridgeDbManager();
    struct statvfs partition {};
    if (::statvfs(store.dbPath().parent_path().c_str(), &partition) != 0) {
        return std::nullopt;
    }
    // Widened before the multiplication: where the block count is a 32-bit type, 2000000 blocks of
    // 4096 bytes, about 8.2 GB, would overflow it.
    return static_cast<std::uint64_t>(partition.f_bavail) * partition.f_frsize;
}

// An empty optional means that the room is there and `grant` holds it. The caller must keep the
// grant for as long as the replace writes, since it is what stands between this check and other
// writers that reserve room. Any result returned is a failure to answer with, and the current
// sensors are untouched.
std::optional<SensorsImportResult> SensorsManager::checkRoom(std::size_t backupBytes, std::size_t replaced,
                                                             std::size_t entries,
                                                             std::shared_ptr<DataRoom::Grant>& grant) {
    GlobalManager& global = GlobalManager::GetInstance();
    const auto& store = global.getBridgeCoreManager().getBridgeDbManager();
    const auto use = store.spaceUse();
    const auto indexes = bridge::db::getAllGlobalDeviceIndexes(bridgeDevices());
    // The store's own writes: the stores' margin is theirs, the room held for other writers is not.
    std::optional<std::uint64_t> room;
    // The zero is a placeholder for the case where the need cannot be worked out; no reservation
    // is asked for then, and the next check ends the call.
    const std::uint64_t need =
        use && indexes ? ReplaceRoomNeed(*use, indexes->size(), backupBytes, replaced, entries) : 0;
    if (use && indexes) {
        grant = global.getTmpFileManager().room().reserve(store.dbPath().parent_path().string(), need, room,
                                                          true);
    }
    // `room` is filled by the reservation, so it is still empty when the free space could not be
    // read. This is tested before the grant, because a missing grant alone means too little room
    // and the message below reads *room.
    if (!use || !indexes || !room) {
        logger_->error("The room on the data partition cannot be read, no sensor is deleted or imported.");
        SensorsImportResult failed;
        failed.outcome = SensorsImportResult::Outcome::Failed;
        failed.message = "Failed to read the room on the data partition: the current sensors are kept";
        return failed;
    }
    if (grant) {
        return std::nullopt;
    }
    logger_->error() << "The data partition has " << *room / 1024 << " KiB free and the replace may write "
                     << need / 1024 << " KiB, no sensor is deleted or imported.";
    SensorsImportResult refusal;
    refusal.outcome = SensorsImportResult::Outcome::Failed;
    refusal.message =
        "Failed to erase the current sensors, none is imported: the data partition has not room enough for "
        "the replace (" +
        std::to_string(need / 1024) + " KiB needed, " + std::to_string(*room / 1024) +
        " KiB free), the current sensors are kept";
    return refusal;
}

namespace {

// Whole again; a sensor that is not stays in the backup, where the undo finds it (and sets it aside when
// it can never come back).
bool Restored(ReplaceJournal::KeptOutcome outcome) {
    // Named by exclusion: every other outcome of restoreKept counts as back.
    return outcome != ReplaceJournal::KeptOutcome::Pending &&
           outcome != ReplaceJournal::KeptOutcome::SetAside;
}

// Why a line's sensor is not imported, as the answer says it.
std::string RefusalOf(SensorCreationStatus status) {
    switch (status) {
        case SensorCreationStatus::Exists:
            return "a sensor with this DevEUI exists";
        case SensorCreationStatus::InvalidProfile:
            return "the sensor profile does not exist";
        case SensorCreationStatus::LimitReached:
            return "the gateway holds " + std::to_string(SensorsManager::kMaxSensors) +
                   " sensors, its limit for both brands together";
        // Takes in Failed and any status without a text of its own.
        default:
            return "the sensor could not be created (the log says why)";
    }
}

// What an answer says of the sensors of a replace that are not back yet.
std::string NotBackYet(const std::vector<std::string>& pendingKept,
                       const std::vector<std::string>& pendingFile) {
    // Continues a sentence begun by the caller, hence the lower case. An empty list of kept
    // sensors reads "none", which happens when the sensors are back but the journal could not be
    // finished; the part on the file's sensors is left out when there are none.
    return "these sensors could not be put back yet: " +
           (pendingKept.empty() ? std::string("none") : StringUtil::Join(pendingKept, ", ")) +
           (pendingFile.empty() ? std::string()
                                : ", these sensors of the file could not be removed yet: " +
                                      StringUtil::Join(pendingFile, ", ")) +
           "; the undo is pending and is tried again in the background (the sensor routes answer 503 until "
           "it is done), the others are kept as they were";
}

}  // namespace

// Puts back the sensors of a replace that stopped before it created anything. `devEuis` is the
// whole list meant for deletion, not only those deleted, so restoreKept is also called for sensors
// that were never removed. Each DevEUI must be a key of `kept`, as at() throws otherwise. Sensors
// that do not come back are listed in `lost` and left to the pending undo.
SensorsImportResult SensorsManager::undoDeletions(SensorType::Type type,
                                                  const std::vector<std::string>& devEuis,
                                                  const std::map<std::string, KeptSensor>& kept) {
    SensorsImportResult result;
    for (const auto& devEui : devEuis) {
        if (!Restored(journal_.restoreKept(kept.at(devEui), type, false))) {
            result.lost.push_back(devEui);
        }
    }
    // Called even when every sensor is back, with only the lost ones named. If it fails, the undo
    // counts as unfinished although `lost` is empty, hence the double condition below.
    const bool written = journal_.finish(type, kept, result.lost, {}, {});
    result.outcome = SensorsImportResult::Outcome::Failed;
    result.message = "Failed to erase the current sensors, none is imported: ";
    if (result.lost.empty() && written) {
        result.message += "the current sensors are kept as they were";
        return result;
    }
    result.message += NotBackYet(result.lost, {});
    undoLater();
    return result;
}

// For a register store that is full in the middle of a replace. The later creations would fail
// too, so the journal undoes the whole replace from the backup, the sensors already created
// included. The message ends in "and " because endUndoneReplace completes the sentence.
SensorsImportResult SensorsManager::undoFullReplace(const SensorsReplaceBackup::Contents& backup,
                                                    const std::string& devEui) {
    logger_->error() << "The data partition is full: the register store cannot hold sensor " << devEui
                     << ", the replace is undone whole.";
    SensorsImportResult result;
    result.outcome = SensorsImportResult::Outcome::Failed;
    result.message =
        "Failed to import the sensors: the data partition is full (the register store cannot "
        "hold sensor " +
        devEui + "), the replace is undone and ";
    return endUndoneReplace(journal_.undo(backup), std::move(result), "once there is room");
}

// `made` is passed by value so that its refused lines, which tell why nothing could be made, stay
// in the answer. The created and not imported lists are emptied, since after the undo they would
// describe sensors of a replace that no longer stands.
SensorsImportResult SensorsManager::undoFruitlessReplace(const SensorsReplaceBackup::Contents& backup,
                                                         SensorsImportResult made) {
    logger_->error() << "None of the file's " << backup.fileDevEuis.size()
                     << " sensors could be made, the replace is undone whole.";
    SensorsImportResult result = std::move(made);
    result.outcome = SensorsImportResult::Outcome::Undone;
    result.created.clear();
    result.notImported.clear();
    result.message = "None of the file's sensors could be created: the replace is undone and ";
    return endUndoneReplace(journal_.undo(backup), std::move(result), "in the background");
}

// The common end of the undos that go through the journal. It expects a message that stops in
// mid-sentence and adds how the undo went. When something is pending, the background undo is asked
// for, and `when` serves only the log.
SensorsImportResult SensorsManager::endUndoneReplace(const ReplaceJournal::Undo& undo,
                                                     SensorsImportResult result, std::string_view when) {
    result.lost = undo.pendingKept;
    if (undo.complete()) {
        result.message += "the current sensors are kept as they were";
        return result;
    }
    // The comma between the two lists is written only when both have entries.
    logger_->warn() << "The replace is undone but for these sensors, which stay in its backup and are "
                       "tried again "
                    << when << ": " << StringUtil::Join(undo.pendingKept, ", ")
                    << (undo.pendingKept.empty() || undo.pendingFile.empty() ? "" : ", ")
                    << StringUtil::Join(undo.pendingFile, ", ");
    result.message += NotBackYet(undo.pendingKept, undo.pendingFile);
    undoLater();
    return result;
}

// Reads ChirpStack's whole listing page by page. A page that fails gives up the result, because a
// partial set would make existing sensors look absent. The DevEUIs are normalized, so callers must
// normalize what they look up.
std::optional<std::set<std::string>> SensorsManager::listedDevEuis() const {
    std::set<std::string> devEuis;
    const auto& api = chirpStack_.getDeviceApi();
    for (std::uint32_t offset = 0;;) {
        const auto page = api.getDevices(kChirpStackPageSize, offset);
        if (!page) {
            return std::nullopt;
        }
        for (const auto& device : page->result()) {
            devEuis.insert(bridge::model::NormalizedDevEui(device.dev_eui()));
        }
        // Advances by what the page held, not by what was asked. With 250 devices and pages of 100
        // the offsets are 0, 100 and 200, and 250 ends the loop. The test for an empty page ends
        // it too when the total is larger than what is really returned.
        offset += static_cast<std::uint32_t>(page->result_size());
        if (page->result_size() == 0 || offset >= page->total_count()) {
            return devEuis;
        }
    }
}

// The end of an "add" when the store is full: unlike a replace, nothing is undone and the sensors
// made so far stay. Whatever is not in `createdEuis` counts as not imported, including lines
// refused earlier and those not reached.
SensorsImportResult SensorsManager::stopForFullPartition(const std::vector<SensorImportEntry>& entries,
                                                         const std::set<std::string>& createdEuis,
                                                         const std::string& devEui) {
    std::vector<std::string> notImported;
    for (const auto& entry : entries) {
        const std::string& eui = entry.sensor->getDevEui().getData();
        // A linear search instead of a set, so that the list keeps the file's order while a DevEUI
        // named twice appears once.
        if (createdEuis.count(eui) == 0 &&
            std::find(notImported.begin(), notImported.end(), eui) == notImported.end()) {
            notImported.push_back(eui);
        }
    }
    const auto room = freeRoom();
    const std::string free =
        room ? std::to_string(*room / 1024) + " KiB free" : std::string("its room unknown");
    logger_->error() << "The data partition is full (" << free << "): the register store cannot hold sensor "
                     << devEui << ", the import stops; " << createdEuis.size()
                     << " sensors are created, not imported: " << StringUtil::Join(notImported, ", ");
    SensorsImportResult result;
    result.outcome = SensorsImportResult::Outcome::Failed;
    // Moved here before the message is built, which is why the text below reads result.notImported
    // and not the local vector.
    result.notImported = std::move(notImported);
    result.message =
        "Failed to import every sensor: the data partition is full (" + free +
        ", the register store cannot hold sensor " + devEui + "). The " + std::to_string(createdEuis.size()) +
        " sensors created before are kept; not imported: " + StringUtil::Join(result.notImported, ", ");
    return result;
}

// No undo is tried now, as it would need the ChirpStack that has just been lost. The backup stays
// on the disk as it is, and the recovery listener is told that it waits. The answer is Unavailable
// rather than Failed, since neither the file nor the sensors are the cause.
SensorsImportResult SensorsManager::stopReplaceForLostChirpStack(const bridge::core::CallOutcome& loss,
                                                                 const std::string& devEui) {
    const std::string reason = bridge::core::ChirpStackLoss::Reason(loss);
    logger_->error() << reason << ": the replace stops at sensor " << devEui
                     << " and is undone whole in the background once ChirpStack answers again.";
    undoLater();
    SensorsImportResult result;
    result.outcome = SensorsImportResult::Outcome::Unavailable;
    result.message = reason + ": the replace stopped at sensor " + devEui +
                     ", none of the file is imported. It is undone whole in the background once ChirpStack "
                     "answers again (the sensor routes answer 503 until it is done), the current sensors are "
                     "then as they were";
    return result;
}

// Begins with a copy of the result so far, so lines refused earlier keep their own reasons. What
// was not made is then reported in two ways: by DevEUI, each once, in `notImported`, and by line
// in `refusedLines`. The sensors already created stay.
SensorsImportResult SensorsManager::stopAddForLostChirpStack(const bridge::core::CallOutcome& loss,
                                                             const std::vector<SensorImportEntry>& entries,
                                                             const SensorsImportResult& made,
                                                             const std::string& devEui) {
    SensorsImportResult result = made;
    std::vector<std::string> created;
    for (const auto& sensor : made.created) {
        created.push_back(sensor->getDevEui().getData());
    }
    for (const auto& entry : entries) {
        const std::string& eui = entry.sensor->getDevEui().getData();
        if (std::find(created.begin(), created.end(), eui) == created.end() &&
            std::find(result.notImported.begin(), result.notImported.end(), eui) ==
                result.notImported.end()) {
            result.notImported.push_back(eui);
        }
    }
    const std::string reason = bridge::core::ChirpStackLoss::Reason(loss);
    // Each line not made, with why, as the other partial answers list them.
    for (const auto& entry : entries) {
        const std::string& eui = entry.sensor->getDevEui().getData();
        const bool here = eui == devEui;
        // Earlier refusals are matched by line number, not by DevEUI: a DevEUI named on two lines,
        // of which one was already refused, still gets an entry for the other. Lines whose DevEUI
        // was created are skipped.
        if (std::find(created.begin(), created.end(), eui) != created.end() ||
            std::any_of(result.refusedLines.begin(), result.refusedLines.end(),
                        [&](const auto& refused) { return refused.line == entry.line; })) {
            continue;
        }
        result.refusedLines.push_back({entry.line, eui,
                                       reason + (here ? ": the import stopped at this sensor"
                                                      : ": the import stopped before this line")});
    }
    logger_->error() << reason << ": the import stops at sensor " << devEui << "; " << created.size()
                     << " sensors are created, not imported: " << StringUtil::Join(result.notImported, ", ");
    result.outcome = SensorsImportResult::Outcome::Unavailable;
    result.message = reason + ": the import stopped at sensor " + devEui + ". Created and kept: " +
                     (created.empty() ? std::string("none") : StringUtil::Join(created, ", ")) +
                     "; not imported: " + StringUtil::Join(result.notImported, ", ");
    return result;
}

// Both modes share the loop that makes the sensors; a replace adds a preparation before it and a
// settlement after it. The preparation goes from what changes nothing to what does: read and keep
// the current sensors, check the file, reserve the room, write the backup, and only then delete.
// Each early return therefore either leaves the current sensors in place or leaves a backup from
// which they come back. Refused lines do not stop the import; a full store, a lost ChirpStack or
// the sensor limit does.
SensorsImportResult SensorsManager::importSensors(const std::vector<SensorImportEntry>& entries,
                                                  SensorType::Type type, SensorsCsvImportMode::Enum mode) {
    SensorsImportResult result;
    // A second import is refused at once rather than holding an HTTP worker for the whole first one.
    std::unique_lock lock(importMutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        logger_->warn("A sensors import is already in progress, this one is refused.");
        result.outcome = SensorsImportResult::Outcome::Busy;
        return result;
    }
    const bool replace = mode == SensorsCsvImportMode::Enum::Replace;
    // A replace and its undo are one run of writes: the single-sensor writes that hold the order end
    // first, the later ones are refused until it is over.
    std::unique_lock<std::shared_mutex> writes(writeOrder_, std::defer_lock);
    // Taken after importMutex_, as in putBackUnfinishedReplace. An "add" does not take it here, so
    // single-sensor writes go on beside it.
    if (replace) {
        writes.lock();
    }
    // Sensors that an interrupted replace deleted, and that could not be given back yet, come back
    // first: a new replace would write its own backup over theirs.
    if (journal_.backup().exists()) {
        // The recovery deletes and creates sensors like a replace, so an "add" needs the exclusive
        // lock for it too, though not for its own creations.
        if (!writes.owns_lock()) {
            writes.lock();
        }
        if (!journal_.recover()) {
            logger_->error(
                "The sensors of an interrupted replace cannot all be put back, no sensor is imported.");
            undoLater();
            result.outcome = SensorsImportResult::Outcome::Failed;
            result.message = "Failed to put back the sensors of an interrupted replace: none is imported";
            return result;
        }
        // The single-sensor writes may go on again while an "add" runs; a replace keeps the lock
        // until it returns.
        if (!replace) {
            writes.unlock();
        }
    }
    // The replaced sensors as they were, by DevEUI, until the file's sensor of that DevEUI is created.
    std::map<std::string, KeptSensor> kept;
    // Those that the file changes in place.
    std::set<std::string> inPlace;
    // A copy, because KeptInPlace may take indexes away from it. `entries` remains the file as it
    // was given and serves for the reports and the backup.
    std::vector<SensorImportEntry> lines = entries;
    SensorsReplaceBackup::Contents backup{type, {}, {}, false, {}};
    // The room the replace takes on the data partition, held from its check to its end.
    std::shared_ptr<DataRoom::Grant> roomGrant;
    if (replace) {
        auto current = keepSensorsOfType(type);
        if (!current) {
            logger_->error("The sensors to replace cannot be read, no sensor is deleted or imported.");
            result.outcome = SensorsImportResult::Outcome::Failed;
            result.message = "Failed to read the current sensors: they are kept, none is imported";
            return result;
        }
        // The broken sensors count as replaced as well: the replace removes them, so they must not
        // use up the limit as sensors that stay.
        if (auto refusal = checkReplace(entries, type, current->sensors.size() + current->broken.size())) {
            return std::move(*refusal);
        }
        std::vector<std::string> listed;
        for (const auto& sensor : current->sensors) {
            listed.push_back(sensor.device.dev_eui());
            // A copy on purpose: the vector is moved into the backup a few steps below, while
            // `kept` is needed until the end to restore single sensors.
            kept.emplace(listed.back(), sensor);
        }
        inPlace = KeptInPlace(lines, kept, *logger_);
        // On the disk before the first deletion: a crash or a power cut from here on loses no sensor, and
        // an undo leaves where they are the sensors kept in place.
        backup.sensors = std::move(current->sensors);
        for (const auto& entry : entries) {
            backup.fileDevEuis.push_back(entry.sensor->getDevEui().getData());
        }
        backup.keptInPlace.assign(inPlace.begin(), inPlace.end());
        // The text is made before it is written so that its exact size can enter the room check.
        // If it cannot be made, the room check is skipped and the condition after it ends the
        // import.
        const auto backupText = journal_.backup().text(backup, *logger_);
        if (backupText) {
            // A refusal here comes before the backup is written, so nothing is left to clean up.
            if (auto refusal =
                    checkRoom(backupText->size(), backup.sensors.size(), entries.size(), roomGrant)) {
                return std::move(*refusal);
            }
        }
        if (!backupText || !journal_.backup().write(*backupText, *logger_)) {
            logger_->error(
                "The sensors to replace cannot be kept on the disk, no sensor is deleted or imported.");
            result.outcome = SensorsImportResult::Outcome::Failed;
            result.message = "Failed to keep a copy of the current sensors: they are kept, none is imported";
            return result;
        }
        // The file's sensors are the replace's to make: a deletion left half way before it is no longer
        // to be finished.
        {
            // These lines may ask again for a DevEUI whose deletion was still to be finished;
            // finishing it later would delete the new sensor.
            const std::lock_guard asked(deletionsMutex_);
            for (const auto& entry : entries) {
                deletionsToFinish_.erase(entry.sensor->getDevEui().getData());
            }
        }
        std::vector<std::string> devEuis;
        // The sensors kept in place stay out of the deletions, with their session and their queue
        // untouched.
        for (const auto& devEui : listed) {
            if (inPlace.count(devEui) == 0) {
                devEuis.push_back(devEui);
            }
        }
        // A broken sensor (listed without its keys) has nothing to keep: the replace removes it, first.
        if (deleteSensorsInOrder(current->broken) != current->broken.size()) {
            logger_->error("A broken sensor cannot be removed, no sensor is deleted or imported.");
            // Nothing of `kept` was deleted yet, so the journal is finished with no sensor lost.
            journal_.finish(type, kept, {}, {}, {});
            result.outcome = SensorsImportResult::Outcome::Failed;
            result.message =
                "Failed to remove a sensor without keys: the current sensors are kept, none is "
                "imported";
            return result;
        }
        // Forgets earlier losses, so that First() below speaks of these deletions only.
        bridge::core::ChirpStackLoss::Clear();
        const std::size_t deleted = deleteSensorsInOrder(devEuis);
        // A loss matters only when the deletions fell short; if all of them went through, the
        // import goes on. The count is also the index of the sensor where they stopped.
        if (const auto loss = bridge::core::ChirpStackLoss::First(); loss && deleted != devEuis.size()) {
            // The backup on the disk still names every kept sensor and no creation.
            return stopReplaceForLostChirpStack(*loss, devEuis[deleted]);
        }
        // From here on the sensors that bear a kept DevEUI are the file's, but for those kept in place: the
        // next start must know it.
        backup.creating = true;
        // The mark must be on the disk before the first creation. Without it, a restart would take
        // a sensor made from the file for one of those to be kept. If the mark cannot be written,
        // no creation is begun and the deletions are undone.
        if (deleted != devEuis.size() || !journal_.backup().write(backup, *logger_)) {
            logger_->error(
                "The sensors to replace cannot all be deleted, no sensor is imported: those "
                "deleted are put back.");
            return undoDeletions(type, devEuis, kept);
        }
    }
    std::set<std::string> createdEuis;
    // The lines whose sensor was changed in place or created; the creations tried (but those of a
    // DevEUI that exists, a line named twice) and made.
    std::vector<std::pair<std::size_t, std::string>> madeLines;
    std::size_t creationsTried = 0;
    std::size_t creationsMade = 0;
    // Requested indexes are honoured for a replace only; an "add" drops them and keeps the file's
    // order.
    const std::vector<SensorImportEntry> ordered = orderImportEntries(lines, type, replace, *logger_);
    for (std::size_t at = 0; at < ordered.size(); ++at) {
        const SensorImportEntry& entry = ordered[at];
        const std::string& devEui = entry.sensor->getDevEui().getData();
        // Both records are cleared for each line, so that a failure read below belongs to this
        // sensor and not to an earlier one that was handled.
        foundation::SqliteProtectService::ClearLastFailure();
        bridge::core::ChirpStackLoss::Clear();
        std::shared_ptr<const SensorData> sensor;
        SensorCreationStatus status = SensorCreationStatus::Failed;
        // The second condition concerns a DevEUI named twice: its first line changes the sensor in
        // place, and a later one goes to createSensor, where it is refused because the sensor
        // exists, as with any repeated line.
        const bool changedInPlace =
            inPlace.count(bridge::model::NormalizedDevEui(devEui)) != 0 && createdEuis.count(devEui) == 0;
        if (changedInPlace) {
            sensor = updateInPlace(*entry.sensor, kept.at(bridge::model::NormalizedDevEui(devEui)), type);
            status = sensor ? SensorCreationStatus::Created : SensorCreationStatus::Failed;
        } else {
            // The flag says whether an index was asked for; the 0 only fills the parameter when
            // none was.
            std::tie(sensor, status) =
                createSensor(*entry.sensor, entry.globalIndex.value_or(0), entry.globalIndex.has_value());
            // A bool added as 0 or 1. A DevEUI that exists is not counted as tried, so that a
            // repeated line cannot make a replace look fruitless.
            creationsTried += status != SensorCreationStatus::Exists;
        }
        if (status == SensorCreationStatus::LimitReached) {
            logger_->warn("Max sensor limit reached while importing sensors. We stop here.");
            // The lines left are not tried: ChirpStack's listing alone tells those whose sensor exists.
            const auto listed = listedDevEuis();
            // Starts at the current line, which was refused too. When the listing could not be
            // read, every line left gets the limit as its reason.
            for (std::size_t later = at; later < ordered.size(); ++later) {
                const std::string& eui = ordered[later].sensor->getDevEui().getData();
                const bool exists = listed && listed->count(bridge::model::NormalizedDevEui(eui)) != 0;
                result.refusedLines.push_back(
                    {ordered[later].line, eui,
                     RefusalOf(exists ? SensorCreationStatus::Exists : SensorCreationStatus::LimitReached)});
            }
            // Leaves the loop but not the method: the steps after it still have to put back the
            // replaced sensors that were not made and finish the journal.
            break;
        }
        // A sensor created without its first downlink, or that cannot be read back, exists all the same:
        // leaving it out of the reply would hide it, putting back the one it replaces would fail over it,
        // and a later "add" of the same file would report it as existing.
        if (status != SensorCreationStatus::Created &&
            status != SensorCreationStatus::CreatedWithoutDownlink) {
            logger_->warn() << "Failed to create sensor with DevEUI " << devEui << ", error type: " << status;
            // Every later creation would fail the same way: a replace half done is no replace, and an
            // "add" stops before it makes ChirpStack devices that the store cannot hold.
            if (foundation::SqliteProtectService::LastFailureCode() == SQLITE_FULL) {
                return replace ? undoFullReplace(backup, devEui)
                               : stopForFullPartition(entries, createdEuis, devEui);
            }
            // So would they with ChirpStack gone, each after its own deadline.
            if (const auto loss = bridge::core::ChirpStackLoss::First()) {
                return replace ? stopReplaceForLostChirpStack(*loss, devEui)
                               : stopAddForLostChirpStack(*loss, entries, result, devEui);
            }
            // The other failures concern this line alone, so the import goes on with the next one.
            result.refusedLines.push_back({entry.line, devEui, RefusalOf(status)});
            // Stays set once a line has failed on the gateway's side, as opposed to lines refused
            // for an existing DevEUI or a missing profile.
            result.failedHere = result.failedHere || status == SensorCreationStatus::Failed;
            continue;
        }
        if (status == SensorCreationStatus::CreatedWithoutDownlink) {
            logger_->warn() << "Sensor with DevEUI " << devEui
                            << " is created, but its first configuration downlink was not sent.";
        }
        if (!sensor) {
            logger_->warn() << "Sensor with DevEUI " << devEui
                            << " is created, but cannot be read back: the reply shows it as the file has it.";
            sensor = entry.sensor;
        }
        // The bookkeeping comes before the last step, which moves the sensor into the result and
        // leaves the pointer empty.
        createdEuis.insert(devEui);
        madeLines.emplace_back(entry.line, devEui);
        creationsMade += !changedInPlace;
        result.created.push_back(std::move(sensor));
    }
    // A replace that made none of the sensors it had to make would only have deleted: it is undone.
    if (replace && (result.created.empty() || (creationsTried > 0 && creationsMade == 0))) {
        // The undo also takes back the changes made in place, so their lines must be reported as
        // refused although they had succeeded.
        for (const auto& [line, made] : madeLines) {
            result.refusedLines.push_back(
                {line, made, "the replace is undone: this sensor is kept as it was"});
        }
        return undoFruitlessReplace(backup, std::move(result));
    }
    // Worked out from the whole file, so it includes the refused lines and those after a stop at
    // the limit, each DevEUI once.
    for (const auto& entry : entries) {
        const std::string& devEui = entry.sensor->getDevEui().getData();
        if (createdEuis.count(devEui) == 0 && std::find(result.notImported.begin(), result.notImported.end(),
                                                        devEui) == result.notImported.end()) {
            result.notImported.push_back(devEui);
        }
    }
    // A replaced sensor whose line failed comes back as it was; one that the file does not name
    // stays deleted. For an "add" `kept` is empty and nothing happens here. The last argument
    // tells restoreKept that the sensor was not deleted but may be half changed.
    for (const auto& devEui : result.notImported) {
        if (const auto found = kept.find(devEui);
            found != kept.end() &&
            !Restored(journal_.restoreKept(found->second, type, false, inPlace.count(devEui) != 0))) {
            result.lost.push_back(devEui);
        }
    }
    // finish() stands first in the condition so that it runs even when sensors are lost and
    // records them. Both a failed finish and a lost sensor leave work for the background undo,
    // while the import itself still counts as done.
    if (replace &&
        (!journal_.finish(type, kept, result.lost, {}, backup.keptInPlace) || !result.lost.empty())) {
        logger_->error() << "The replace is done, but these replaced sensors are not back yet and are tried "
                            "again in the background: "
                         << StringUtil::Join(result.lost, ", ");
        undoLater();
    }
    if (!result.notImported.empty()) {
        logger_->warn() << "Sensors not imported: " << StringUtil::Join(result.notImported, ", ");
    }
    return result;
}

}  // namespace qim::panel
