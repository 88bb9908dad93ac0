// The bulk operations of SensorsManager: the sensors of one brand, their deletion, and the creation of
// the sensors of an imported CSV file.
#include <google/protobuf/util/message_differencer.h>
#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <map>
#include <set>

#include "api/device.pb.h"
#include "apps/panel-server/services/ChirpStackEventLogManager.h"
#include "apps/panel-server/services/SensorsManager.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/DeviceApi.h"
#include "bridge/db/BridgeDbDevicesService.h"
#include "bridge/db/BridgeDbManager.h"
#include "bridge/model/DeviceIndex.h"
#include "bridge/model/DeviceType.h"
#include "foundation/db/SqliteProtectService.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

using bridge::core::BridgeStatus;
using foundation::StringUtil;

std::optional<SensorItems> SensorsManager::getAllSensorsOfType(SensorType::Type type,
                                                               const RegisterFilter& filter, bool strict) {
    auto profiles = profiles_.getAllSensorsProfiles(type, true);
    if (!profiles) {
        logger_->warn("Unable to get sensor profiles for sensor type filtering.");
        return std::nullopt;
    }
    return getAllSensors(profiles, filter, strict);
}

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

std::size_t SensorsManager::deleteSensorsInOrder(const std::vector<std::string>& devEuis) {
    for (std::size_t i = 0; i < devEuis.size(); ++i) {
        const BridgeStatus status = bridge_.deleteDevice(devEuis[i]);
        if (status != BridgeStatus::Success) {
            logger_->error() << "Failed to delete sensor " << devEuis[i] << ", bridge status: " << status
                             << ", the next sensors are not deleted.";
            return i;
        }
        eventLog_.onSensorRemoved(devEuis[i]);
    }
    logger_->info() << "Deleted the " << devEuis.size() << " sensors of the type.";
    return devEuis.size();
}

std::optional<std::vector<KeptSensor>> SensorsManager::keepSensorsOfType(SensorType::Type type) {
    const auto sensors = getAllSensorsOfType(type, RegisterFilter(std::in_place), true);
    if (!sensors) {
        return std::nullopt;
    }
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
    const auto devices = api.getEachDevice(devEuis);
    const auto keys = api.getEachDeviceKeys(devEuis);
    std::vector<KeptSensor> kept;
    kept.reserve(sensors->size());
    for (std::size_t i = 0; i < devEuis.size(); ++i) {
        const std::string& devEui = devEuis[i];
        if (!devices[i].first || !keys[i] || !keys[i]->has_device_keys()) {
            logger_->error() << "Sensor " << devEui << " or its keys cannot be read, it cannot be kept.";
            return std::nullopt;
        }
        // Its session, so that a sensor given back is heard again without a new join.
        const auto activation = api.getDeviceActivation(devEui);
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
        kept.push_back(std::move(sensor));
    }
    return kept;
}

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

namespace {

// The keys that decide a join, whatever the form of the DevEUI they name.
bool SameKeys(const api::DeviceKeys& a, const api::DeviceKeys& b) {
    return StringUtil::ToLower(a.nwk_key()) == StringUtil::ToLower(b.nwk_key()) &&
           StringUtil::ToLower(a.app_key()) == StringUtil::ToLower(b.app_key()) &&
           StringUtil::ToLower(a.gen_app_key()) == StringUtil::ToLower(b.gen_app_key());
}

}  // namespace

