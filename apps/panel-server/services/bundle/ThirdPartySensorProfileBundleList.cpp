/*
 * Turns third-party sensor profiles into one batch ZIP that the import can read back. The profiles
 * are put in a fixed order, given file names, then converted to bundles; writing makes a ZIP of
 * each bundle and stores it in the outer archive. Names and profiles are matched by position
 * alone, so sorting has to come before naming. The first step that fails ends the export.
 */
#include "apps/panel-server/services/bundle/ThirdPartySensorProfileBundleList.h"

#include <algorithm>
#include <unordered_set>

#include "apps/panel-server/services/archive/AbsArchiveSink.h"
#include "apps/panel-server/services/archive/ArchiveWriter.h"
#include "apps/panel-server/services/archive/FileNameUtil.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

using foundation::StringUtil;

namespace {

constexpr std::size_t kMaxFileNameLength = 64;

}  // namespace

ThirdPartySensorProfileBundleList ThirdPartySensorProfileBundleList::FromSensorProfiles(
    std::vector<std::shared_ptr<const SensorProfileData>>& profiles, const foundation::AbsLogger& logger) {
    std::sort(profiles.begin(), profiles.end(), [](const auto& a, const auto& b) {
        // The id decides between equal names; without it, which of them gets "-2" could change
        // from one export to the next.
        return a->getName() != b->getName() ? a->getName() < b->getName() : a->getId() < b->getId();
    });
    const auto names = MakeUniqueBundleNames(profiles, logger);
    std::vector<ThirdPartySensorProfileBundle> bundles;
    bundles.reserve(profiles.size());
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        bundles.push_back(ThirdPartySensorProfileBundle::FromSensorProfile(*profiles[i], names[i]));
    }
    return ThirdPartySensorProfileBundleList(std::move(bundles));
}

std::vector<std::string> MakeUniqueBundleNames(
    const std::vector<std::shared_ptr<const SensorProfileData>>& profiles,
    const foundation::AbsLogger& logger) {
    const files::SanitizeFileNameOptions options{'_', kMaxFileNameLength, "unnamed"};
    // Lower-case forms only: two names that differ just in letter case would overwrite each other
    // when unpacked on a file system that ignores case.
    std::unordered_set<std::string> used;
    std::vector<std::string> names;
    names.reserve(profiles.size());
    for (const auto& profile : profiles) {
        std::string base = files::SanitizeFileName(profile->getName(), options, logger);
        // The import skips what operating systems leave in archives ("._" resource forks, __MACOSX,
        // Thumbs.db...): a bundle under such a name would be exported and never read again.
        if (files::IsIgnoredArchivePath(base)) {
            // Sanitised again because the extra character can exceed the limit: "._" with 62 more
            // characters grows to 65 and is cut back to 64.
            base = files::SanitizeFileName(std::string(1, options.replacement) + base, options, logger);
        }
        std::string candidate = base;
        // Each try starts from the base, not from the last candidate, so suffixes do not pile up.
        // A tenth equal name of 64 characters keeps 61 of them before "-10".
        for (unsigned n = 2; used.count(StringUtil::ToLower(candidate)) != 0; ++n) {
            const std::string suffix = "-" + std::to_string(n);
            candidate = base.substr(0, kMaxFileNameLength - suffix.size()) + suffix;
        }
        used.insert(StringUtil::ToLower(candidate));
        names.push_back(std::move(candidate));
    }
    return names;
}

std::optional<std::string> ThirdPartySensorProfileBundleList::toZip(
    const foundation::AbsLogger& logger) const {
    archive::StringArchiveSink sink;
    if (!writeZip(sink, logger)) {
        return std::nullopt;
    }
    return sink.takeContent();
}

// After false, what the sink holds is not a complete archive and must be dropped, as toZip does.
bool ThirdPartySensorProfileBundleList::writeZip(archive::AbsArchiveSink& sink,
                                                 const foundation::AbsLogger& logger) const {
    const auto writer = archive::ArchiveWriter::Create({archive::ArchiveFormat::ZIP}, sink, logger);
    if (!writer) {
        logger.error("Failed to create the sensors profiles batch ZIP archive");
        return false;
    }
    for (const auto& bundle : bundles) {
        // Only one finished bundle ZIP is held here at a time; it is released before the next is
        // built.
        const auto zip = bundle.toZip(logger);
        if (!zip) {
            logger.error("Failed to create the ZIP bundle '" + bundle.name + "'");
            return false;
        }
        // Already compressed: stored as it is.
        if (!writer->addFile(bundle.name + ".zip", *zip, {archive::Compression::STORE})) {
            logger.error("Failed to add the ZIP bundle '" + bundle.name + "' to the batch ZIP archive");
            return false;
        }
    }
    // Also reached with no bundles at all, which gives a valid empty archive.
    if (!writer->finalize()) {
        logger.error("Failed to finalize the sensors profiles batch ZIP archive");
        return false;
    }
    return true;
}

}  // namespace qim::panel
