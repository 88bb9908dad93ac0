/*
 * Turns uploaded ZIP archives into third-party sensor profile bundles, and a stored profile back
 * into a ZIP. An upload is unpacked, its files are grouped by folder, and each group becomes a
 * bundle or an error for the client. ZIPs inside the upload go through the same grouping once,
 * under a shared size budget. An unreadable upload fails as a whole, while a bad bundle is
 * reported beside the good ones.
 */
#include "apps/panel-server/services/bundle/ThirdPartySensorProfileBundle.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "apps/panel-server/models/ClientMistakeLogger.h"
#include "apps/panel-server/services/archive/AbsArchiveSink.h"
#include "apps/panel-server/services/archive/ArchiveReader.h"
#include "apps/panel-server/services/archive/ArchiveWriter.h"
#include "apps/panel-server/services/archive/FileNameUtil.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

using foundation::StringUtil;

namespace {

// In lower case, because the file names from an archive are lowered before they are compared with
// these.
constexpr const char* kCodecFile = "codec.js";
constexpr const char* kMappingFile = "mapping.json";
constexpr const char* kPropsFile = "props.csv";
constexpr std::uint32_t kMiB = 1024 * 1024;
// What nested bundles of one upload may unpack altogether, besides the upload's own limit.
constexpr std::uint32_t kNestedBudget = 16 * kMiB;

archive::ArchiveReader::Options UploadLimits() {
    // At most 1000 entries, 4 MiB for one and 16 MiB together.
    return {{archive::ArchiveFormat::ZIP}, 1000, 4 * kMiB, 16 * kMiB};
}

archive::ArchiveReader::Options NestedLimits(std::uint32_t budgetLeft) {
    // The total shrinks with the budget: with 10 MiB left a nested ZIP may unpack 4 MiB, with 3
    // MiB left only 3.
    return {{archive::ArchiveFormat::ZIP}, 64, kMiB, std::min(4 * kMiB, budgetLeft)};
}

// The pattern must contain "{}": without it the search gives npos and replace throws
// std::out_of_range.
std::string Formatted(const char* pattern, const std::string& fileName) {
    std::string text = pattern;
    text.replace(text.find("{}"), 2, fileName);
    return text;
}

// A bundle item with the name it is sorted by.
struct NamedItem {
    std::string name;
    ThirdPartySensorProfileBundle::Item item;
};

void AddGroups(const std::map<std::string, BundleFileGroup>& groups, const std::string& nestedPath,
               std::vector<NamedItem>& items, const foundation::AbsLogger& logger) {
    for (const auto& [folder, group] : groups) {
        std::string name = folder;
        if (!nestedPath.empty()) {
            // A nested ZIP with a single group is named after the ZIP alone, whatever its folder
            // is called. With several groups the folder tells them apart: 'a.zip' with folders 'x'
            // and 'y' gives 'a.zip/x' and 'a.zip/y', and files at its root give 'a.zip'.
            name = groups.size() == 1 || folder.empty() ? nestedPath : nestedPath + "/" + folder;
        }
        items.push_back({name, ThirdPartySensorProfileBundle::FromFileGroup(name, group, logger)});
    }
}

// One nested bundle ZIP, read with its own limits within what is left of the nested budget. Its own
// nested ZIPs are no profile files, so they are never opened.
void AddNested(const archive::ArchiveEntry& entry, std::uint32_t& budget, std::vector<NamedItem>& items,
               const foundation::AbsLogger& logger) {
    const auto reader = archive::ArchiveReader::Open(entry.content, NestedLimits(budget), logger);
    // A nested ZIP that cannot be read becomes one error item, so the other bundles of the upload
    // are still handled.
    if (!reader) {
        items.push_back({entry.path, MakeBundleError(entry.path, std::nullopt, ClientErrorCode::InvalidValue,
                                                     "not a valid ZIP archive")});
        return;
    }
    const auto entries = reader->readEntries();
    if (!entries) {
        items.push_back({entry.path, MakeBundleError(entry.path, std::nullopt, ClientErrorCode::InvalidValue,
                                                     reader->errorMessage())});
        return;
    }
    for (const auto& nested : *entries) {
        // The reader kept the sum within the budget.
        budget -= static_cast<std::uint32_t>(nested.content.size());
    }
    // A nested ZIP without any profile file has no groups and so adds no item.
    AddGroups(GroupBundleFiles(*entries), entry.path, items, logger);
}

}  // namespace

ThirdPartySensorProfileBundle::ThirdPartySensorProfileBundle(std::string name_, std::string codec_,
                                                             std::string mapping_,
                                                             const ThirdPartySensorProfilePropsCsv& props_)
    : name(std::move(name_)), codec(std::move(codec_)), mapping(std::move(mapping_)), props(props_) {}