SensorsManager::KeptOutcome SensorsManager::putBack(const KeptSensor& kept, SensorType::Type type,
                                                    bool waitForIndex) {
    const std::string& devEui = kept.device.dev_eui();
    const bool ownBrand = type == SensorType::Type::Tavrin;
    std::optional<std::int32_t> indexInBrand;
    if (kept.globalIndex) {
        // A sensor of the file may hold that index now.
        indexInBrand = bridge::model::fromGlobalDeviceIndex(*kept.globalIndex, ownBrand);
        const auto used = indexInBrand ? bridgeDevices().isDeviceIndexUsedInBrand(
                                             ownBrand ? bridge::model::DeviceType::TAVRIN
                                                      : bridge::model::DeviceType::THIRD_PARTY,
                                             *indexInBrand)
                                       : std::optional<bool>(true);
        if (used && *used && waitForIndex) {
            logger_->warn() << "Sensor " << devEui << " waits for its global index " << *kept.globalIndex
                            << ", which a sensor of the import that is not removed yet may hold";
            return KeptOutcome::Pending;
        }
        if (!used || *used) {
            logger_->warn() << "Sensor " << devEui << " cannot be put back with its global index "
                            << *kept.globalIndex << ", it gets the first free index";
            indexInBrand.reset();
        }
    }
    bridge::core::SharedRegisterModelList registers;
    for (const auto& reg : kept.registers) {
        if (reg) {
            registers.push_back(std::make_shared<bridge::model::RegisterModel>(*reg));
        }
    }
    const auto profile = chirpStackBridge_.getDeviceProfile(kept.device.device_profile_id());
    const BridgeStatus status = profile
                                    ? bridge_.restoreDevice(kept.device, kept.keys, kept.activation, *profile,
                                                            registers, kept.queue, indexInBrand, kept.stats)
                                    : BridgeStatus::NotFound;
    if (status == BridgeStatus::Success) {
        logger_->info() << "Sensor " << devEui << " is put back as it was before the import.";
        return KeptOutcome::PutBack;
    }
    logger_->error() << "Sensor " << devEui
                     << " was deleted by the import and cannot be put back, it is lost, bridge status: "
                     << status;
    return KeptOutcome::Pending;
}

SensorsManager::KeptOutcome SensorsManager::replaceByCopy(const KeptSensor& kept, SensorType::Type type,
                                                          bool waitForIndex) {
    const std::string& devEui = kept.device.dev_eui();
    if (bridge_.deleteDevice(devEui) != BridgeStatus::Success) {
        logger_->error() << "Sensor " << devEui
                         << " stays half deleted (in ChirpStack or in the register store only), it is lost";
        return KeptOutcome::Pending;
    }
    eventLog_.onSensorRemoved(devEui);
    return putBack(kept, type, waitForIndex);
}

SensorsManager::KeptOutcome SensorsManager::mendKept(const KeptSensor& kept, SensorType::Type type,
                                                     bool waitForIndex) {
    const std::string& devEui = kept.device.dev_eui();
    bridge::core::DeviceApi& api = chirpStack_.getDeviceApi();
    const auto read = api.getDevice(devEui).first;
    const auto [keys, keysCode] = api.lookUpDeviceKeys(devEui);
    const auto session = kept.activation ? api.getDeviceActivation(devEui)
                                         : std::optional<api::GetDeviceActivationResponse>(std::in_place);
    const auto indexes = bridge::db::getAllGlobalDeviceIndexes(bridgeDevices());
    if (!read || !read->has_device() || (!keys && keysCode != grpc::StatusCode::NOT_FOUND) || !session ||
        !indexes) {
        logger_->error() << "Sensor " << devEui << " cannot be checked against its copy now";
        return KeptOutcome::Pending;
    }
    std::optional<std::int32_t> index;
    if (const auto found = indexes->find(devEui); found != indexes->end()) {
        index = found->second;
    }
    // Of another profile it holds other registers: it is not the sensor kept, which takes its place whole.
    if (read->device().device_profile_id() != kept.device.device_profile_id()) {
        logger_->warn() << "Sensor " << devEui << " has another profile than before the import, it is put "
                        << "back whole";
        return replaceByCopy(kept, type, waitForIndex);
    }
    std::vector<std::string> mended;
    if (index != kept.globalIndex && kept.globalIndex) {
        const auto taken = std::find_if(indexes->begin(), indexes->end(),
                                        [&](const auto& entry) { return entry.second == *kept.globalIndex; });
        if (taken == indexes->end()) {
            logger_->warn() << "Sensor " << devEui << " has moved from its global index " << *kept.globalIndex
                            << ", it is put back whole there";
            return replaceByCopy(kept, type, waitForIndex);
        }
        if (waitForIndex) {
            logger_->warn() << "Sensor " << devEui << " waits for its global index " << *kept.globalIndex
                            << ", held by sensor " << taken->first;
            return KeptOutcome::Pending;
        }
        logger_->warn() << "Sensor " << devEui << " keeps the global index " << (index ? *index : 0)
                        << ": its own, " << *kept.globalIndex << ", is sensor " << taken->first << "'s";
    }
    if (!google::protobuf::util::MessageDifferencer::Equals(read->device(), kept.device)) {
        if (chirpStackBridge_.updateDevice(kept.device) != BridgeStatus::Success) {
            logger_->error() << "Sensor " << devEui << " cannot be given back its device fields";
            return KeptOutcome::Pending;
        }
        mended.emplace_back("device fields");
    }
    if (!keys) {
        api::DeviceKeys given = kept.keys;
        given.set_dev_eui(devEui);
        if (api.createDeviceKeys(given) != grpc::StatusCode::OK) {
            logger_->error() << "Sensor " << devEui << " has no keys and cannot be given back its own";
            return KeptOutcome::Pending;
        }
        mended.emplace_back("keys");
    } else if (!SameKeys(*keys, kept.keys)) {
        api::DeviceKeys given = kept.keys;
        given.set_dev_eui(devEui);
        if (chirpStackBridge_.updateDeviceKeys(given) != BridgeStatus::Success) {
            logger_->error() << "Sensor " << devEui << " cannot be given back its keys";
            return KeptOutcome::Pending;
        }
        mended.emplace_back("keys");
    }
    // A session it has is its own, heard or joined since; one it lost is given back.
    if (kept.activation && !session->has_device_activation()) {
        if (chirpStackBridge_.activateDevice(*kept.activation) != BridgeStatus::Success) {
            logger_->error() << "Sensor " << devEui << " cannot be given back its session";
            return KeptOutcome::Pending;
        }
        mended.emplace_back("session");
    }
    if (mended.empty()) {
        logger_->debug() << "Sensor " << devEui << " is checked: as it was before the import.";
        return KeptOutcome::Unchanged;
    }
    logger_->info() << "Sensor " << devEui << " is given back its " << StringUtil::Join(mended, ", ")
                    << " as before the import.";
    return KeptOutcome::Mended;
}

