// The bulk operations of SensorsManager: the sensors of one brand, their deletion, and the creation of
// the sensors of an imported CSV file.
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

bool SensorsManager::putBack(const KeptSensor& kept, SensorType::Type type) {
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
        return true;
    }
    logger_->error() << "Sensor " << devEui
                     << " was deleted by the import and cannot be put back, it is lost, bridge status: "
                     << status;
    return false;
}

bool SensorsManager::restoreKept(const KeptSensor& kept, SensorType::Type type) {
    const std::string& devEui = kept.device.dev_eui();
    // Its deletion, or the creation of its replacement, may have stopped between ChirpStack and the
    // register store.
    const auto inChirpStack = chirpStack_.getDeviceApi().deviceExists(devEui);
    const auto inStore = bridgeDevices().deviceExists(devEui);
    if (!inChirpStack || !inStore) {
        logger_->error() << "Sensor " << devEui << " cannot be checked, it may be lost or half deleted";
        return false;
    }
    if (*inChirpStack && *inStore) {
        return true;
    }
    if (!*inChirpStack && !*inStore) {
        return putBack(kept, type);
    }
    // Rather wholly gone than half: the deletion is finished, then the sensor is put back whole (its queue
    // and session with it).
    if (bridge_.deleteDevice(devEui) != BridgeStatus::Success) {
        logger_->error() << "Sensor " << devEui
                         << " stays half deleted (in ChirpStack or in the register store only), it is lost";
        return false;
    }
    eventLog_.onSensorRemoved(devEui);
    return putBack(kept, type);
}

void SensorsManager::finishBackup(SensorType::Type type, const std::map<std::string, KeptSensor>& kept,
                                  const std::vector<std::string>& lost) {
    if (lost.empty()) {
        replaceBackup_.remove(*logger_);
        return;
    }
    // The next start tries again to give them back.
    SensorsReplaceBackup::Contents left{type, {}, {}};
    for (const auto& devEui : lost) {
        if (const auto found = kept.find(devEui); found != kept.end()) {
            left.sensors.push_back(found->second);
        }
    }
    replaceBackup_.write(left, *logger_);
}

bool SensorsManager::init() {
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
    std::map<std::string, KeptSensor> kept;
    for (const auto& sensor : backup->sensors) {
        kept.emplace(sensor.device.dev_eui(), sensor);
    }
    // First the sensors the import had made, or half made: without them the brand holds what it held
    // before, within the sensor limit and its indexes. Before the first creation, a sensor that bears a
    // kept DevEUI is the old one, never deleted or put back already.
    std::size_t removed = 0;
    for (const auto& devEui : backup->fileDevEuis) {
        if (!backup->creating && kept.count(devEui) != 0) {
            continue;
        }
        const auto inChirpStack = chirpStack_.getDeviceApi().deviceExists(devEui);
        const auto inStore = bridgeDevices().deviceExists(devEui);
        if (!inChirpStack || !inStore || (!*inChirpStack && !*inStore)) {
            continue;
        }
        if (bridge_.deleteDevice(devEui) == BridgeStatus::Success) {
            logger_->debug() << "Sensor " << devEui << " of the interrupted import is removed.";
            eventLog_.onSensorRemoved(devEui);
            ++removed;
        } else {
            logger_->error() << "Sensor " << devEui << " of the interrupted import cannot be removed";
        }
    }
    std::vector<std::string> lost;
    for (const auto& sensor : backup->sensors) {
        if (!restoreKept(sensor, backup->type)) {
            lost.push_back(sensor.device.dev_eui());
        }
    }
    finishBackup(backup->type, kept, lost);
    if (lost.empty()) {
        logger_->warn() << "A sensors replace import was interrupted and is undone: the "
                        << backup->sensors.size() << " sensors it replaced are as they were, " << removed
                        << " sensors of its file are removed.";
        return true;
    }
    logger_->warn() << "A sensors replace import was interrupted and is undone but for these sensors, which "
                       "cannot be put back yet: "
                    << StringUtil::Join(lost, ", ");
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
        if (!restoreKept(kept.at(devEui), type)) {
            result.lost.push_back(devEui);
        }
    }
    finishBackup(type, kept, result.lost);
    result.outcome = SensorsImportResult::Outcome::Failed;
    result.message = "Failed to erase the current sensors, none is imported: ";
    result.message +=
        result.lost.empty()
            ? "the current sensors are kept as they were"
            : "these sensors could not be put back and are lost: " + StringUtil::Join(result.lost, ", ") +
                  ", the others are kept as they were";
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
        SensorsReplaceBackup::Contents backup{type, *current, {}, false};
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
        if (const auto found = kept.find(devEui); found != kept.end() && !restoreKept(found->second, type)) {
            result.lost.push_back(devEui);
        }
    }
    if (replace) {
        finishBackup(type, kept, result.lost);
    }
    if (!result.notImported.empty()) {
        logger_->warn() << "Sensors not imported: " << StringUtil::Join(result.notImported, ", ");
    }
    return result;
}

}  // namespace qim::panel
