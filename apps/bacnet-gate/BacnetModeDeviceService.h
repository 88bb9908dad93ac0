#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/bacnet-gate/AbsBacnetViewModeService.h"
#include "bridge/core/ChirpStackCallCanceller.h"
#include "foundation/logger/TalliedLogger.h"

namespace qim::bridge::core {
class ChirpStackBridgeManager;
}
namespace qim::foundation {
class RestartableTimer;
}

namespace qim::bacnetgate {

class BacnetObjService;
class BacnetTxService;

// Device mode: every sensor is a virtual BACnet device routed behind the gateway on the virtual
// network, named "QO-TX #<n>" or "TP-TX #<n>", with the sensor's location tag and profile name, and its
// registers are objects of that device numbered within it. Follows the sensors created, their location
// (sensors updated) and their profile's name (profile updated).
class BacnetModeDeviceService : public AbsBacnetViewModeService {
public:
    static constexpr std::uint16_t kDefaultVirtualNetwork = 2;
    static constexpr std::uint32_t kDefaultTavrinBase = 10001;
    static constexpr std::uint32_t kDefaultThirdPartyBase = 20001;

    // How often the texts of devices made while ChirpStack was silent are asked for again.
    static constexpr unsigned kTextsRetryMs = 30000;

    BacnetModeDeviceService(BacnetManager& manager, bridge::core::ChirpStackBridgeManager& chirpStack,
                            BacnetObjService& objects, BacnetTxService& tx,
                            unsigned textsRetryMs = kTextsRetryMs);
    // Stops first.
    ~BacnetModeDeviceService() override;

    // The gateway device and the subscriptions; the known sensors follow in startSensors.
    bool setup() override;
    // Makes the known sensors' virtual devices on a thread of its own while the loop answers. Once a
    // ChirpStack call of the start fails for ChirpStack's silence (whichever call it is), the start
    // asks nothing more: one deadline in all.
    void startSensors() override;
    // Ends the start's thread and the retry of texts; their ChirpStack calls in flight and those of the
    // bus handlers are cancelled, and the handlers' later calls fail at once until the next start.
    void stop() override;
    // Whether the start's sensors are all made (or the start was stopped).
    bool sensorsLoaded();
    std::optional<std::uint16_t> virtualNetwork() const override { return virtualNetwork_; }
    // The virtual device, its objects, then its I-Am; false when the device could not be made or an
    // object failed (the others are still made). A sensor for which the routed device table (500
    // virtual devices) has no slot left gets no device and costs no ChirpStack call: it is noted for
    // sensorsAdded's line, and is no failure of the view mode.
    bool addSensor(const std::string& devEui) override;
    // Only in the sensors' virtual devices that exist: a sensor whose device is still to be made gets
    // all its objects with it.
    void addMissingObjects(const std::vector<std::string>& devEuis) override;
    // One ERROR line for the sensors noted since the last: how many have no virtual device, and which.
    void sensorsAdded() override;
    // Names at most this many sensors in that line, then how many more.
    static constexpr std::size_t kUnplacedNamed = 100;
    bool removeSensor(const std::string& devEui) override;

    // The new device's stack index; none (ERROR line) when the sensor's place cannot be read or the
    // device cannot be made. Location and model name that ChirpStack does not give are "Unknown" (ERROR
    // line) until the sensor's update, its profile's, or the periodic retry sets them.
    std::optional<std::uint16_t> createVirtualDeviceForSensor(const std::string& devEui);
    bool addSensorRegisters(const std::string& devEui);
    // Applies the sensor's current location tag and profile name to its virtual device.
    bool updateSensor(const std::string& devEui);
    // Applies the profile's name to the virtual devices of the sensors that use it.
    bool onProfileUpdated(const std::string& profileId);
    // (location, profile name) from ChirpStack, the profile's name as last read; location "Unknown"
    // without a "LOCATION" tag (a tallied WARN). None without asking while the start has found ChirpStack
    // silent. ChirpStack away writes no line here: the callers tell it once for all the sensors that wait
    // (one WARN with their count; one INFO when a look-up succeeds again).
    struct SensorTexts {
        std::optional<std::pair<std::string, std::string>> locationAndProfile;
        bool chirpStackAway = false;  // none for want of ChirpStack
    };
    SensorTexts getSensorLocationAndProfile(const std::string& devEui);
    // Asks ChirpStack and keeps the name for the profile's other sensors.
    std::optional<std::string> getProfileName(const std::string& profileId);
    // The sensors whose virtual devices still show "Unknown" texts for want of ChirpStack.
    std::size_t sensorsAwaitingTexts();
    bool subscribeToSensorsUpdatedEvent();
    bool subscribeToProfileUpdatedEvent();

private:
    void loadSensors();
    std::optional<std::string> cachedProfileName(const std::string& profileId);
    // With textsMutex_ held: a call found ChirpStack silent (the start asks nothing more).
    void noteSilenceLocked();
    // With textsMutex_ held: one WARN per outage, with the count of sensors waiting for their texts.
    void tellAwayLocked();
    // With textsMutex_ held: the retry runs while a sensor awaits its texts.
    void armRetryLocked();
    void retryPendingTexts();

    bridge::core::ChirpStackBridgeManager& chirpStack_;
    BacnetObjService& objects_;
    BacnetTxService& tx_;
    std::uint16_t virtualNetwork_;
    unsigned textsRetryMs_;
    // The ChirpStack calls of the start's thread, of the retry and of the bus handlers (sensors
    // created, updated, profile updated), cancelled by stop.
    bridge::core::ChirpStackCallCanceller calls_;
    // Guards the members below; never held across a ChirpStack call or the stack mutex.
    std::mutex textsMutex_;
    bool starting_ = false;
    bool loaded_ = false;
    bool chirpStackSilent_ = false;
    // An outage told and not yet over, and why ChirpStack was last found away.
    bool away_ = false;
    std::string awayReason_;
    std::map<std::string, std::string> profileNames_;
    // The profiles the start failed to read: its other sensors do not ask again.
    std::set<std::string> failedProfiles_;
    std::set<std::string> pendingTexts_;
    // The sensors left without a virtual device since the last line about them, in order.
    std::vector<std::string> unplaced_;
    std::unique_ptr<foundation::RestartableTimer> retryTimer_;
    std::thread loader_;
    // A tag missing from many sensors: one line of a kind per interval.
    logger::TalliedLogger tagLines_{*logger_};
};

// The tag's value; the default (WARN line listing the tags) when absent.
std::string getTagValue(const std::map<std::string, std::string>& tags, const std::string& key,
                        const std::string& defaultValue, const foundation::AbsLogger& logger);

}  // namespace qim::bacnetgate