SensorsManager::KeptOutcome SensorsManager::restoreKept(const KeptSensor& kept, SensorType::Type type,
                                                        bool waitForIndex) {
    const std::string& devEui = kept.device.dev_eui();
    // Its deletion, or the creation of its replacement, may have stopped between ChirpStack and the
    // register store, or between its keys and its device.
    const auto inChirpStack = chirpStack_.getDeviceApi().deviceExists(devEui);
    const auto inStore = bridgeDevices().deviceExists(devEui);
    if (!inChirpStack || !inStore) {
        logger_->error() << "Sensor " << devEui << " cannot be checked, it may be lost or half deleted";
        return KeptOutcome::Pending;
    }
    if (*inChirpStack && *inStore) {
        return mendKept(kept, type, waitForIndex);
    }
    if (!*inChirpStack && !*inStore) {
        return putBack(kept, type, waitForIndex);
    }
    // Rather wholly gone than half: the deletion is finished, then the sensor is put back whole (its queue
    // and session with it).
    return replaceByCopy(kept, type, waitForIndex);
}

std::optional<bool> SensorsManager::removeFileSensor(const std::string& devEui) {
    const auto inChirpStack = chirpStack_.getDeviceApi().deviceExists(devEui);
    const auto inStore = bridgeDevices().deviceExists(devEui);
    if (inChirpStack && inStore && !*inChirpStack && !*inStore) {
        return false;
    }
    // Not checked is not absent: the deletion is tried all the same, a device ChirpStack does not know
    // counting as deleted there.
    if (bridge_.deleteDevice(devEui) != BridgeStatus::Success) {
        logger_->error() << "Sensor " << devEui << " of the interrupted import cannot be removed";
        return std::nullopt;
    }
    logger_->debug() << "Sensor " << devEui << " of the interrupted import is removed.";
    eventLog_.onSensorRemoved(devEui);
    return true;
}

