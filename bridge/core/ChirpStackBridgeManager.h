#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/device.pb.h"
#include "api/device_profile.pb.h"
#include "bridge/core/BridgeStatus.h"
#include "bridge/core/IProfileUpdatedPublisher.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::core {

class ChirpStackManager;

// The bridge's ChirpStack operations: a device is created with its keys or not at all, a profile is
// deleted or its mapping and codec changed only while no device uses it, profile names are unique, and a
// downlink can be held back while one is queued. No operation throws; ChirpStack failures are logged by
// the API wrappers and once more here with the DevEUI or profile id.
class ChirpStackBridgeManager : public foundation::AbsManager {
public:
    // All three must outlive the manager.
    ChirpStackBridgeManager(const foundation::AbsLogger& rootLogger, ChirpStackManager& connection,
                            IProfileUpdatedPublisher& events);
    ~ChirpStackBridgeManager() override;
    ChirpStackBridgeManager(const ChirpStackBridgeManager&) = delete;
    ChirpStackBridgeManager& operator=(const ChirpStackBridgeManager&) = delete;

    bool init() override;

    // Creates the device, then its keys; keys refused remove the device again (the keys' status is returned).
    BridgeStatus createDeviceWithKeys(const api::Device& device, const api::DeviceKeys& keys);
    // Deletes the keys (a failure is only logged), then the device; the device deletion's status.
    BridgeStatus rollbackDeviceCreation(const std::string& devEui);
    // Gives the device a session without a join (DevAddr, session keys, frame counters).
    BridgeStatus activateDevice(const api::DeviceActivation& activation);
    // The keys, then the device (rollbackDeviceCreation); a device whose deletion fails after its keys
    // were deleted gets them back as it had them (ERROR when it cannot). The device deletion's status.
    BridgeStatus deleteDevice(const std::string& devEui);
    std::optional<api::Device> getDevice(const std::string& devEui);
    // Whether the device has its keys: false for a device without keys or no device at all, nothing
    // when ChirpStack cannot tell.
    std::optional<bool> deviceHasKeys(const std::string& devEui);
    // The same, saying whether a missing device is ChirpStack's silence (not reached, no answer within
    // the deadline, a failed channel) rather than an answer about this device.
    struct DeviceLookup {
        std::optional<api::Device> device;
        bool chirpStackUnavailable = false;
    };
    DeviceLookup lookUpDevice(const std::string& devEui);
    // Replaces the stored device by the given one: NotFound when ChirpStack does not know it, the
    // reading's status when it could not be read, Internal when the update failed.
    BridgeStatus updateDevice(const std::string& devEui, const api::Device& device);
    BridgeStatus updateDevice(const api::Device& device);
    // Replaces the stored keys (after flushing the device's join nonces): NotFound when none exist,
    // Internal when the update failed.
    BridgeStatus updateDeviceKeys(const std::string& devEui, const api::DeviceKeys& keys);
    BridgeStatus updateDeviceKeys(const api::DeviceKeys& keys);
    // The device, then its keys; the keys are left alone when the device update failed. The first
    // failure's status.
    BridgeStatus applyDeviceChanges(const api::Device& device, const api::DeviceKeys& keys);
    // The first 500 devices of the profile, by DevEUI.
    std::optional<std::vector<api::DeviceListItem>> listDevicesByProfile(const std::string& deviceProfileId);
    std::optional<uint32_t> countDevicesUsingProfile(const std::string& deviceProfileId);
    std::optional<bool> isDeviceProfileInUse(const std::string& deviceProfileId);
    // gRPC's status number: 9 (FAILED_PRECONDITION) while devices use it, 13 (INTERNAL) when that cannot be
    // counted, else the deletion's code.
    grpc::StatusCode deleteDeviceProfile(const std::string& deviceProfileId);
    // Writes the profile; the mapping (description) and codec change only while no device uses it (else 7).
    BridgeStatus updateDeviceProfileMappingAndCodec(api::DeviceProfile& profile,
                                                    const std::string& description,
                                                    const std::string& codecScript);
    // Writes every field of the new profile; the mapping and codec through the in-use check above. On
    // success announces "bridge/profile/updated".
    BridgeStatus updateDeviceProfile(const api::DeviceProfile& newProfile);
    std::optional<api::DeviceProfile> getDeviceProfile(const std::string& deviceProfileId);
    // getDeviceProfile for each id, the reads issued concurrently; in the order of the ids.
    std::vector<std::optional<api::DeviceProfile>> getEachDeviceProfile(const std::vector<std::string>& ids);
    std::optional<api::DeviceProfile> getDeviceProfileOfDevice(const std::string& devEui);
    // The same, saying whether a missing profile is ChirpStack's silence (not reached, no answer within
    // the deadline, a failed channel) rather than an answer about this device.
    struct DeviceProfileLookup {
        std::optional<api::DeviceProfile> profile;
        bool chirpStackUnavailable = false;
        // ChirpStack answered that it has no such profile (any other missing one is its failure).
        bool notFound = false;
    };
    DeviceProfileLookup lookUpDeviceProfileOfDevice(const std::string& devEui);
    // getDeviceProfile, saying the same.
    DeviceProfileLookup lookUpDeviceProfile(const std::string& deviceProfileId);
    std::optional<std::string> getCodecScriptOfDevice(const std::string& devEui);
    // The tenant's profile whose name is exactly this one.
    std::optional<api::DeviceProfile> findDeviceProfileByName(const std::string& name);
    // AlreadyExists when a profile of that name exists; on Success the new id is in newId.
    BridgeStatus createDeviceProfile(const api::DeviceProfile& profile, std::string& newId);
    // A question, not an operation: false also when the queue could not be read (logged).
    bool hasQueuedDownlink(const std::string& devEui);
    // With checkQueue, Success without sending (queued keeps no id) while an item waits for the device;
    // otherwise queued is the item with its new id.
    BridgeStatus enqueueDownlink(const api::DeviceQueueItem& item, api::DeviceQueueItem& queued,
                                 bool checkQueue);

    // A profile without the tag "BRAND" = "TAVRIN" belongs to a third-party sensor.
    static bool isThirdPartyProfile(const api::DeviceProfile& profile);

private:
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    ChirpStackManager& connection_;
    IProfileUpdatedPublisher& events_;
};

}  // namespace qim::bridge::core
