#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "apps/panel-server/models/SensorProfileModels.h"
#include "apps/panel-server/shell/AbsApiService.h"
#include "apps/panel-server/shell/ExportHolds.h"
#include "bridge/core/BridgeStatus.h"

namespace qim::bridge::core {
class ChirpStackBridgeManager;
class ChirpStackManager;
}  // namespace qim::bridge::core

namespace qim::panel {

class SensorsManager;
class SensorsProfilesManager;

// The sensor-profile resources: the list, one profile, its creation, update and deletion, and the
// import and export of third-party profiles as ZIP bundles. Profiles live in ChirpStack, which is asked
// at each request whether sensors use a profile.
class SensorsProfilesApiService : public AbsApiService {
public:
    static constexpr std::size_t kMaxZipExportsPerToken = 4;
    // The sensor profiles kept at most (the maker's and the others, every export lists them all): a
    // creation or an import past it is refused (409 naming it).
    static constexpr std::uint32_t kMaxStoredProfiles = 256;
    static constexpr std::uint64_t kFirstZipRoom = 1024 * 1024;

    explicit SensorsProfilesApiService(const foundation::AbsLogger& httpLogger);
    void registerRoutes(ApiRoutes& v1) const override;

private:
    RestResponse getProfiles(const HttpRequest& request) const;
    RestResponse postProfile(const HttpRequest& request) const;
    RestResponse putProfile(const HttpRequest& request) const;
    RestResponse deleteProfile(const HttpRequest& request) const;
    RestResponse importZip(const HttpRequest& request) const;
    RestResponse exportZip(const HttpRequest& request) const;

    RestResponse getProfileResponse(const ProfileId& id) const;
    // The path's profile id as the client wrote it; empty, after a tallied warning, when it has not the
    // form of a ChirpStack id (no such profile can exist).
    std::optional<std::string> pathProfileId(const HttpRequest& request) const;
    // Under the creation mutex, so that two creations of one name cannot both pass ChirpStack's name
    // check, nor two creations the bound: full then tells that kMaxStoredProfiles are kept (nothing
    // created).
    std::pair<std::optional<ProfileId>, bridge::core::BridgeStatus> createProfile(
        const SensorProfileCreation& profile, bool& full) const;
    // The refusal of a creation when the bound is reached.
    static RestResponse FullAnswer();
    // FailedPrecondition also when the mapping or the codec would change while sensors of a replace's
    // backup use the profile.
    bridge::core::BridgeStatus updateProfile(const ProfileId& id, const SensorProfileCreation& profile) const;
    // 400 code 7 source "linkedSensors", the message the number of sensors that use the profile: those
    // ChirpStack lists and those a replace's backup holds.
    RestResponse linkedSensorsResponse(const std::string& id) const;

    bridge::core::ChirpStackBridgeManager& bridge_;
    bridge::core::ChirpStackManager& chirpStack_;
    SensorsProfilesManager& profiles_;
    SensorsManager& sensors_;
    // The profile ZIP files each token has on the data partition while their answers are sent, and the
    // room the next one takes (the last one's size and a quarter, kFirstZipRoom for the first).
    mutable ExportHolds zipHolds_{kMaxZipExportsPerToken};
    mutable std::mutex zipMutex_;
    mutable std::uint64_t lastZipBytes_ = 0;
    mutable std::mutex creationMutex_;
};

}  // namespace qim::panel
