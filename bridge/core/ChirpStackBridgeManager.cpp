/*
 * Carries out device, key, profile and downlink operations by joining single ChirpStack calls with
 * the checks and compensating steps they need. Operations fetch the device or profile API from the
 * connection when they run; the manager keeps no device or profile state. The lookUp methods tell
 * ChirpStack's silence from its answers, and the simpler getters drop that detail. Deleting a
 * profile or changing its mapping or codec first goes through countDevicesUsingProfile.
 */
#include "bridge/core/ChirpStackBridgeManager.h"

#include "bridge/core/ChirpStackCallCanceller.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/DeviceApi.h"
#include "bridge/core/DeviceProfileApi.h"
#include "bridge/model/ProtobufUtil.h"

namespace qim::bridge::core {

namespace {
constexpr uint32_t kListingPageSize = 500;

int Code(grpc::StatusCode code) { return static_cast<int>(code); }

// A channel that failed answers UNAVAILABLE at once; a hung server lets the deadline pass.
bool IsSilence(grpc::StatusCode code) {
    // Other codes, such as NOT_FOUND or PERMISSION_DENIED, count as answers, so callers do not
    // report ChirpStack as unavailable for them.
    return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED;
}
}  // namespace

ChirpStackBridgeManager::ChirpStackBridgeManager(const foundation::AbsLogger& rootLogger,
                                                 ChirpStackManager& connection,
                                                 IProfileUpdatedPublisher& events)
    : logger_(rootLogger.createSubLogger("bridge/chirp", 0)), connection_(connection), events_(events) {}

ChirpStackBridgeManager::~ChirpStackBridgeManager() = default;

bool ChirpStackBridgeManager::init() { return true; }

bool ChirpStackBridgeManager::isThirdPartyProfile(const api::DeviceProfile& profile) {
    return !DeviceProfileApi::isTavrinProfile(profile);
}

BridgeStatus ChirpStackBridgeManager::createDeviceWithKeys(const api::Device& device,
                                                           const api::DeviceKeys& keys) {
    DeviceApi& api = connection_.getDeviceApi();
    const grpc::StatusCode created = api.createDevice(device);
    // A refused creation returns without a rollback: the DevEUI may belong to a device that
    // existed before, which the rollback would delete.
    if (created != grpc::StatusCode::OK) {
        logger_->trace() << "[gRPC status: " << Code(created)
                         << "] Failed to create device in ChirpStack with devEui: " << device.dev_eui();
        return grpcStatusToBridgeStatus(Code(created));
    }
    const grpc::StatusCode keysCreated = api.createDeviceKeys(keys);
    if (keysCreated == grpc::StatusCode::OK) {
        return BridgeStatus::Success;
    }
    logger_->trace() << "[gRPC status: " << Code(keysCreated)
                     << "] Failed to create device keys in ChirpStack with devEui: " << keys.dev_eui();
    // A device without keys cannot join; removing it lets a later retry create both.
    rollbackDeviceCreation(device.dev_eui());
    return grpcStatusToBridgeStatus(Code(keysCreated));
}

BridgeStatus ChirpStackBridgeManager::rollbackDeviceCreation(const std::string& devEui) {
    DeviceApi& api = connection_.getDeviceApi();
    const grpc::StatusCode keysDeleted = api.deleteDeviceKeys(devEui);
    // The device is deleted whatever came of its keys. When createDeviceWithKeys was refused the
    // keys there is usually nothing to delete, so a failure here must not stop the second step.
    if (keysDeleted != grpc::StatusCode::OK) {
        logger_->trace() << "[gRPC status: " << Code(keysDeleted)
                         << "] Failed to delete device keys in ChirpStack with devEui: " << devEui;
    }
    const grpc::StatusCode deleted = api.deleteDevice(devEui);
    if (deleted != grpc::StatusCode::OK) {
        logger_->trace() << "[gRPC status: " << Code(deleted)
                         << "] Failed to rollback delete device in ChirpStack with devEui: " << devEui;
    }
    return grpcStatusToBridgeStatus(Code(deleted));
}

BridgeStatus ChirpStackBridgeManager::activateDevice(const api::DeviceActivation& activation) {
    const grpc::StatusCode activated = connection_.getDeviceApi().activateDevice(activation);
    if (activated != grpc::StatusCode::OK) {
        logger_->trace() << "[gRPC status: " << Code(activated)
                         << "] Failed to activate device in ChirpStack with devEui: " << activation.dev_eui();
    }
    return grpcStatusToBridgeStatus(Code(activated));
}

BridgeStatus ChirpStackBridgeManager::deleteDevice(const std::string& devEui) {
    DeviceApi& api = connection_.getDeviceApi();
    // Read first: a device whose deletion fails once its keys are gone gets them back, since a device
    // without keys can neither join nor be read whole.
    auto [keys, looked] = api.lookUpDeviceKeys(devEui);
    // Only silence stops the deletion. With NOT_FOUND, or another error that is an answer, keys
    // stays empty and the deletion goes on, with nothing to restore later.
    if (!keys && IsSilence(looked)) {
        // ChirpStack is away: nothing is tried, rather than wait out each call's deadline in turn.
        return grpcStatusToBridgeStatus(Code(looked));
    }
    // The restore below sends this message as it stands, so it is made to name this device
    // whatever the lookup filled in.
    if (keys) {
        keys->set_dev_eui(devEui);
    }
    const BridgeStatus status = rollbackDeviceCreation(devEui);
    if (status == BridgeStatus::Success) {
        return status;
    }
    logger_->trace() << "[BridgeStatus: " << status
                     << "] Failed to delete device in ChirpStack with devEui: " << devEui;
    // After NotFound there is no device left to hold keys. After another failure the keys may be
    // gone while the device remains, so the copy is written back.
    if (keys && status != BridgeStatus::NotFound) {
        const grpc::StatusCode restored = api.createDeviceKeys(*keys);
        // ALREADY_EXISTS means that the keys are still in place, as when their deletion was what
        // failed, so there is no loss to log.
        if (restored != grpc::StatusCode::OK && restored != grpc::StatusCode::ALREADY_EXISTS) {
            logger_->error() << "[gRPC status: " << Code(restored) << "] Device " << devEui
                             << " is left without its keys by its failed deletion";
        }
    }
    return status;
}

std::optional<bool> ChirpStackBridgeManager::deviceHasKeys(const std::string& devEui) {
    const auto [keys, code] = connection_.getDeviceApi().lookUpDeviceKeys(devEui);
    if (keys) {
        return true;
    }
    // NOT_FOUND is the only code that gives a no. Another one, for example DEADLINE_EXCEEDED, ends
    // as an empty optional, which a caller must not read as false.
    if (code == grpc::StatusCode::NOT_FOUND) {
        return false;
    }
    return std::nullopt;
}

std::optional<api::Device> ChirpStackBridgeManager::getDevice(const std::string& devEui) {
    return lookUpDevice(devEui).device;
}

ChirpStackBridgeManager::DeviceLookup ChirpStackBridgeManager::lookUpDevice(const std::string& devEui) {
    DeviceLookup lookup;
    auto [response, code] = connection_.getDeviceApi().getDevice(devEui);
    // The code matters only without a response: UNAVAILABLE sets the flag, while NOT_FOUND leaves
    // it false, so the caller can tell silence from an answer about this device.
    if (!response) {
        lookup.chirpStackUnavailable = IsSilence(code);
        return lookup;
    }
    if (!response->has_device()) {
        logger_->info() << "Device not found in ChirpStack with devEui: " << devEui;
        return lookup;
    }
    lookup.device = response->device();
    return lookup;
}

BridgeStatus ChirpStackBridgeManager::updateDevice(const std::string& devEui, const api::Device& device) {
    DeviceApi& api = connection_.getDeviceApi();
    // Read first, because the update itself reports only success or failure and could not tell a
    // missing device. The read goes by devEui but the write by the DevEUI inside device, so both
    // must name the same one.
    auto [response, code] = api.getDevice(devEui);
    if (!response || code != grpc::StatusCode::OK) {
        logger_->error() << "A problem occurred when tried to get device in ChirpStack with devEui: "
                         << devEui << ", cannot update it.";
        // A missing response with code OK becomes Internal, since converting OK would report
        // success for an update that never ran.
        return code != grpc::StatusCode::OK ? grpcStatusToBridgeStatus(Code(code)) : BridgeStatus::Internal;
    }
    if (!response->has_device()) {
        logger_->warn() << "Device not found in ChirpStack with devEui: " << devEui;
        return BridgeStatus::NotFound;
    }
    // The given device replaces the stored one in every field.
    if (!api.updateDevice(device)) {
        logger_->error() << "Failed to update device in ChirpStack with devEui: " << device.dev_eui();
        return BridgeStatus::Internal;
    }
    return BridgeStatus::Success;
}

BridgeStatus ChirpStackBridgeManager::updateDevice(const api::Device& device) {
    return updateDevice(device.dev_eui(), device);
}

BridgeStatus ChirpStackBridgeManager::updateDeviceKeys(const std::string& devEui,
                                                       const api::DeviceKeys& keys) {
    DeviceApi& api = connection_.getDeviceApi();
    // As in updateDevice, the DevEUI in keys must equal devEui. The keys read are neither compared
    // nor merged with the new ones.
    const auto current = api.getDeviceKeys(devEui);
    if (!current || !current->has_device_keys()) {
        logger_->error() << "Device keys not found in ChirpStack with devEui: " << devEui;
        return BridgeStatus::NotFound;
    }
    if (!api.updateDeviceKeys(keys)) {
        logger_->error() << "Failed to update device keys in ChirpStack with devEui: " << keys.dev_eui();
        return BridgeStatus::Internal;
    }
    return BridgeStatus::Success;
}

BridgeStatus ChirpStackBridgeManager::updateDeviceKeys(const api::DeviceKeys& keys) {
    return updateDeviceKeys(keys.dev_eui(), keys);
}

BridgeStatus ChirpStackBridgeManager::applyDeviceChanges(const api::Device& device,
                                                         const api::DeviceKeys& keys) {
    if (const BridgeStatus status = updateDevice(device.dev_eui(), device); status != BridgeStatus::Success) {
        logger_->error() << "Failed to apply device changes to ChirpStack for device: " << device.dev_eui();
        return status;
    }
    // The device update is not undone when this step fails: the new device fields are then already
    // stored, although the status returned is a failure.
    if (const BridgeStatus status = updateDeviceKeys(keys.dev_eui(), keys); status != BridgeStatus::Success) {
        logger_->warn() << "Failed to apply device keys changes to ChirpStack for device: " << keys.dev_eui();
        return status;
    }
    return BridgeStatus::Success;
}

std::optional<std::vector<api::DeviceListItem>> ChirpStackBridgeManager::listDevicesByProfile(
    const std::string& deviceProfileId) {
    const auto response = connection_.getDeviceApi().getDevices(kListingPageSize, 0, deviceProfileId);
    if (!response) {
        // A call that its thread's owner cancelled (a stop) is no problem of ChirpStack's.
        if (!ChirpStackCallCanceller::BoundCancelled()) {
            logger_->error() << "A problem occurred when listing devices by profile ID in ChirpStack for id: "
                             << deviceProfileId;
        }
        return std::nullopt;
    }
    std::vector<api::DeviceListItem> devices;
    // The page size caps the copy as well as the request: 3 results give n = 3, while an answer of
    // 600 would be cut to 500.
    const int n = std::min<int>(response->result_size(), static_cast<int>(kListingPageSize));
    devices.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        devices.push_back(response->result(i));
    }
    return devices;
}

