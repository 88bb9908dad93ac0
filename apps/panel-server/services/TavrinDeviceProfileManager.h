#pragma once

#include <memory>
#include <set>
#include <string>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::core {
class ChirpStackBridgeManager;
}

namespace qim::panel {

class SensorsProfilesManager;

// Mirrors the maker's shipped sensor profiles into ChirpStack once at start: every folder of the shipped
// mapping directory holding "mapping.json" and "codec.js" becomes, or refreshes, the maker-brand device
// profile named after it, and maker-brand profiles without a folder are deleted while no device uses
// them. Profiles of other brands are never changed, not even one named like a folder.
class TavrinDeviceProfileManager {
public:
    // Both managers must outlive this one.
    TavrinDeviceProfileManager(const foundation::AbsLogger& rootLogger, SensorsProfilesManager& profiles,
                               bridge::core::ChirpStackBridgeManager& bridge);
    virtual ~TavrinDeviceProfileManager();
    TavrinDeviceProfileManager(const TavrinDeviceProfileManager&) = delete;
    TavrinDeviceProfileManager& operator=(const TavrinDeviceProfileManager&) = delete;

    // Loads the shipped mapping directory; false when it is missing or a folder failed.
    bool init();
    bool scanMappingDirectory(const std::string& path);
    bool loadProfile(const std::string& name, const std::string& mappingPath, const std::string& codecPath);
    void removeStaleProfiles(const std::set<std::string>& names);

private:
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    SensorsProfilesManager& profiles_;
    bridge::core::ChirpStackBridgeManager& bridge_;
};

}  // namespace qim::panel