// Errors come on two levels: result.error when the upload itself cannot be read, and error items
// inside bundles once it can. Therefore accepted being true does not mean that every bundle is
// good.
BundleBatchReadResult ThirdPartySensorProfileBundle::FromBatchZip(const std::string& bytes,
                                                                  const foundation::AbsLogger& logger) {
    BundleBatchReadResult result;
    const auto reader = archive::ArchiveReader::Open(bytes, UploadLimits(), logger);
    if (!reader) {
        result.error = "The file isn't a valid ZIP archive: unknown format or damaged archive";
        return result;
    }
    const auto entries = reader->readEntries();
    if (!entries) {
        result.error = "The ZIP archive is refused: " + reader->errorMessage();
        return result;
    }
    std::vector<NamedItem> items;
    AddGroups(GroupBundleFiles(*entries), std::string(), items, logger);
    // One budget for all nested ZIPs, lowered by each one that is read; a fresh budget per ZIP
    // would let their number multiply the memory used.
    std::uint32_t budget = kNestedBudget;
    for (const auto& entry : *entries) {
        if (!entry.isDirectory && !files::IsIgnoredArchivePath(entry.path) &&
            StringUtil::ToLower(entry.path).ends_with(".zip")) {
            AddNested(entry, budget, items, logger);
        }
    }
    // Groups of the upload and of nested ZIPs are mixed by name. Being stable, the sort keeps
    // equal names in the order they were added.
    std::stable_sort(items.begin(), items.end(),
                     [](const NamedItem& a, const NamedItem& b) { return a.name < b.name; });
    for (auto& named : items) {
        result.bundles.push_back(std::move(named.item));
    }
    result.accepted = true;
    return result;
}

// The key is the full folder path and files at the root have the empty key: 'p/a/codec.js' goes to
// 'p/a'. A folder gets a group when a known file is found in it, so folders with other content
// alone do not appear as incomplete bundles.
std::map<std::string, BundleFileGroup> GroupBundleFiles(const std::vector<archive::ArchiveEntry>& entries) {
    std::map<std::string, BundleFileGroup> groups;
    for (const auto& entry : entries) {
        if (entry.isDirectory || files::IsIgnoredArchivePath(entry.path)) {
            continue;
        }
        const auto slash = entry.path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : entry.path.substr(0, slash);
        const std::string file =
            StringUtil::ToLower(slash == std::string::npos ? entry.path : entry.path.substr(slash + 1));
        // Points into a map element. Elements of std::map do not move, so it stays valid while
        // groups is accessed again below.
        std::optional<std::string>* slot = nullptr;
        if (file == kCodecFile) {
            slot = &groups[folder].codec;
        } else if (file == kMappingFile) {
            slot = &groups[folder].mapping;
        } else if (file == kPropsFile) {
            slot = &groups[folder].props;
        } else {
            continue;
        }
        // Two files of one folder can share a slot when their names differ in case, such as
        // 'codec.js' and 'Codec.JS'. The later content replaces the earlier, but the recorded name
        // makes FromFileGroup refuse the group, so neither is picked silently.
        if (slot->has_value()) {
            groups[folder].duplicateFile = file;
        }
        *slot = entry.content;
    }
    return groups;
}

ThirdPartySensorProfileBundle::Item ThirdPartySensorProfileBundle::FromFileGroup(
    const std::string& bundleName, const BundleFileGroup& group, const foundation::AbsLogger& logger) {
    if (!group.duplicateFile.empty()) {
        return MakeBundleError(bundleName, std::nullopt, ClientErrorCode::InvalidValue,
                               Formatted("several {} files", group.duplicateFile));
    }
    return FromFiles(bundleName, group.codec, group.mapping, group.props, logger);
}