std::optional<uint32_t> ChirpStackBridgeManager::countDevicesUsingProfile(
    const std::string& deviceProfileId) {
    const auto response = connection_.getDeviceApi().getDevicesByProfile(deviceProfileId);
    if (!response) {
        logger_->error() << "A problem occurred when tried to list devices for device profile id: "
                         << deviceProfileId;
        return std::nullopt;
    }
    return response->total_count();
}

std::optional<bool> ChirpStackBridgeManager::isDeviceProfileInUse(const std::string& deviceProfileId) {
    const auto count = countDevicesUsingProfile(deviceProfileId);
    if (!count) {
        return std::nullopt;
    }
    return *count != 0;
}

grpc::StatusCode ChirpStackBridgeManager::deleteDeviceProfile(const std::string& deviceProfileId) {
    const auto count = countDevicesUsingProfile(deviceProfileId);
    // Without a count the profile is treated as possibly used and kept: this INTERNAL comes from
    // the check, before a deletion was asked for.
    if (!count) {
        logger_->error() << "A problem occurred when checking if device profile is in use for id: "
                         << deviceProfileId << ", cannot delete it.";
        return grpc::StatusCode::INTERNAL;
    }
    if (*count > 0) {
        logger_->info() << "Cannot delete device profile with id: " << deviceProfileId
                        << " - it is currently in use by " << *count << " device(s)";
        return grpc::StatusCode::FAILED_PRECONDITION;
    }
    const grpc::StatusCode code = connection_.getDeviceProfileApi().deleteDeviceProfile(deviceProfileId);
    if (code != grpc::StatusCode::OK) {
        logger_->trace() << "[gRPC status: " << Code(code)
                         << "] Failed to delete device profile in ChirpStack with id: " << deviceProfileId;
    }
    return code;
}