SensorsManager::ReplaceUndo SensorsManager::undoReplace(const SensorsReplaceBackup::Contents& backup) {
    ReplaceUndo undo;
    std::map<std::string, KeptSensor> kept;
    for (const auto& sensor : backup.sensors) {
        kept.emplace(sensor.device.dev_eui(), sensor);
    }
    // First the sensors the import had made, or half made: without them the brand holds what it held
    // before, within the sensor limit and its indexes. Before the first creation none is the file's.
    if (backup.creating) {
        for (const auto& devEui : backup.fileDevEuis) {
            const auto removed = removeFileSensor(devEui);
            if (!removed) {
                undo.pendingFile.push_back(devEui);
            } else if (*removed) {
                ++undo.removed;
            }
        }
    }
    // Then each kept sensor, checked against its copy. While a sensor of the file may stand in its place
    // (its DevEUI or its index), it waits.
    const bool waitForIndex = !undo.pendingFile.empty();
    for (const auto& sensor : backup.sensors) {
        const std::string& devEui = sensor.device.dev_eui();
        KeptOutcome outcome = KeptOutcome::Pending;
        if (std::find(undo.pendingFile.begin(), undo.pendingFile.end(), devEui) == undo.pendingFile.end()) {
            outcome = restoreKept(sensor, backup.type, waitForIndex);
        }
        switch (outcome) {
            case KeptOutcome::Unchanged:
                ++undo.unchanged;
                break;
            case KeptOutcome::Mended:
                ++undo.mended;
                break;
            case KeptOutcome::PutBack:
                ++undo.putBack;
                break;
            case KeptOutcome::Pending:
                undo.pendingKept.push_back(devEui);
                break;
        }
    }
    finishBackup(backup.type, kept, undo.pendingKept, undo.pendingFile);
    return undo;
}

void SensorsManager::finishBackup(SensorType::Type type, const std::map<std::string, KeptSensor>& kept,
                                  const std::vector<std::string>& lost,
                                  const std::vector<std::string>& fileDevEuis) {
    if (lost.empty() && fileDevEuis.empty()) {
        replaceBackup_.remove(*logger_);
        return;
    }
    // The next start tries again: the kept sensors not yet checked whole, and the sensors of the file not
    // yet removed (which only exist once the creations had begun).
    SensorsReplaceBackup::Contents left{type, {}, fileDevEuis, !fileDevEuis.empty()};
    for (const auto& devEui : lost) {
        if (const auto found = kept.find(devEui); found != kept.end()) {
            left.sensors.push_back(found->second);
        }
    }
    replaceBackup_.write(left, *logger_);
}

bool SensorsManager::init() {
    finishInterruptedChanges();
    putBackUnfinishedReplace();
    return true;
}

bool SensorsManager::putBackUnfinishedReplace() {
    if (!replaceBackup_.exists()) {
        return true;
    }
    const auto backup = replaceBackup_.read(*logger_);
    if (!backup) {
        // Never taken for an empty one, nor left to stop every later import.
        replaceBackup_.setAside(*logger_);
        return false;
    }
    const ReplaceUndo undo = undoReplace(*backup);
    const std::size_t whole = undo.putBack + undo.mended + undo.unchanged;
    const std::string checked = "checked against the backup: " + std::to_string(undo.putBack) +
                                " put back, " + std::to_string(undo.mended) + " mended, " +
                                std::to_string(undo.unchanged) + " unchanged";
    if (undo.pendingKept.empty() && undo.pendingFile.empty()) {
        logger_->warn() << "A sensors replace import was interrupted and is undone: the "
                        << backup->sensors.size() << " sensors it replaced are as they were (" << checked
                        << "), " << undo.removed << " sensors of its file are removed.";
        return true;
    }
    logger_->warn() << "A sensors replace import was interrupted and is undone in part: " << whole
                    << " of the " << backup->sensors.size() << " sensors it replaced are as they were ("
                    << checked << "), " << undo.removed
                    << " sensors of its file are removed; still pending in the backup: "
                    << (undo.pendingKept.empty()
                            ? std::string("no replaced sensor")
                            : "the replaced sensors " + StringUtil::Join(undo.pendingKept, ", "))
                    << ", "
                    << (undo.pendingFile.empty()
                            ? std::string("no sensor of the file")
                            : "the sensors of the file " + StringUtil::Join(undo.pendingFile, ", "))
                    << ".";
    return false;
}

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
        entry.globalIndex.reset();
        indexed.push_back(std::move(entry));
    }
    return indexed;
}

