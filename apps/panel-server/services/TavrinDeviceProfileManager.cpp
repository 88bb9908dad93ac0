/*
 * Walks the shipped profile folders, pushes each one's mapping and codec through the bridge, and
 * then deletes the Tavrin profiles that no loaded folder accounts for. init() checks that the
 * directory exists and hands it to scanMappingDirectory(), which calls loadProfile() for each
 * complete folder and gathers the folder names. removeStaleProfiles() takes that set last, because
 * deleting against an incomplete set would remove profiles that still have a folder. A folder that
 * fails turns the result false but does not stop the others.
 */
#include "apps/panel-server/services/TavrinDeviceProfileManager.h"

#include <exception>
#include <filesystem>
#include <optional>

#include "api/device_profile.pb.h"
#include "apps/panel-server/models/SensorProfileModels.h"
#include "apps/panel-server/services/SensorsProfilesManager.h"
#include "bridge/core/BridgeStatus.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/model/MappingModel.h"
#include "foundation/base/Constants.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/util/FileUtil.h"

namespace qim::panel {

namespace fs = std::filesystem;

using bridge::core::BridgeStatus;

namespace {

constexpr const char* kMappingFile = "mapping.json";
constexpr const char* kCodecFile = "codec.js";

// Keeps the last path component for messages: "/x/y/codec.js" gives "codec.js".
std::string FileName(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

TavrinDeviceProfileManager::TavrinDeviceProfileManager(const foundation::AbsLogger& rootLogger,
                                                       SensorsProfilesManager& profiles,
                                                       bridge::core::ChirpStackBridgeManager& bridge)
    : logger_(rootLogger.createSubLogger("TavrinDeviceProfileManager", foundation::LogLevel::TRACE)),
      profiles_(profiles),
      bridge_(bridge) {}

TavrinDeviceProfileManager::~TavrinDeviceProfileManager() = default;

bool TavrinDeviceProfileManager::init() {
    logger_->debug("Initializing device profiles...");
    const std::string path = foundation::constants::SharedProfilesFolder();
    std::error_code error;
    // With an error code this overload does not throw: a path that cannot be examined gives false
    // too and ends the start-up load like a missing one.
    if (!fs::exists(path, error)) {
        logger_->error("Mapping directory not found: " + path);
        return false;
    }
    return scanMappingDirectory(path);
}

// False when the walk threw or at least one folder failed. A folder skipped for lacking one of the
// two files counts neither as loaded nor as failed, but its name stays out of the set, so a Tavrin
// profile of that name is then treated as stale.
bool TavrinDeviceProfileManager::scanMappingDirectory(const std::string& path) {
    std::set<std::string> names;
    int loaded = 0;
    int failed = 0;
    try {
        // Sees the direct children only, in no fixed order; the order does not matter, since each
        // folder has its own name and the clean-up waits for the end of the loop.
        for (const auto& entry : fs::directory_iterator(path)) {
            // is_directory follows a symbolic link: a link to a profile folder is a profile folder.
            if (!entry.is_directory()) {
                continue;
            }
            const std::string folder = entry.path().string();
            const std::string name = entry.path().filename().string();
            const std::string mappingPath = folder + "/" + kMappingFile;
            const std::string codecPath = folder + "/" + kCodecFile;
            if (!fs::exists(mappingPath)) {
                logger_->debug() << "Skipping " << name << " (no " << mappingPath << " found)";
                continue;
            }
            if (!fs::exists(codecPath)) {
                logger_->debug() << "Skipping " << name << " (no " << codecPath << " found)";
                continue;
            }
            logger_->debug() << "Loading profile for device " << name;
            // Named before loading: a folder that fails still keeps its profile from the stale clean-up.
            names.insert(name);
            if (loadProfile(name, mappingPath, codecPath)) {
                ++loaded;
            } else {
                ++failed;
            }
        }
    } catch (const std::exception& e) {
        // Returning here skips the clean-up: the names gathered before the exception cover only
        // part of the directory, and the profiles of the folders not yet visited would look stale.
        logger_->error() << "Error scanning mapping directory: " << e.what();
        return false;
    }
    // Four good folders and a bad one give "Loaded 4 device profile(s) (1 failed)" and a false
    // result.
    std::string summary = "Loaded " + std::to_string(loaded) + " device profile(s)";
    if (failed > 0) {
        summary += " (" + std::to_string(failed) + " failed)";
    }
    logger_->info(summary);
    removeStaleProfiles(names);
    return failed == 0;
}

// Creates or updates the profile named after the folder. Both files are read and the mapping is
// parsed before the first bridge call, so a folder with an unreadable file leaves an existing
// profile as it was.
bool TavrinDeviceProfileManager::loadProfile(const std::string& name, const std::string& mappingPath,
                                             const std::string& codecPath) {
    const auto mapping = foundation::FileUtil::ReadFile(mappingPath, *logger_, false);
    if (!mapping) {
        logger_->error("Failed to open mapping file: " + FileName(mappingPath));
        return false;
    }
    const auto model = bridge::model::MappingModel::FromProfileJson(
        name, *mapping, bridge::model::DeviceType::TAVRIN, *logger_);
    if (!model) {
        logger_->error("Failed to parse mapping for device with mapping file " + FileName(mappingPath));
        return false;
    }
    const auto& lists = model->getMappings();
    // Used for the log line only. front() and back() are undefined on an empty vector, hence the
    // test; with a single list both would print the same one.
    if (!lists.empty()) {
        logger_->debug() << "Profile Name: " << name << "  - Uplink fields: " << lists.front()
                         << "  - Downlink fields: " << lists.back();
    }
    const auto codec = foundation::FileUtil::ReadFile(codecPath, *logger_, false);
    if (!codec) {
        logger_->error("Failed to open " + FileName(codecPath));
        return false;
    }

    // The name decides between update and creation. An update sends back the fetched profile under
    // its own ID, so devices that refer to that ID keep their profile.
    if (auto existing = bridge_.findDeviceProfileByName(name)) {
        const std::string id = existing->id();
        // A profile of another brand that only shares the folder's name is the operator's own.
        if (bridge::core::ChirpStackBridgeManager::isThirdPartyProfile(*existing)) {
            logger_->error() << "Profile '" << name << "' (ID: " << id
                             << ") is not a Tavrin profile: it is left unchanged";
            return false;
        }
        logger_->info() << "Profile '" << name << "' already exists (ID: " << id << "), updating profile";
        // The mapping's LoRaWAN version, regional parameters and downlink confirmation replace
        // those of the fetched profile; its other fields are not touched here before it goes to
        // the bridge with the new mapping and codec.
        existing->set_mac_version(
            static_cast<common::MacVersion>(model->getLorawanVersion().toChirpstack(*logger_)));
        existing->set_reg_params_revision(
            static_cast<common::RegParamsRevision>(model->getRegionalParameters().toChirpstack(*logger_)));
        model->getConfirmDownlinks().ToChirpstack(*existing);
        const BridgeStatus status = bridge_.updateDeviceProfileMappingAndCodec(*existing, *mapping, *codec);
        if (status == BridgeStatus::Success) {
            logger_->debug() << "Successfully updated device profile for " << name << " (ID: " << id << ")";
            return true;
        }
        // FailedPrecondition gets no error line here, yet it returns false like the other
        // statuses, so the folder still counts as failed.
        if (status != BridgeStatus::FailedPrecondition) {
            logger_->error() << "Failed to update device profile for " << name << " [status: " << status
                             << "]";
        }
        return false;
    }

    const auto data = SensorProfileData::Create(
        name, SensorType::FromTag("TAVRIN", *logger_), LoraWanVersion(model->getLorawanVersion()),
        model->getConfirmDownlinks(), *codec, *mapping, RegionalParameters(model->getRegionalParameters()));
    if (!data) {
        logger_->error("Failed to create SensorProfileData for " + name);
        return false;
    }
    api::DeviceProfile profile;
    // A new profile belongs to the tenant that ChirpStackManager holds at this moment. The ID the
    // bridge gives back serves only the log line below.
    data->ToChirpStack(profile, bridge::core::ChirpStackManager::GetInstance().getTenantId());
    std::string newId;
    if (bridge_.createDeviceProfile(profile, newId) != BridgeStatus::Success) {
        logger_->error("Failed to create device profile for " + name);
        return false;
    }
    logger_->debug() << "Successfully created device profile for " << name << " (ID: " << newId << ")";
    return true;
}

// Deletes by exact name. After a folder "a" is renamed to "b", the scan creates the profile "b",
// then finds "a" missing from the set and deletes it unless devices still use it. An empty set
// makes every listed Tavrin profile stale.
void TavrinDeviceProfileManager::removeStaleProfiles(const std::set<std::string>& names) {
    const auto tavrin = profiles_.getAllSensorsProfiles(SensorType::Type::Tavrin, false);
    // No list means the query failed, which is not the same as an empty list: nothing is deleted,
    // and the scan's result is not changed by it.
    if (!tavrin) {
        logger_->warn("Failed to retrieve Tavrin profiles from ChirpStack for stale cleanup");
        return;
    }
    for (const auto& profile : *tavrin) {
        const std::string& name = profile->getName();
        if (names.count(name) > 0) {
            continue;
        }
        const std::string& id = profile->getId();
        logger_->info() << "Removing stale Tavrin profile '" << name << "' (ID: " << id
                        << ") - no directory found";
        const auto code = bridge_.deleteDeviceProfile(id);
        // A profile in use stays in ChirpStack, and a later scan tries it again if its folder is
        // still missing. Neither this nor another deletion error stops the loop or reaches the
        // caller; the log is the only trace.
        if (code == grpc::StatusCode::FAILED_PRECONDITION) {
            logger_->warn() << "Cannot remove stale profile '" << name << "' - it is still in use by devices";
        } else if (code != grpc::StatusCode::OK) {
            logger_->error() << "Failed to remove stale profile '" << name
                             << "' [gRPC status: " << static_cast<int>(code) << "]";
        } else {
            logger_->info() << "Stale profile '" << name << "' removed successfully";
        }
    }
}

}  // namespace qim::panel