// Expects profile to hold the stored description and codec, with the wanted ones passed beside it:
// the difference between the two decides whether the in-use check runs. On Success profile holds
// what was written.
BridgeStatus ChirpStackBridgeManager::updateDeviceProfileMappingAndCodec(api::DeviceProfile& profile,
                                                                         const std::string& description,
                                                                         const std::string& codecScript) {
    const std::string& id = profile.id();
    // The registers of the profile's sensors were made from the current mapping and codec.
    if (description != profile.description() || codecScript != profile.payload_codec_script()) {
        const auto count = countDevicesUsingProfile(id);
        if (!count) {
            logger_->error() << "A problem occurred when checking if device profile is in use for id: " << id
                             << ", cannot update it.";
            return BridgeStatus::Internal;
        }
        // The refusal covers the whole write: with 2 devices on the profile and a new codec, a
        // changed name in the same message is not stored either.
        if (*count > 0) {
            logger_->info()
                << "Cannot update device profile with id: " << id
                << " - it is currently used by devices, and some of the changes require it to be unused";
            return BridgeStatus::FailedPrecondition;
        }
        // Reached only with a count of 0. The runtime is set along with the script, so that
        // ChirpStack runs it as JavaScript even if the stored profile had another runtime.
        profile.set_description(description);
        profile.set_payload_codec_script(codecScript);
        profile.set_payload_codec_runtime(api::JS);
    }
    // With mapping and codec unchanged the code comes straight here without a count, so other
    // fields, such as the name, can change while sensors use the profile.
    if (!connection_.getDeviceProfileApi().updateDeviceProfile(profile)) {
        logger_->error() << "Failed to update device profile in ChirpStack with id: " << id;
        return BridgeStatus::Internal;
    }
    return BridgeStatus::Success;
}

