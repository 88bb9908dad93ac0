#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/SensorProfileModels.h"
#include "apps/panel-server/services/bundle/ThirdPartySensorProfileBundle.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::archive {
class AbsArchiveSink;
}

namespace qim::panel {

// The export of third-party profiles: one batch ZIP holding one stored bundle ZIP per profile, each of
// which imports again on its own or within the batch.
class ThirdPartySensorProfileBundleList {
public:
    explicit ThirdPartySensorProfileBundleList(std::vector<ThirdPartySensorProfileBundle> bundles_)
        : bundles(std::move(bundles_)) {}
    virtual ~ThirdPartySensorProfileBundleList() = default;
    ThirdPartySensorProfileBundleList(const ThirdPartySensorProfileBundleList&) = default;
    ThirdPartySensorProfileBundleList& operator=(const ThirdPartySensorProfileBundleList&) = default;
    ThirdPartySensorProfileBundleList(ThirdPartySensorProfileBundleList&&) = default;
    ThirdPartySensorProfileBundleList& operator=(ThirdPartySensorProfileBundleList&&) = default;

    // The profiles are sorted in place (by name, then id), so that an export's file names do not depend
    // on ChirpStack's order.
    static ThirdPartySensorProfileBundleList FromSensorProfiles(
        std::vector<std::shared_ptr<const SensorProfileData>>& profiles, const foundation::AbsLogger& logger);

    // The batch ZIP; nothing (with an ERROR line) when any bundle or the batch cannot be written.
    std::optional<std::string> toZip(const foundation::AbsLogger& logger) const;
    // The batch ZIP written to `sink`, a bundle at a time; false as toZip gives nothing.
    bool writeZip(archive::AbsArchiveSink& sink, const foundation::AbsLogger& logger) const;

    std::vector<ThirdPartySensorProfileBundle> bundles;
};

// One file name per profile, in order: the sanitised name, at most 64 characters, with "_" in front when
// the import would take it for operating-system clutter, made unique without regard to letter case by a
// suffix "-2", "-3"... that takes the place of the name's last characters.
std::vector<std::string> MakeUniqueBundleNames(
    const std::vector<std::shared_ptr<const SensorProfileData>>& profiles,
    const foundation::AbsLogger& logger);

}  // namespace qim::panel
