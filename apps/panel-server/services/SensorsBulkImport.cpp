// The bulk operations of SensorsManager: the sensors of one brand, their deletion, and the creation of
// the sensors of an imported CSV file.
#include <algorithm>
#include <map>
#include <set>

#include "api/device.pb.h"
#include "apps/panel-server/services/ChirpStackEventLogManager.h"
#include "apps/panel-server/services/SensorsManager.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/DeviceApi.h"
#include "bridge/db/BridgeDbDevicesService.h"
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

std::optional<std::vector<SensorImportEntry>> SensorsManager::keepSensorsOfType(SensorType::Type type) {
    const auto sensors = getAllSensorsOfType(type, RegisterFilter(std::in_place), true);
    if (!sensors) {
        return std::nullopt;
    }
    const auto detailed = getSensorsData(*sensors, true);
    if (!detailed) {
        return std::nullopt;
    }
    const auto indexes = bridge::db::getAllGlobalDeviceIndexes(bridgeDevices());
    if (!indexes) {
        logger_->error("The global indexes of the sensors cannot be read.");
        return std::nullopt;
    }
    std::vector<SensorImportEntry> kept;
    kept.reserve(detailed->size());
    for (const auto& sensor : *detailed) {
        // What an export holds: the values of the configuration registers, not the readings.
        auto copy = std::make_shared<SensorData>(*sensor);
        SensorConfig config;
        for (const auto& reg : sensor->getConfig()) {
            if (reg->getIsConfig() && !reg->getIsMetadata()) {
                config.push_back(reg);
            }
        }
        copy->setConfig(std::move(config));
        const auto index = indexes->find(sensor->getDevEui().getData());
        kept.push_back({index == indexes->end() ? std::nullopt : std::optional<std::int32_t>(index->second),
                        std::move(copy)});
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

bool SensorsManager::putBack(const SensorImportEntry& kept, SensorType::Type type) {
    const std::string& devEui = kept.sensor->getDevEui().getData();
    std::optional<std::int32_t> globalIndex = kept.globalIndex;
    if (globalIndex) {
        // A sensor of the file may hold that index now.
        const bool ownBrand = type == SensorType::Type::Tavrin;
        const auto index = bridge::model::fromGlobalDeviceIndex(*globalIndex, ownBrand);
        const auto used =
            index ? bridgeDevices().isDeviceIndexUsedInBrand(
                        ownBrand ? bridge::model::DeviceType::TAVRIN : bridge::model::DeviceType::THIRD_PARTY,
                        *index)
                  : std::optional<bool>(true);
        if (!used || *used) {
            logger_->warn() << "Sensor " << devEui << " cannot be put back with its global index "
                            << *globalIndex << ", it gets the first free index";
            globalIndex.reset();
        }
    }
    const auto [sensor, status] =
        createSensor(*kept.sensor, globalIndex.value_or(0), globalIndex.has_value());
    if (status == SensorCreationStatus::Created || status == SensorCreationStatus::CreatedWithoutDownlink) {
        logger_->info() << "Sensor " << devEui << " is put back as it was before the import.";
        return true;
    }
    logger_->error() << "Sensor " << devEui
                     << " was deleted by the import and cannot be put back, it is lost, error type: "
                     << status;
    return false;
}

bool SensorsManager::restoreKept(const SensorImportEntry& kept, SensorType::Type type) {
    const std::string& devEui = kept.sensor->getDevEui().getData();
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
    if (!*inChirpStack && *inStore) {
        // The registers are kept as they were: the device and its keys again make the sensor whole.
        api::Device device;
        api::DeviceKeys keys;
        kept.sensor->ToChirpStack(device, keys, chirpStack_.getApplicationId());
        if (chirpStackBridge_.createDeviceWithKeys(device, keys) == BridgeStatus::Success) {
            logger_->info() << "Sensor " << devEui << " is put back in ChirpStack beside its kept registers.";
            return true;
        }
    }
    // Rather wholly gone than half: the deletion is finished, then the sensor is created anew.
    if (bridge_.deleteDevice(devEui) != BridgeStatus::Success) {
        logger_->error() << "Sensor " << devEui
                         << " stays half deleted (in ChirpStack or in the register store only), it is lost";
        return false;
    }
    eventLog_.onSensorRemoved(devEui);
    return putBack(kept, type);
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
    // The replaced sensors as they were, by DevEUI, until the file's sensor of that DevEUI is created.
    std::map<std::string, SensorImportEntry> kept;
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
        std::vector<std::string> devEuis;
        for (auto& sensor : *current) {
            devEuis.push_back(sensor.sensor->getDevEui().getData());
            kept.emplace(devEuis.back(), std::move(sensor));
        }
        const std::size_t deleted = deleteSensorsInOrder(devEuis);
        if (deleted < devEuis.size()) {
            logger_->error(
                "The sensors to replace cannot all be deleted, no sensor is imported: those "
                "deleted are put back.");
            for (std::size_t i = 0; i < deleted; ++i) {
                if (!putBack(kept.at(devEuis[i]), type)) {
                    result.lost.push_back(devEuis[i]);
                }
            }
            if (!restoreKept(kept.at(devEuis[deleted]), type)) {
                result.lost.push_back(devEuis[deleted]);
            }
            result.outcome = SensorsImportResult::Outcome::Failed;
            result.message = "Failed to erase the current sensors, none is imported: ";
            result.message += result.lost.empty() ? "the current sensors are kept as they were"
                                                  : "these sensors could not be put back and are lost: " +
                                                        StringUtil::Join(result.lost, ", ") +
                                                        ", the others are kept as they were";
            return result;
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
    if (!result.notImported.empty()) {
        logger_->warn() << "Sensors not imported: " << StringUtil::Join(result.notImported, ", ");
    }
    return result;
}

}  // namespace qim::panel