BridgeStatus ChirpStackBridgeManager::updateDeviceProfile(const api::DeviceProfile& newProfile) {
    const std::string& id = newProfile.id();
    if (id.empty()) {
        logger_->error() << "Cannot update undefined device profile: profile ID is empty";
        return BridgeStatus::InvalidArgument;
    }
    auto lookup = lookUpDeviceProfile(id);
    // Silence has to be tested before the missing profile, for it leaves profile empty too and
    // would otherwise be reported as NotFound.
    if (lookup.chirpStackUnavailable) {
        logger_->error() << "ChirpStack did not answer the read of device profile " << id
                         << ", cannot update it.";
        return BridgeStatus::Unavailable;
    }
    const auto& current = lookup.profile;
    if (!current) {
        // Most often an id a client named: the lookup has told it.
        logger_->debug() << "Device profile not found in ChirpStack with id: " << id;
        return BridgeStatus::NotFound;
    }
    // Takes the new fields but puts back the stored mapping, codec and runtime, because the call
    // below compares against them; otherwise the new values would equal themselves and skip the
    // in-use check. Say the stored description is A and the new one B: with 2 devices on the
    // profile FailedPrecondition comes back, with none the description becomes B and the profile
    // is written.
    api::DeviceProfile toWrite = newProfile;
    toWrite.set_description(current->description());
    toWrite.set_payload_codec_script(current->payload_codec_script());
    toWrite.set_payload_codec_runtime(current->payload_codec_runtime());
    const BridgeStatus status = updateDeviceProfileMappingAndCodec(toWrite, newProfile.description(),
                                                                   newProfile.payload_codec_script());
    // The order of the && announces only what was written. By then the profile is stored, so a
    // failed announcement is logged and the status stays Success.
    if (status == BridgeStatus::Success && !events_.publishProfileUpdatedEvent(id)) {
        logger_->warn() << "Failed to announce device profile update for id: " << id;
    }
    return status;
}

