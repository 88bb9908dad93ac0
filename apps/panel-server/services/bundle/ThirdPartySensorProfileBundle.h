#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/services/archive/ArchiveTypes.h"
#include "apps/panel-server/services/bundle/ThirdPartySensorProfilePropsCsv.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::panel {

struct BundleBatchReadResult;
struct BundleFileGroup;

// One third-party sensor profile as its three files hold it: "codec.js", "mapping.json" and
// "props.csv". On import the name says where the profile was found in the upload; on export it is the
// profile's file-name-safe name.
class ThirdPartySensorProfileBundle {
public:
    ThirdPartySensorProfileBundle(std::string name, std::string codec, std::string mapping,
                                  const ThirdPartySensorProfilePropsCsv& props);
    virtual ~ThirdPartySensorProfileBundle() = default;
    ThirdPartySensorProfileBundle(const ThirdPartySensorProfileBundle&) = default;
    ThirdPartySensorProfileBundle& operator=(const ThirdPartySensorProfileBundle&) = default;
    ThirdPartySensorProfileBundle(ThirdPartySensorProfileBundle&&) = default;
    ThirdPartySensorProfileBundle& operator=(ThirdPartySensorProfileBundle&&) = default;

    using Item = std::variant<ThirdPartySensorProfileBundle, ClientErrorData>;

    // Every profile of an uploaded ZIP file, in loose folders or in nested bundle ZIPs, each read or
    // refused on its own; the whole upload is refused only when it cannot be read within its limits.
    // Writes no log line of its own.
    static BundleBatchReadResult FromBatchZip(const std::string& bytes, const foundation::AbsLogger& logger);
    static Item FromFileGroup(const std::string& bundleName, const BundleFileGroup& group,
                              const foundation::AbsLogger& logger);
    // The checks of one profile, the mapping parsed with the third-party grammar last of all.
    static Item FromFiles(const std::string& bundleName, std::optional<std::string> codec,
                          std::optional<std::string> mapping, const std::optional<std::string>& props,
                          const foundation::AbsLogger& logger);
    // The bundle of an exported profile, under its unique file name.
    static ThirdPartySensorProfileBundle FromSensorProfile(const SensorProfileData& profile,
                                                           std::string fileName);

    // The bundle ZIP: one folder named after the bundle with the three files; nothing when the writer
    // failed (it logged why).
    std::optional<std::string> toZip(const foundation::AbsLogger& logger) const;
    // This bundle's own refusal, named like the import's refusals.
    ClientErrorData toClientError(int code, const std::string& reason) const;

    std::string name;
    std::string codec;
    std::string mapping;
    ThirdPartySensorProfilePropsCsv props;
};

// The profile files of one folder, gathered while an archive is scanned.
struct BundleFileGroup {
    std::optional<std::string> codec;
    std::optional<std::string> mapping;
    std::optional<std::string> props;
    // The lower-case name of a profile file met twice in the folder, else empty.
    std::string duplicateFile;
};

// What reading an upload gives: one item per profile found, sorted by bundle name; or, when the upload
// as a whole was refused, no item and the reason.
struct BundleBatchReadResult {
    std::vector<ThirdPartySensorProfileBundle::Item> bundles;
    bool accepted = false;
    std::string error;
};

// The profile files of the entries by folder (the folder's letter case kept), folders in byte order.
// Directories, clutter and other files are skipped; a file met twice keeps the later content.
std::map<std::string, BundleFileGroup> GroupBundleFiles(const std::vector<archive::ArchiveEntry>& entries);

// A refusal of one bundle: 400 with the code, the profile name (else the bundle name) as source, and the
// reason after the bundle name and ": " (alone for the bundle of the upload's root files).
ClientErrorData MakeBundleError(const std::string& bundleName, const std::optional<std::string>& profileName,
                                int code, const std::string& reason);

// Removes a leading UTF-8 byte-order mark.
void StripUtf8Bom(std::string& text);

}  // namespace qim::panel
