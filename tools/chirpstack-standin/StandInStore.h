/*
 * Declares an in-memory store with two ways in: plain methods that seed and inspect the state
 * directly, and methods that take a ChirpStack request and return a gRPC status. Both work on the
 * same four maps, so what is seeded shows in the calls and what a call changes can be read back.
 * Normalised ids link the records: a device names its application and profile, and each
 * application names its tenant. Inspecting methods return copies, so holding a result does not tie
 * the caller to the store.
 */
#pragma once

#include <grpcpp/support/status.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/application.pb.h"
#include "api/device.pb.h"
#include "api/device_profile.pb.h"
#include "api/tenant.pb.h"

namespace qim::testing {

// The stand-in's in-memory ChirpStack state and what each call does to it, answered with ChirpStack's
// status codes. Not thread-safe: its owner serialises the calls.
class StandInStore {
public:
    // Seeding; throws std::invalid_argument on malformed ids, duplicates and unknown parents.
    std::string addTenant(api::Tenant tenant);
    // Returns the id in normal form, which may be spelled differently from the one passed in.
    std::string addApplication(api::Application application);
    // An empty tenant id makes the profile a global one.
    std::string addDeviceProfile(api::DeviceProfile profile);
    void addDevice(api::Device device);
    // An update as ChirpStack's own interface makes it: the device replaced, its update time now.
    void changeDevice(api::Device device);
    // Replaces any keys the device already has; an unknown device throws.
    void setDeviceKeys(api::DeviceKeys keys);
    void setDeviceActivation(api::DeviceActivation activation);
    // Returns the item's id, made here if the item had none.
    std::string addQueueItem(api::DeviceQueueItem item);
    // Sets the last-seen time to now and nothing else.
    void touchDevice(const std::string& devEui);
    // Starts a new session for a known device, replacing the old one.
    void joinDevice(const std::string& devEui, const std::string& joinEui, const std::string& devAddr);

    std::vector<api::Tenant> tenants() const;
    std::vector<api::Application> applications() const;
    std::vector<api::DeviceProfile> deviceProfiles() const;
    // The single-record readers give nothing for a malformed id as well as for an unknown one.
    std::optional<api::DeviceProfile> deviceProfile(const std::string& id) const;
    std::vector<api::Device> devices() const;
    std::optional<api::Device> device(const std::string& devEui) const;
    std::optional<api::DeviceKeys> deviceKeys(const std::string& devEui) const;
    std::optional<api::DeviceActivation> deviceActivation(const std::string& devEui) const;
    std::vector<api::DeviceQueueItem> queue(const std::string& devEui) const;
    // How often flushDevNonces succeeded for the device.
    int devNonceFlushes(const std::string& devEui) const;

    void clear();

    grpc::Status listTenants(const api::ListTenantsRequest& req, api::ListTenantsResponse& resp) const;

    grpc::Status createApplication(const api::CreateApplicationRequest& req,
                                   api::CreateApplicationResponse& resp);
    grpc::Status listApplications(const api::ListApplicationsRequest& req,
                                  api::ListApplicationsResponse& resp) const;

    grpc::Status createDevice(const api::CreateDeviceRequest& req);
    grpc::Status getDevice(const api::GetDeviceRequest& req, api::GetDeviceResponse& resp) const;
    grpc::Status updateDevice(const api::UpdateDeviceRequest& req);
    grpc::Status deleteDevice(const api::DeleteDeviceRequest& req);
    grpc::Status listDevices(const api::ListDevicesRequest& req, api::ListDevicesResponse& resp) const;
    grpc::Status createDeviceKeys(const api::CreateDeviceKeysRequest& req);
    grpc::Status getDeviceKeys(const api::GetDeviceKeysRequest& req, api::GetDeviceKeysResponse& resp) const;
    grpc::Status updateDeviceKeys(const api::UpdateDeviceKeysRequest& req);
    grpc::Status deleteDeviceKeys(const api::DeleteDeviceKeysRequest& req);
    grpc::Status flushDevNonces(const api::FlushDevNoncesRequest& req);
    grpc::Status activateDevice(const api::ActivateDeviceRequest& req);
    grpc::Status getDeviceActivation(const api::GetDeviceActivationRequest& req,
                                     api::GetDeviceActivationResponse& resp) const;
    grpc::Status enqueue(const api::EnqueueDeviceQueueItemRequest& req,
                         api::EnqueueDeviceQueueItemResponse& resp);
    grpc::Status flushQueue(const api::FlushDeviceQueueRequest& req);
    grpc::Status getQueue(const api::GetDeviceQueueItemsRequest& req,
                          api::GetDeviceQueueItemsResponse& resp) const;

    grpc::Status createDeviceProfile(const api::CreateDeviceProfileRequest& req,
                                     api::CreateDeviceProfileResponse& resp);
    grpc::Status getDeviceProfile(const api::GetDeviceProfileRequest& req,
                                  api::GetDeviceProfileResponse& resp) const;
    grpc::Status updateDeviceProfile(const api::UpdateDeviceProfileRequest& req);
    grpc::Status deleteDeviceProfile(const api::DeleteDeviceProfileRequest& req);
    grpc::Status listDeviceProfiles(const api::ListDeviceProfilesRequest& req,
                                    api::ListDeviceProfilesResponse& resp) const;

    // Lower-case hyphenated form of a UUID (hyphenated or 32 digits, any case), or nothing.
    static std::optional<std::string> NormalizeUuid(const std::string& text);
    // Lower-case form of a 16-digit DevEUI, or nothing.
    static std::optional<std::string> NormalizeEui(const std::string& text);
    // A random version 4 UUID, already in the form NormalizeUuid returns.
    static std::string NewUuid();

private:
    // Times the store sets itself; callers cannot supply them.
    struct Stamped {
        google::protobuf::Timestamp createdAt;
        google::protobuf::Timestamp updatedAt;
    };
    struct TenantRec : Stamped {
        api::Tenant tenant;
    };
    struct ApplicationRec : Stamped {
        api::Application application;
    };
    struct ProfileRec : Stamped {
        api::DeviceProfile profile;
    };
    struct KeysRec : Stamped {
        api::DeviceKeys keys;
    };
    // All that belongs to one device, so erasing the record removes it together.
    struct DeviceRec : Stamped {
        api::Device device;
        // Empty until touchDevice is called.
        std::optional<google::protobuf::Timestamp> lastSeenAt;
        // Has times of its own, apart from the device's. Several calls answer NOT_FOUND while this
        // is empty.
        std::optional<KeysRec> keys;
        // Empty until a join, a seeding or an activateDevice call sets it.
        std::optional<api::DeviceActivation> activation;
        // Oldest first: new items are added at the end.
        std::vector<api::DeviceQueueItem> queue;
        int nonceFlushes = 0;
    };

    // Normalises the ids in device and checks that the records they name exist. The application is
    // checked only when creating.
    grpc::Status checkDeviceRefs(api::Device& device, bool creating) const;

    // Keyed by normalised id, which must equal the id inside the record. A key in any other
    // spelling would never be found.
    std::map<std::string, TenantRec> tenants_;
    std::map<std::string, ApplicationRec> applications_;
    std::map<std::string, ProfileRec> profiles_;
    // Keyed by DevEUI in lower case, not by UUID.
    std::map<std::string, DeviceRec> devices_;
};

}  // namespace qim::testing
