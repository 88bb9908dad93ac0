#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/panel-server/models/SensorModels.h"
#include "apps/panel-server/models/SensorProfileEnums.h"
#include "apps/panel-server/models/SensorProfileModels.h"
#include "apps/panel-server/services/PagedListing.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/logger/TalliedLogger.h"

namespace qim::bridge::core {
class ChirpStackBridgeManager;
class ChirpStackManager;
}  // namespace qim::bridge::core

namespace qim::panel {

using SensorProfileItems = std::vector<std::shared_ptr<const SensorProfileItem>>;

// Reads the sensor profiles (the device profiles of the system's ChirpStack tenant) for the rest of
// panel-server: whole lists by brand, single profiles by id or name, and the name and id maps of the
// sensor CSV files. It changes no profile. Holds no state: calls from several threads meet only in
// ChirpStack.
class SensorsProfilesManager : public foundation::AbsManager {
public:
    // Both managers must outlive this one.
    SensorsProfilesManager(const foundation::AbsLogger& rootLogger,
                           bridge::core::ChirpStackManager& chirpStack,
                           bridge::core::ChirpStackBridgeManager& bridge);
    ~SensorsProfilesManager() override;

    bool init() override { return true; }

    // Every profile of the tenant, or those of one brand. Nothing when ChirpStack could not list them, or,
    // when strict, when one listed profile cannot be read or converted.
    std::optional<SensorProfileItems> getAllSensorsProfiles(std::optional<SensorType::Type> type,
                                                            bool strict);
    // One page in ChirpStack's order; profiles that cannot be read are left out (with a warning) unless
    // strict, which fails the page.
    std::optional<ListedPage<SensorProfileItem>> getSensorsProfilesPage(std::uint32_t offset,
                                                                        std::uint32_t limit, bool strict);
    // A SensorProfileData, or a plain SensorProfileItem when its revision is not supported; null when not
    // found or not a sensor profile.
    std::unique_ptr<SensorProfileItem> getSensorProfile(const std::string& id);
    std::unique_ptr<SensorProfileItem> getSensorProfileByName(const std::string& name);
    // NotFound only when ChirpStack answers that it has no such profile; Error when it could not be
    // read (ChirpStack failed or was silent) or converted.
    std::pair<std::shared_ptr<const SensorProfileItem>, LookupStatus> getSensorProfileItem(
        const ProfileId& id);
    std::pair<std::shared_ptr<const SensorProfileData>, LookupStatus> getSensorProfileData(
        const ProfileId& id);

    // The later of two profiles with the same key wins.
    static std::unordered_map<std::string, std::string> MapNamesById(const SensorProfileItems& profiles);
    static std::unordered_map<std::string, std::string> MapIdsByName(const SensorProfileItems& profiles);

private:
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    // A profile a client names that ChirpStack does not have: one line of a kind per interval.
    logger::TalliedLogger mistakes_{*logger_};
    bridge::core::ChirpStackManager& chirpStack_;
    bridge::core::ChirpStackBridgeManager& bridge_;
};

}  // namespace qim::panel
