// The bulk operations of SensorsManager: the sensors of one brand, their deletion, and the creation of
// the sensors of an imported CSV file.
#include <set>

#include "apps/panel-server/services/ChirpStackEventLogManager.h"
#include "apps/panel-server/services/SensorsManager.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/model/DeviceIndex.h"

namespace qim::panel {

using bridge::core::BridgeStatus;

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
    for (const auto& sensor : *sensors) {
        const std::string& devEui = sensor->getDevEui().getData();
        const BridgeStatus status = bridge_.deleteDevice(devEui);
        if (status != BridgeStatus::Success) {
            // Nothing is undone: the sensors deleted so far stay deleted.
            logger_->error() << "Failed to delete sensor " << devEui << ", bridge status: " << status
                             << ", the next sensors are not deleted.";
            return false;
        }
        eventLog_.onSensorRemoved(devEui);
    }
    logger_->info() << "Deleted the " << sensors->size() << " sensors of the type.";
    return true;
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

std::optional<SensorDataItems> SensorsManager::importSensors(const std::vector<SensorImportEntry>& entries,
                                                             SensorType::Type type,
                                                             SensorsCsvImportMode::Enum mode) {
    std::lock_guard lock(importMutex_);
    const bool replace = mode == SensorsCsvImportMode::Enum::Replace;
    if (replace && !deleteAllSensorsOfType(type)) {
        logger_->error("The sensors to replace cannot all be deleted, no sensor is imported.");
        return std::nullopt;
    }
    SensorDataItems created;
    for (const auto& entry : orderImportEntries(entries, type, replace, *logger_)) {
        const std::string& devEui = entry.sensor->getDevEui().getData();
        auto [sensor, status] =
            createSensor(*entry.sensor, entry.globalIndex.value_or(0), entry.globalIndex.has_value());
        if (status == SensorCreationStatus::LimitReached) {
            logger_->warn("Max sensor limit reached while importing sensors. We stop here.");
            break;
        }
        // A sensor created without its first downlink exists all the same: leaving it out of the reply
        // would hide it, and a later "add" of the same file would report it as existing.
        if (status == SensorCreationStatus::CreatedWithoutDownlink && sensor) {
            logger_->warn() << "Sensor with DevEUI " << devEui
                            << " is created, but its first configuration downlink was not sent.";
            created.push_back(std::move(sensor));
            continue;
        }
        if (status == SensorCreationStatus::Created && sensor) {
            created.push_back(std::move(sensor));
            continue;
        }
        logger_->warn() << "Failed to create sensor with DevEUI " << devEui << ", error type: " << status;
    }
    return created;
}

}  // namespace qim::panel
