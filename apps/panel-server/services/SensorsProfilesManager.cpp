/*
 * Reads device profiles from ChirpStack and converts them to sensor profile items. A listing goes
 * page by page: ChirpStack gives the entries of a page, the bridge then reads the whole profiles
 * by their ids, and those that convert are kept in list order. Single lookups go to the bridge by
 * id or by name; some return null whatever went wrong, others a status that tells a missing
 * profile from a failed read. The two maps are built from a list the caller already holds, without
 * asking ChirpStack again.
 */
#include "apps/panel-server/services/SensorsProfilesManager.h"

#include "api/device_profile.pb.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/DeviceProfileApi.h"
#include "foundation/logger/LogLevel.h"

namespace qim::panel {

namespace {

// Each profile's value text under its key text, in list order (the later of equal keys wins).
template <typename Key, typename Value>
std::unordered_map<std::string, std::string> MapBy(const SensorProfileItems& profiles, Key key, Value value) {
    // Key and value are pointers to getters, so one loop serves both directions. Null entries are
    // skipped.
    std::unordered_map<std::string, std::string> map;
    for (const auto& profile : profiles) {
        if (profile) {
            // Assigning through operator[] is what lets the later entry win; emplace would keep
            // the first.
            map[((*profile).*key)()] = ((*profile).*value)();
        }
    }
    return map;
}

}  // namespace

// The header initialises mistakes_ from *logger_, so logger_ must stay declared before it.
SensorsProfilesManager::SensorsProfilesManager(const foundation::AbsLogger& rootLogger,
                                               bridge::core::ChirpStackManager& chirpStack,
                                               bridge::core::ChirpStackBridgeManager& bridge)
    : logger_(rootLogger.createSubLogger("sensorsProfiles", foundation::LogLevel::TRACE)),
      chirpStack_(chirpStack),
      bridge_(bridge) {}

SensorsProfilesManager::~SensorsProfilesManager() = default;

// The brand is tested on converted items, so profiles of other brands are read too. With strict,
// an unreadable profile therefore fails its page whatever its brand would have been.
std::optional<SensorProfileItems> SensorsProfilesManager::getAllSensorsProfiles(
    std::optional<SensorType::Type> type, bool strict) {
    return fetchAllPages<SensorProfileItem>(
        [this](std::uint32_t offset, std::uint32_t limit, bool strictPage) {
            return getSensorsProfilesPage(offset, limit, strictPage);
        },
        kChirpStackPageSize, strict,
        [&type](const SensorProfileItem& item) { return !type || item.getType().getType() == *type; });
}

std::optional<ListedPage<SensorProfileItem>> SensorsProfilesManager::getSensorsProfilesPage(
    std::uint32_t offset, std::uint32_t limit, bool strict) {
    // A failed listing (logged by the API) is a failure: an empty list would say the tenant has none.
    const auto response = chirpStack_.getDeviceProfileApi().getDeviceProfiles(limit, offset, "");
    if (!response) {
        return std::nullopt;
    }
    ListedPage<SensorProfileItem> page;
    // Counts what ChirpStack listed, not what is kept: 100 entries of which 3 cannot be converted
    // give listed 100 and 97 items.
    page.listed = static_cast<std::size_t>(response->result_size());
    if (response->total_count() == 0) {
        page.listed = 0;
        return page;
    }
    std::vector<std::string> ids;
    ids.reserve(page.listed);
    for (const auto& entry : response->result()) {
        ids.push_back(entry.id());
    }
    // Read concurrently, judged in list order.
    const auto profiles = bridge_.getEachDeviceProfile(ids);
    // The answers are matched to the entries by index, so a profile that could not be read must
    // keep its empty place in the vector.
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        const auto& entry = response->result(static_cast<int>(i));
        const auto& profile = profiles[i];
        if (!profile) {
            logger_->warn() << "deviceProfile id '" << entry.id() << "' cannot be retrieved.";
            if (strict) {
                // The items already converted are dropped with the page.
                return std::nullopt;
            }
            continue;
        }
        auto item = SensorProfileItem::FromChirpStack(*profile, *logger_);
        if (!item) {
            logger_->warn() << "deviceProfile id '" << entry.id() << "' (name: '" << entry.name()
                            << "') cannot be converted.";
            if (strict) {
                return std::nullopt;
            }
            continue;
        }
        page.items.push_back(std::move(item));
    }
    return page;
}

// Null stands for a failed read as well as a failed conversion; a caller that must tell them apart
// uses getSensorProfileItem.
std::unique_ptr<SensorProfileItem> SensorsProfilesManager::getSensorProfile(const std::string& id) {
    const auto profile = bridge_.getDeviceProfile(id);
    if (!profile) {
        return nullptr;
    }
    return SensorProfileData::FromChirpStack(*profile, *logger_);
}

std::unique_ptr<SensorProfileItem> SensorsProfilesManager::getSensorProfileByName(const std::string& name) {
    const auto profile = bridge_.findDeviceProfileByName(name);
    if (!profile) {
        return nullptr;
    }
    return SensorProfileData::FromChirpStack(*profile, *logger_);
}

std::pair<std::shared_ptr<const SensorProfileItem>, LookupStatus>
SensorsProfilesManager::getSensorProfileItem(const ProfileId& id) {
    const auto lookup = bridge_.lookUpDeviceProfile(id.getData());
    // Tested before the empty profile, so that an unknown id is not reported as ChirpStack's
    // failure.
    if (lookup.notFound) {
        mistakes_.log(foundation::LogLevel::WARN,
                      "deviceProfile id '" + id.getData() + "' cannot be retrieved from ChirpStack.");
        return {nullptr, LookupStatus::NotFound};
    }
    if (!lookup.profile) {
        // ChirpStack's failure, already logged by the call.
        return {nullptr, LookupStatus::Error};
    }
    auto item = SensorProfileData::FromChirpStack(*lookup.profile, *logger_);
    if (!item) {
        logger_->warn() << "deviceProfile id '" << id.getData() << "' cannot be fetched from ChirpStack.";
        return {nullptr, LookupStatus::Error};
    }
    return {std::move(item), LookupStatus::Found};
}

std::pair<std::shared_ptr<const SensorProfileData>, LookupStatus>
SensorsProfilesManager::getSensorProfileData(const ProfileId& id) {
    auto [item, status] = getSensorProfileItem(id);
    if (status != LookupStatus::Found) {
        return {nullptr, status};
    }
    // The cast shares ownership with item. A profile that exists but is only a plain
    // SensorProfileItem ends as Error, not NotFound.
    auto data = std::dynamic_pointer_cast<const SensorProfileData>(item);
    if (!data) {
        logger_->warn() << "deviceProfile id '" << id.getData()
                        << "' is incomplete: it isn't a SensorProfileData.";
        return {nullptr, LookupStatus::Error};
    }
    return {std::move(data), LookupStatus::Found};
}

std::unordered_map<std::string, std::string> SensorsProfilesManager::MapNamesById(
    const SensorProfileItems& profiles) {
    return MapBy(profiles, &SensorProfileItem::getId, &SensorProfileItem::getName);
}

// Profiles {id 1, name A} and {id 2, name A} give the single entry A to 2.
std::unordered_map<std::string, std::string> SensorsProfilesManager::MapIdsByName(
    const SensorProfileItems& profiles) {
    return MapBy(profiles, &SensorProfileItem::getName, &SensorProfileItem::getId);
}

}  // namespace qim::panel