// Checks run from the general to the particular and the first failure is returned: missing files,
// encoding, properties, mapping.
ThirdPartySensorProfileBundle::Item ThirdPartySensorProfileBundle::FromFiles(
    const std::string& bundleName, std::optional<std::string> codec, std::optional<std::string> mapping,
    const std::optional<std::string>& props, const foundation::AbsLogger& logger) {
    std::optional<PropsCsvParseResult> read;
    std::optional<std::string> profileName;
    // The properties are read before any check, so that an error about another file can already
    // carry the profile name. Their own parse error waits in read until its turn.
    if (props && StringUtil::IsValidUtf8(*props)) {
        read = ThirdPartySensorProfilePropsCsv::FromCsv(*props, logger);
        profileName = read->profileName;
    }
    const std::array<std::pair<const char*, const std::optional<std::string>*>, 3> files = {
        {{kCodecFile, &codec}, {kMappingFile, &mapping}, {kPropsFile, &props}}};
    // All three files are checked for presence before any is checked for encoding. If both
    // codec.js and props.csv are missing, codec.js is reported.
    for (const auto& [fileName, content] : files) {
        if (!content->has_value()) {
            return MakeBundleError(bundleName, profileName, ClientErrorCode::MissingItem,
                                   Formatted("{} is missing", fileName));
        }
    }
    for (const auto& [fileName, content] : files) {
        // The first star follows the pointer and the second opens the optional, which is known to
        // hold a value after the loop above.
        if (!StringUtil::IsValidUtf8(**content)) {
            return MakeBundleError(bundleName, profileName, ClientErrorCode::InvalidValue,
                                   Formatted("{} isn't UTF-8", fileName));
        }
    }
    // read holds a value here: props is present and valid UTF-8, which is the condition under
    // which it was filled.
    if (!read->props) {
        return MakeBundleError(bundleName, profileName, ClientErrorCode::InvalidValue, read->error);
    }
    StripUtf8Bom(*codec);
    StripUtf8Bom(*mapping);
    // The moves empty codec and mapping, to which files still points, so the loops over files must
    // stay above this line.
    ThirdPartySensorProfileBundle bundle(bundleName, std::move(*codec), std::move(*mapping), *read->props);
    // A mapping that does not parse would be stored in ChirpStack and fail only when a sensor is added.
    // It is the client's file: the stored mappings' reader logs its refusals at WARN here.
    if (!SensorProfileCreation::FromThirdPartyBundle(bundle).getMappings(ClientMistakeLogger(logger))) {
        return bundle.toClientError(ClientErrorCode::InvalidValue, "mapping.json isn't a valid mapping");
    }
    return bundle;
}

// The way back from a stored profile. The file name becomes the bundle name, which toZip uses as
// the folder.
ThirdPartySensorProfileBundle ThirdPartySensorProfileBundle::FromSensorProfile(
    const SensorProfileData& profile, std::string fileName) {
    return {std::move(fileName), profile.getJsCodecs(), profile.getJsonMapping(),
            ThirdPartySensorProfilePropsCsv::FromSensorProfile(profile)};
}

// Writes one folder with the three files, the layout that FromBatchZip reads. Any failed step
// gives nothing, including a bundle name that the writer refuses as a path.
std::optional<std::string> ThirdPartySensorProfileBundle::toZip(const foundation::AbsLogger& logger) const {
    archive::StringArchiveSink sink;
    const auto writer = archive::ArchiveWriter::Create({archive::ArchiveFormat::ZIP}, sink, logger);
    if (!writer || !writer->addDirectory(name + "/")) {
        return std::nullopt;
    }
    const archive::ArchiveWriter::FileOptions deflate{archive::Compression::DEFLATE};
    const std::string folder = name + "/";
    // The chain stops at the first failure. finalize comes last and must succeed before the
    // content is taken, as an archive without it is incomplete.
    if (!writer->addFile(folder + kCodecFile, codec, deflate) ||
        !writer->addFile(folder + kMappingFile, mapping, deflate) ||
        !writer->addFile(folder + kPropsFile, props.toCsv(), deflate) || !writer->finalize()) {
        return std::nullopt;
    }
    return sink.takeContent();
}

ClientErrorData ThirdPartySensorProfileBundle::toClientError(int code, const std::string& reason) const {
    return MakeBundleError(name, props.name, code, reason);
}

// The error is attached to the profile name when one is known and not empty, otherwise to the
// bundle name. The bundle name also leads the reason: 'a' with 'codec.js is missing' gives 'a:
// codec.js is missing'. Files at the root of an upload have an empty bundle name, and then the
// reason stands alone.
ClientErrorData MakeBundleError(const std::string& bundleName, const std::optional<std::string>& profileName,
                                int code, const std::string& reason) {
    return ClientErrorData::BadRequest(code, profileName && !profileName->empty() ? *profileName : bundleName,
                                       bundleName.empty() ? reason : bundleName + ": " + reason);
}

// Removes one byte order mark of three bytes at the start; other text is left as it is.
void StripUtf8Bom(std::string& text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.erase(0, 3);
    }
}

SensorProfileCreation SensorProfileCreation::FromThirdPartyBundle(
    const ThirdPartySensorProfileBundle& bundle) {
    const auto& props = bundle.props;
    // The values are matched by position, so their order must follow that of the type being built.
    // The sensor type is fixed, since a bundle describes third-party sensors.
    return {props.name,
            SensorType(SensorType::Type::ThirdParty),
            props.joinType,
            props.classType,
            props.loraWanVersion,
            props.confirmDownlinks,
            bundle.codec,
            bundle.mapping,
            props.regionalParameters};
}

}  // namespace qim::panel