std::optional<api::DeviceProfile> ChirpStackBridgeManager::getDeviceProfile(
    const std::string& deviceProfileId) {
    return lookUpDeviceProfile(deviceProfileId).profile;
}

ChirpStackBridgeManager::DeviceProfileLookup ChirpStackBridgeManager::lookUpDeviceProfile(
    const std::string& deviceProfileId) {
    DeviceProfileLookup lookup;
    auto [response, code] = connection_.getDeviceProfileApi().getDeviceProfileWithCode(deviceProfileId);
    if (!response) {
        // Both flags may stay false, for example on PERMISSION_DENIED: the profile is then missing
        // because of another failure, neither silence nor a plain no.
        lookup.chirpStackUnavailable = IsSilence(code);
        lookup.notFound = code == grpc::StatusCode::NOT_FOUND;
        return lookup;
    }
    if (!response->has_device_profile()) {
        logger_->info() << "Device profile not found in ChirpStack with id: " << deviceProfileId;
        lookup.notFound = true;
        return lookup;
    }
    lookup.profile = std::move(*response->mutable_device_profile());
    return lookup;
}

std::vector<std::optional<api::DeviceProfile>> ChirpStackBridgeManager::getEachDeviceProfile(
    const std::vector<std::string>& ids) {
    auto responses = connection_.getDeviceProfileApi().getEachDeviceProfile(ids);
    std::vector<std::optional<api::DeviceProfile>> profiles;
    profiles.reserve(responses.size());
    // responses[i] belongs to ids[i], and a missing profile keeps its place as an empty entry:
    // when the second of 3 ids fails, the result is a profile, an empty entry and a profile.
    // Dropping it would shift later profiles onto wrong ids.
    for (std::size_t i = 0; i < responses.size(); ++i) {
        auto& response = responses[i];
        if (response && !response->has_device_profile()) {
            logger_->info() << "Device profile not found in ChirpStack with id: " << ids[i];
        }
        if (!response || !response->has_device_profile()) {
            profiles.emplace_back(std::nullopt);
            continue;
        }
        profiles.emplace_back(std::move(*response->mutable_device_profile()));
    }
    return profiles;
}

std::optional<api::DeviceProfile> ChirpStackBridgeManager::getDeviceProfileOfDevice(
    const std::string& devEui) {
    return lookUpDeviceProfileOfDevice(devEui).profile;
}

ChirpStackBridgeManager::DeviceProfileLookup ChirpStackBridgeManager::lookUpDeviceProfileOfDevice(
    const std::string& devEui) {
    DeviceProfileLookup lookup;
    const DeviceLookup device = lookUpDevice(devEui);
    // notFound stays false here even when the device does not exist, since no profile was asked
    // for; only silence is carried over from the device's lookup.
    if (!device.device) {
        lookup.chirpStackUnavailable = device.chirpStackUnavailable;
        return lookup;
    }
    return lookUpDeviceProfile(device.device->device_profile_id());
}