std::optional<SensorsImportResult> SensorsManager::checkRoom(std::size_t backupBytes, std::size_t replaced,
                                                             std::size_t entries) {
    const auto& store = GlobalManager::GetInstance().getBridgeCoreManager().getBridgeDbManager();
    const auto use = store.spaceUse();
    const auto indexes = bridge::db::getAllGlobalDeviceIndexes(bridgeDevices());
    struct statvfs partition {};
    if (!use || !indexes || ::statvfs(store.dbPath().parent_path().c_str(), &partition) != 0) {
        logger_->error("The room on the data partition cannot be read, no sensor is deleted or imported.");
        SensorsImportResult failed;
        failed.outcome = SensorsImportResult::Outcome::Failed;
        failed.message = "Failed to read the room on the data partition: the current sensors are kept";
        return failed;
    }
    const std::uint64_t used = (use->pages - std::min(use->freePages, use->pages)) * use->pageSize;
    const std::uint64_t perSensor = indexes->empty() ? kStoreBytesPerSensor : used / indexes->size();
    // The write-ahead log grows until it is written back into the file, one sensor's changes past it.
    const std::uint64_t walLength = (use->checkpointPages + 1) * use->pageSize + perSensor;
    std::uint64_t need = 2 * static_cast<std::uint64_t>(backupBytes) +
                         (walLength > use->walBytes ? walLength - use->walBytes : 0) +
                         (entries > replaced ? entries - replaced : 0) * perSensor;
    // For what no estimate sees: another program's writes, a write-back that waits for a reader.
    need += need / 4 + kRoomMargin;
    const std::uint64_t room = static_cast<std::uint64_t>(partition.f_bavail) * partition.f_frsize;
    if (room >= need) {
        return std::nullopt;
    }
    logger_->error() << "The data partition has " << room / 1024 << " KiB free and the replace may write "
                     << need / 1024 << " KiB, no sensor is deleted or imported.";
    SensorsImportResult refusal;
    refusal.outcome = SensorsImportResult::Outcome::Failed;
    refusal.message =
        "Failed to erase the current sensors, none is imported: the data partition has not room enough for "
        "the replace (" +
        std::to_string(need / 1024) + " KiB needed, " + std::to_string(room / 1024) +
        " KiB free), the current sensors are kept";
    return refusal;
}

SensorsImportResult SensorsManager::undoDeletions(SensorType::Type type,
                                                  const std::vector<std::string>& devEuis,
                                                  const std::map<std::string, KeptSensor>& kept) {
    SensorsImportResult result;
    for (const auto& devEui : devEuis) {
        if (restoreKept(kept.at(devEui), type, false) == KeptOutcome::Pending) {
            result.lost.push_back(devEui);
        }
    }
    finishBackup(type, kept, result.lost, {});
    result.outcome = SensorsImportResult::Outcome::Failed;
    result.message = "Failed to erase the current sensors, none is imported: ";
    result.message +=
        result.lost.empty()
            ? "the current sensors are kept as they were"
            : "these sensors could not be put back and are lost: " + StringUtil::Join(result.lost, ", ") +
                  ", the others are kept as they were";
    return result;
}

