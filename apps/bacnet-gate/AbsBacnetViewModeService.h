#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logger/SubLoggerHelper.h"

namespace qim::foundation {
class ConfManager;
}
namespace qim::bridge::db {
class BridgeDbManager;
}
namespace qim::bridge::core {
class BridgeEventManager;
}

namespace qim::bacnetgate {

class BacnetManager;
class BacnetObjService;

// How the sensors appear on the BACnet network: as objects of the gateway device (object mode) or as
// virtual devices routed behind it (device mode). Both modes set the gateway device up the same way,
// load the sensors known at start and follow the sensors created later.
class AbsBacnetViewModeService {
public:
    // The maker's BACnet identity, the same for the gateway and every virtual device.
    static constexpr std::uint16_t kVendorIdentifier = GW_BACNET_VENDOR_ID;
    static constexpr const char* kVendorName = GW_BACNET_VENDOR_NAME;
    static constexpr const char* kGatewayName = "QO-KESTO LoRaWAN";

    AbsBacnetViewModeService(BacnetManager& manager, const std::string& loggerName);
    virtual ~AbsBacnetViewModeService() = default;
    AbsBacnetViewModeService(const AbsBacnetViewModeService&) = delete;
    AbsBacnetViewModeService& operator=(const AbsBacnetViewModeService&) = delete;

    virtual bool setup() = 0;
    // Once the loop runs: what the start does beyond setup (nothing by default).
    virtual void startSensors() {}
    // Before the loop ends: ends what the start left running on the service's own threads, at once
    // (nothing by default). A later start may follow.
    virtual void stop() {}
    // Device mode: the virtual network behind the gateway; object mode: none.
    virtual std::optional<std::uint16_t> virtualNetwork() const = 0;
    virtual bool addSensor(const std::string& devEui) = 0;
    virtual bool removeSensor(const std::string& devEui) = 0;

    // "bacnet.gateway.network", read at each call; none (WARN line) when missing or outside 1..65534.
    std::optional<std::uint16_t> gatewayNetwork() const;

    // The gateway's Device values, its Network Port and the routed table (gateway only); true when
    // every step succeeded. Called with the gateway device selected.
    bool setupGatewayDevice();
    bool configureGatewayNetworkPort();
    bool enableVirtualDevices();
    // addSensor for every sensor of the bridge database, own brand first; false when the list cannot be
    // read, a sensor failed or loadStopped_ was set before the last one.
    bool loadKnownSensors();
    // "bridge/sensors/created" -> addSensor for each DevEUI, for the life of the process.
    bool subscribeToSensorsCreatedEvent();
    // After the sensors of a start or of a created event were added (nothing by default).
    virtual void sensorsAdded() {}
    // The objects of these sensors that the service does not serve yet, made from their rows in the
    // store (those of sensors stored by an older version, made once ChirpStack answered); nothing by
    // default.
    virtual void addMissingObjects(const std::vector<std::string>& /*devEuis*/) {}

    // A text cut to at most `length` bytes: a longer one ends with "..." and never splits a UTF-8
    // character.
    static std::string Truncate(const std::string& text, std::size_t length);

protected:
    // The sensor's register objects, in the gateway device or in its virtual device; false when its
    // registers cannot be read or an object failed (the others are still made).
    bool addSensorObjects(BacnetObjService& objects, const std::string& devEui, bool inDevice);
    // The sensor's register objects that do not exist yet; how many were made (none when its registers
    // cannot be read, logged).
    std::size_t addMissingSensorObjects(BacnetObjService& objects, const std::string& devEui, bool inDevice);
    // The INFO line of addMissingObjects, when any object was made.
    void tellMissingObjectsAdded(std::size_t objects, std::size_t sensors) const;

    // Set by a stop: loadKnownSensors adds no further sensor.
    std::atomic<bool> loadStopped_{false};
    BacnetManager& manager_;
    foundation::ConfManager& conf_;
    const bridge::db::BridgeDbManager& db_;
    bridge::core::BridgeEventManager& events_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::uint32_t gatewayInstance_;
    std::string applicationSoftwareVersion_;
    std::string description_;
    std::string firmwareRevision_;
    std::string location_;
    std::string modelName_;
};

}  // namespace qim::bacnetgate