std::optional<std::string> ChirpStackBridgeManager::getCodecScriptOfDevice(const std::string& devEui) {
    const auto profile = getDeviceProfileOfDevice(devEui);
    // Empty means that the profile could not be had; a profile without a codec gives an empty
    // string instead.
    if (!profile) {
        return std::nullopt;
    }
    return profile->payload_codec_script();
}

std::optional<api::DeviceProfile> ChirpStackBridgeManager::findDeviceProfileByName(const std::string& name) {
    const auto response = connection_.getDeviceProfileApi().getDeviceProfiles(kListingPageSize, 0, name);
    if (!response) {
        return std::nullopt;
    }
    // The search matches parts of names; only an exact name is the same profile.
    for (const auto& entry : response->result()) {
        if (entry.name() != name) {
            continue;
        }
        // The listing entry serves for its id only; the whole profile takes a second read. The
        // first exact match decides, so a failed read here ends the search with an empty result.
        auto profile = getDeviceProfile(entry.id());
        if (!profile) {
            logger_->error() << "Failed to get device profile details in ChirpStack for profile with id: "
                             << entry.id();
        }
        return profile;
    }
    return std::nullopt;
}

BridgeStatus ChirpStackBridgeManager::createDeviceProfile(const api::DeviceProfile& profile,
                                                          std::string& newId) {
    if (findDeviceProfileByName(profile.name())) {
        logger_->warn() << "Device profile with name: " << profile.name()
                        << " already exists in ChirpStack, cannot create it.";
        return BridgeStatus::AlreadyExists;
    }
    const auto id = connection_.getDeviceProfileApi().createDeviceProfile(profile);
    // An empty id counts as a failure too, since the new profile could not be addressed by it;
    // newId is then left untouched.
    if (!id || id->empty()) {
        logger_->error() << "Failed to create device profile in ChirpStack";
        return BridgeStatus::Internal;
    }
    newId = *id;
    return BridgeStatus::Success;
}

bool ChirpStackBridgeManager::hasQueuedDownlink(const std::string& devEui) {
    const auto response = connection_.getDeviceApi().getDeviceQueueItemsCount(devEui);
    if (!response) {
        logger_->warn() << "Failed to get queue items for device " << devEui
                        << ", assuming payload is not queued";
        return false;
    }
    // The level is tested first because the text of the whole queue is costly to build and would
    // be wasted with trace off.
    if (logger_->isLevelEnabled(0)) {
        logger_->trace() << "Device " << devEui << " has " << response->total_count()
                         << " item(s) currently queued in ChirpStack\nItem(s) details: "
                         << model::protoMessageLogText(*response);
    }
    return response->total_count() != 0;
}

BridgeStatus ChirpStackBridgeManager::enqueueDownlink(const api::DeviceQueueItem& item,
                                                      api::DeviceQueueItem& queued, bool checkQueue) {
    // Without checkQueue the queue is not read at all. With it, 1 waiting item ends the call
    // before sending; a failed read counts as none waiting, so the downlink is then sent.
    if (checkQueue && hasQueuedDownlink(item.dev_eui())) {
        logger_->debug() << "Skipping downlink: a payload is already queued for device " << item.dev_eui();
        return BridgeStatus::Success;
    }
    std::string id;
    const grpc::StatusCode code = connection_.getDeviceApi().enqueueDeviceQueueItem(item, id);
    const BridgeStatus status = grpcStatusToBridgeStatus(Code(code));
    // queued is written only once ChirpStack has taken the item; after a failure it keeps what the
    // caller passed in. The id is set after the copy, which would overwrite it.
    if (status == BridgeStatus::Success) {
        queued = item;
        queued.set_id(id);
    }
    // A failure is logged once, by the device API that received ChirpStack's answer.
    return status;
}

}  // namespace qim::bridge::core