SensorsImportResult SensorsManager::undoFullReplace(const SensorsReplaceBackup::Contents& backup,
                                                    const std::string& devEui) {
    logger_->error() << "The data partition is full: the register store cannot hold sensor " << devEui
                     << ", the replace is undone whole.";
    const ReplaceUndo undo = undoReplace(backup);
    SensorsImportResult result;
    result.outcome = SensorsImportResult::Outcome::Failed;
    result.lost = undo.pendingKept;
    result.message =
        "Failed to import the sensors: the data partition is full (the register store cannot "
        "hold sensor " +
        devEui + "), the replace is undone and ";
    if (undo.pendingKept.empty() && undo.pendingFile.empty()) {
        result.message += "the current sensors are kept as they were";
        return result;
    }
    logger_->warn() << "The replace is undone but for these sensors, which stay in its backup for the next "
                       "try: "
                    << StringUtil::Join(undo.pendingKept, ", ")
                    << (undo.pendingKept.empty() || undo.pendingFile.empty() ? "" : ", ")
                    << StringUtil::Join(undo.pendingFile, ", ");
    result.message +=
        "these sensors could not be put back yet: " +
        (undo.pendingKept.empty() ? std::string("none") : StringUtil::Join(undo.pendingKept, ", ")) +
        (undo.pendingFile.empty() ? std::string()
                                  : ", these sensors of the file could not be removed yet: " +
                                        StringUtil::Join(undo.pendingFile, ", ")) +
        "; they stay in the backup for the next start, the others are kept as they were";
    return result;
}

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
    // Sensors that an interrupted replace deleted, and that the start could not give back (ChirpStack
    // was not there yet), come back first: a new replace would write its own backup over theirs.
    if (replaceBackup_.exists() && !putBackUnfinishedReplace()) {
        logger_->error(
            "The sensors of an interrupted replace cannot all be put back, no sensor is imported.");
        result.outcome = SensorsImportResult::Outcome::Failed;
        result.message = "Failed to put back the sensors of an interrupted replace: none is imported";
        return result;
    }
    const bool replace = mode == SensorsCsvImportMode::Enum::Replace;
    // The replaced sensors as they were, by DevEUI, until the file's sensor of that DevEUI is created.
    std::map<std::string, KeptSensor> kept;
    SensorsReplaceBackup::Contents backup{type, {}, {}, false};
    if (replace) {
        auto current = keepSensorsOfType(type);
        if (!current) {
            logger_->error("The sensors to replace cannot be read, no sensor is deleted or imported.");
            result.outcome = SensorsImportResult::Outcome::Failed;
            result.message = "Failed to read the current sensors: they are kept, none is imported";
            return result;
        }
        if (auto refusal = checkReplace(entries, type, current->size())) {
            return std::move(*refusal);
        }
        // On the disk before the first deletion: a crash or a power cut from here on loses no sensor.
        backup.sensors = *current;
        for (const auto& entry : entries) {
            backup.fileDevEuis.push_back(entry.sensor->getDevEui().getData());
        }
        const auto backupText = replaceBackup_.text(backup, *logger_);
        if (backupText) {
            if (auto refusal = checkRoom(backupText->size(), current->size(), entries.size())) {
                return std::move(*refusal);
            }
        }
        if (!backupText || !replaceBackup_.write(*backupText, *logger_)) {
            logger_->error(
                "The sensors to replace cannot be kept on the disk, no sensor is deleted or imported.");
            result.outcome = SensorsImportResult::Outcome::Failed;
            result.message = "Failed to keep a copy of the current sensors: they are kept, none is imported";
            return result;
        }
        std::vector<std::string> devEuis;
        for (auto& sensor : *current) {
            devEuis.push_back(sensor.device.dev_eui());
            kept.emplace(devEuis.back(), std::move(sensor));
        }
        const bool allDeleted = deleteSensorsInOrder(devEuis) == devEuis.size();
        // From here on the sensors that bear a kept DevEUI are the file's: the next start must know it.
        backup.creating = true;
        if (!allDeleted || !replaceBackup_.write(backup, *logger_)) {
            logger_->error(
                "The sensors to replace cannot all be deleted, no sensor is imported: those "
                "deleted are put back.");
            return undoDeletions(type, devEuis, kept);
        }
    }
    std::set<std::string> createdEuis;
    for (const auto& entry : orderImportEntries(entries, type, replace, *logger_)) {
        const std::string& devEui = entry.sensor->getDevEui().getData();
        foundation::SqliteProtectService::ClearLastFailure();
        auto [sensor, status] =
            createSensor(*entry.sensor, entry.globalIndex.value_or(0), entry.globalIndex.has_value());
        if (status == SensorCreationStatus::LimitReached) {
            logger_->warn("Max sensor limit reached while importing sensors. We stop here.");
            break;
        }
        // A sensor created without its first downlink, or that cannot be read back, exists all the same:
        // leaving it out of the reply would hide it, putting back the one it replaces would fail over it,
        // and a later "add" of the same file would report it as existing.
        if (status != SensorCreationStatus::Created &&
            status != SensorCreationStatus::CreatedWithoutDownlink) {
            logger_->warn() << "Failed to create sensor with DevEUI " << devEui << ", error type: " << status;
            // Every later creation would fail the same way, and a replace half done is no replace.
            if (replace && foundation::SqliteProtectService::LastFailureCode() == SQLITE_FULL) {
                return undoFullReplace(backup, devEui);
            }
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
        createdEuis.insert(devEui);
        result.created.push_back(std::move(sensor));
    }
    for (const auto& entry : entries) {
        const std::string& devEui = entry.sensor->getDevEui().getData();
        if (createdEuis.count(devEui) == 0 && std::find(result.notImported.begin(), result.notImported.end(),
                                                        devEui) == result.notImported.end()) {
            result.notImported.push_back(devEui);
        }
    }
    for (const auto& devEui : result.notImported) {
        if (const auto found = kept.find(devEui);
            found != kept.end() && restoreKept(found->second, type, false) == KeptOutcome::Pending) {
            result.lost.push_back(devEui);
        }
    }
    if (replace) {
        finishBackup(type, kept, result.lost, {});
    }
    if (!result.notImported.empty()) {
        logger_->warn() << "Sensors not imported: " << StringUtil::Join(result.notImported, ", ");
    }
    return result;
}

}  // namespace qim::panel
