/*
 * Makes the sensors' registers available as objects of the gateway device itself, stack index 0,
 * by handing the object service and a false flag to the base class's helpers. Setup holds the
 * index guard while it prepares that device, subscribes and loads the sensors.
 */
#include "apps/bacnet-gate/BacnetModeObjectService.h"

#include "apps/bacnet-gate/BacnetObjService.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"

namespace qim::bacnetgate {

BacnetModeObjectService::BacnetModeObjectService(BacnetManager& manager, BacnetObjService& objects)
    : AbsBacnetViewModeService(manager, "object"), objects_(objects) {}

bool BacnetModeObjectService::setup() {
    logger_->info() << "Setting up (load already-known sensors)";
    DeviceIndexGuard guard(manager_, 0);
    if (!guard) {
        return false;
    }
    // Each later step stands left of "&& ok", so it runs even after a failure.
    bool ok = setupGatewayDevice();
    ok = subscribeToSensorsCreatedEvent() && ok;
    ok = loadKnownSensors() && ok;
    return ok;
}

bool BacnetModeObjectService::addSensor(const std::string& devEui) {
    return addSensorObjects(objects_, devEui, false);
}

void BacnetModeObjectService::addMissingObjects(const std::vector<std::string>& devEuis) {
    std::size_t made = 0;
    std::size_t sensors = 0;
    for (const auto& devEui : devEuis) {
        const std::size_t of = addMissingSensorObjects(objects_, devEui, false);
        made += of;
        // Results 3, 0 and 2 give made = 5 and sensors = 2.
        sensors += of > 0 ? 1 : 0;
    }
    tellMissingObjectsAdded(made, sensors);
}

bool BacnetModeObjectService::removeSensor(const std::string& /*devEui*/) {
    logger_->error() << "Removing sensor not implemented yet";
    return false;
}

}  // namespace qim::bacnetgate
