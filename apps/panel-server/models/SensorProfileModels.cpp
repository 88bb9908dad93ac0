/*
 * Converts sensor profiles between the panel's JSON, ChirpStack's DeviceProfile message and the
 * in-memory models. The derived readers have their base parsed first, then add their own piece
 * (the id or the regional parameters), and report failure as an empty optional or a null pointer
 * after logging. Regional parameters are the soft part: when only they are unreadable, the
 * factories that return a base pointer still deliver a profile without them, so the dynamic type
 * tells the caller what was read. The writers mirror this, with the derived versions calling their
 * base before adding fields to the same message or object. A lookup by profile id parses the
 * mapping text on first request and remembers the outcome, failures included.
 */
#include "apps/panel-server/models/SensorProfileModels.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "api/device_profile.pb.h"
#include "apps/panel-server/models/FieldReader.h"
#include "apps/panel-server/models/RootLogger.h"
#include "bridge/model/MappingModel.h"
#include "bridge/model/ProtobufUtil.h"
#include "common/common.pb.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/util/HexUtil.h"
#include "foundation/util/JsonValue.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

using bridge::model::ConfirmDownlinks;
using foundation::AbsLogger;
using foundation::JsonValue;

namespace {

// Both limits count bytes: the dump of the whole message is cut at 50, while the description, the
// codec script and the mapping text are cut at 255 when printed.
constexpr std::size_t kDebugTextLength = 50;
constexpr std::size_t kPrintedTextLength = 255;

// At most the first n characters, "..." marking a cut.
std::string Shortened(const std::string& text, std::size_t n) {
    // The marker comes on top of n: with n = 50, a 50-byte text is returned whole, while a 51-byte
    // one becomes 50 bytes plus "...", 53 in total.
    if (text.size() <= n) {
        return text;
    }
    return text.substr(0, n) + "...";
}

// The profile as the ChirpStack trace lines show it, before it is read.
void TraceChirpStackProfile(const api::DeviceProfile& profile, const AbsLogger& logger) {
    // Leaves before the message is turned into text, which would be wasted work with trace
    // switched off.
    if (!logger.isLevelEnabled(foundation::LogLevel::TRACE)) {
        return;
    }
    logger.trace() << "deviceProfile.DebugString() (up to " << kDebugTextLength
                   << " chars): " << Shortened(bridge::model::protoMessageLogText(profile), kDebugTextLength);
    // Region and codec runtime are printed as plain numbers. The revision is printed by name,
    // which protobuf gives as an empty string for a number outside the enumeration.
    logger.trace() << "deviceProfile other attributes: \n"
                   << "deviceProfile.description (string, printed up to " << kPrintedTextLength
                   << " chars): " << Shortened(profile.description(), kPrintedTextLength)
                   << "\ndeviceProfile.region (common.Region): " << static_cast<int>(profile.region())
                   << "\ndeviceProfile.reg_params_revision (common.RegParamsRevision): "
                   << common::RegParamsRevision_Name(profile.reg_params_revision())
                   << "\ndeviceProfile.payload_codec_runtime (CodecRuntime): "
                   << static_cast<int>(profile.payload_codec_runtime());
}

// A required property read by its model's reader; nothing logs "Invalid value from JSON key: <key>".
template <typename T, typename Reader>
std::optional<T> ReadProperty(const JsonValue& body, const std::string& key, const AbsLogger& logger,
                              Reader&& read) {
    // The reader is called with the same three arguments as the static FromJsonObject functions of
    // the enum models, so those can be passed directly. An empty result is handed on unchanged;
    // the caller has to test it and stop.
    auto value = read(body, key, logger);
    if (!value) {
        logger.warn("Invalid value from JSON key: " + key);
    }
    return value;
}

}  // namespace

// ---- ProfileId ----

ProfileId& ProfileId::operator=(const std::string& text) {
    // Assignment goes through Normalize, so ids that differ in letter case end up equal: "AB12" is
    // stored as "ab12". The form is not checked here; that is a separate call to HasIdForm.
    id_ = Normalize(text);
    return *this;
}

std::string ProfileId::Normalize(const std::string& text) { return foundation::StringUtil::ToLower(text); }

// Accepts two spellings: 32 hex digits in a row, or 36 characters with dashes splitting the digits
// 8-4-4-4-12. Other lengths fail at once, the empty text included.
bool ProfileId::HasIdForm(const std::string& text) {
    if (text.size() == 32) {
        return foundation::HexUtil::IsHexString(text);
    }
    if (text.size() != 36) {
        return false;
    }
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison catches both mistakes, a missing dash and a misplaced one. A '-' at i = 8
        // gives true != true and passes; at i = 9 it gives false != true and the text is refused.
        if (dash != (text[i] == '-')) {
            return false;
        }
        if (!dash) {
            digits.push_back(text[i]);
        }
    }
    // With the four dashes dropped, exactly 32 characters are left, so the same digit test applies
    // as for the undashed spelling.
    return foundation::HexUtil::IsHexString(digits);
}

nlohmann::json ProfileId::ToJson() const { return id_; }

// ---- SensorProfileCreationBase ----

SensorProfileCreationBase::SensorProfileCreationBase(std::string name, SensorType type,
                                                     SensorJoinType joinType, SensorClassType classType,
                                                     LoraWanVersion loraWanVersion,
                                                     ConfirmDownlinks confirmDownlinks, std::string jsCodecs,
                                                     std::string jsonMapping)
    : name_(std::move(name)),
      type_(type),
      joinType_(joinType),
      classType_(classType),
      loraWanVersion_(loraWanVersion),
      confirmDownlinks_(confirmDownlinks),
      jsCodecs_(std::move(jsCodecs)),
      jsonMapping_(std::move(jsonMapping)) {}

// These keys are the ones FromJsonObject reads, so a renamed key has to change in both places. The
// mapping goes out as a string that holds JSON text, not as a nested object.
nlohmann::json SensorProfileCreationBase::ToJson() const {
    return nlohmann::json{{"name", name_},
                          {"type", type_.ToJson()},
                          {"joinType", joinType_.ToJson()},
                          {"classType", classType_.ToJson()},
                          {"loraWanVersion", loraWanVersion_.ToJson()},
                          {"confirmDownlinks", confirmDownlinks_.getValue()},
                          {"jsCodecs", jsCodecs_},
                          {"jsonMapping", jsonMapping_}};
}

// Fills a message owned by the caller and leaves its other fields as they were; the id and the
// regional revision are added by the derived classes. SensorType::ToTag throws for a type outside
// its enumeration, and by then the tenant, name and description are already set.
void SensorProfileCreationBase::ToChirpStack(api::DeviceProfile& profile, const std::string& tenantId) const {
    // The signature carries no logger, so the join and class conversions below report to the root
    // logger.
    const auto root = RootLogger::Get();
    profile.set_tenant_id(tenantId);
    profile.set_name(name_);
    // ChirpStack's description field serves as storage for the mapping JSON. FromChirpStack takes
    // the mapping from there again, so putting a readable description in it would lose the
    // mappings.
    profile.set_description(jsonMapping_);
    (*profile.mutable_tags())[SensorType::kBrandTag] = SensorType::ToTag(type_.getType());
    profile.set_supports_otaa(joinType_.ToOtaaBool(*root));
    profile.set_supports_class_c(classType_.ToBoolClassC(*root));
    // An unknown version does not stop the write: toChirpstack() warns and gives 0, and that value
    // is sent.
    profile.set_mac_version(static_cast<common::MacVersion>(loraWanVersion_.toChirpstack()));
    confirmDownlinks_.ToChirpstack(profile);
    profile.set_adr_algorithm_id("default");
    profile.set_payload_codec_script(jsCodecs_);
    profile.set_payload_codec_runtime(api::CodecRuntime::JS);
}

// Reads the properties in a fixed order and stops at the first bad one, so a body with several
// mistakes reports just the first. The codec script and the mapping are taken as plain strings;
// their content is not parsed here.
std::optional<SensorProfileCreationBase> SensorProfileCreationBase::FromJsonObject(const JsonValue& body,
                                                                                   const AbsLogger& logger) {
    const auto name = getField<std::string>(body, "name", logger, false);
    if (!name) {
        return std::nullopt;
    }
    const auto type = ReadProperty<SensorType>(body, "type", logger, &SensorType::FromJsonObject);
    if (!type) {
        return std::nullopt;
    }
    const auto joinType =
        ReadProperty<SensorJoinType>(body, "joinType", logger, &SensorJoinType::FromJsonObject);
    if (!joinType) {
        return std::nullopt;
    }
    const auto classType =
        ReadProperty<SensorClassType>(body, "classType", logger, &SensorClassType::FromJsonObject);
    if (!classType) {
        return std::nullopt;
    }
    const auto version =
        ReadProperty<LoraWanVersion>(body, "loraWanVersion", logger, &LoraWanVersion::FromJsonObject);
    if (!version) {
        return std::nullopt;
    }
    // The reader returns a plain value rather than an optional, so this property cannot make the
    // profile fail.
    const auto confirm = ConfirmDownlinks::FromJsonOrFalse(body, "confirmDownlinks", logger);
    // Not const, unlike the name, so that the script and the mapping, which can be long, are moved
    // into the profile instead of copied.
    auto codec = getField<std::string>(body, "jsCodecs", logger, false);
    if (!codec) {
        return std::nullopt;
    }
    auto mapping = getField<std::string>(body, "jsonMapping", logger, false);
    if (!mapping) {
        return std::nullopt;
    }
    return SensorProfileCreationBase(*name, *type, *joinType, *classType, *version, confirm,
                                     std::move(*codec), std::move(*mapping));
}

std::optional<SensorProfileCreationBase> SensorProfileCreationBase::FromChirpStack(
    const api::DeviceProfile& profile, const AbsLogger& logger) {
    // Traced before the first check, so that a profile refused below still shows up in the trace.
    TraceChirpStackProfile(profile, logger);
    // The MAC version is the one value that can refuse the profile here. Join and class types come
    // from booleans, and a missing or unknown brand tag falls back to third party.
    const auto version = LoraWanVersion::FromChirpStack(profile.mac_version(), logger);
    if (!version) {
        logger.error("Invalid value from ChirpStack for variable: deviceProfile.mac_version()");
        return std::nullopt;
    }
    return SensorProfileCreationBase(profile.name(), SensorType::FromChirpStackTags(profile.tags(), logger),
                                     SensorJoinType::FromOtaa(profile.supports_otaa()),
                                     SensorClassType::FromClassC(profile.supports_class_c()), *version,
                                     ConfirmDownlinks::FromChirpstackOrFalse(profile, logger),
                                     profile.payload_codec_script(), profile.description());
}

std::optional<std::vector<bridge::model::Mapping>> SensorProfileCreationBase::getMappings(
    const AbsLogger& logger) const {
    // The mapping parser has its own brand enumeration. Whatever is not Tavrin is passed on as
    // third party.
    const auto deviceType = type_.getType() == SensorType::Type::Tavrin
                                ? bridge::model::DeviceType::TAVRIN
                                : bridge::model::DeviceType::THIRD_PARTY;
    // Parses the stored text anew on each call. The readers above do not check that text, so a
    // malformed mapping first comes to light here; SensorProfilesMappings keeps the result for
    // repeated lookups.
    return bridge::model::MappingModel::FromJsonString(jsonMapping_, deviceType, logger);
}

// Meant for reading, not for parsing back, since the script and the mapping may be cut. It prints
// the base fields only, so the id or revision of a derived object does not appear.
std::ostream& operator<<(std::ostream& out, const SensorProfileCreationBase& profile) {
    return out << "SensorProfileCreationBase {\n"
               << "  name: " << profile.getName() << "\n"
               << "  type: " << profile.getType() << "\n"
               << "  joinType: " << profile.getJoinType() << "\n"
               << "  classType: " << profile.getClassType() << "\n"
               << "  loraWanVersion: " << profile.getLoraWanVersion() << "\n"
               << "  confirmDownlinks: " << profile.getConfirmDownlinks() << "\n"
               << "  jsCodecs: " << Shortened(profile.getJsCodecs(), kPrintedTextLength) << "\n"
               << "  jsonMapping: " << Shortened(profile.getJsonMapping(), kPrintedTextLength) << "\n"
               << "}";
}

// ---- SensorProfileDataBase ----

void SensorProfileDataBase::ToChirpStack(api::DeviceProfile& profile) const {
    // Sets this single field, so it can follow the other base's ToChirpStack on the same message
    // without disturbing it. An unknown revision is written as 0 after a warning.
    profile.set_reg_params_revision(
        static_cast<common::RegParamsRevision>(regionalParameters_.toChirpstack()));
}

// Extends an object passed in instead of returning a new one, so that the derived classes can
// merge the key into the JSON of their other base.
void SensorProfileDataBase::addToJson(nlohmann::json& object) const {
    object["regionalParameters"] = regionalParameters_.ToJson();
}

// An empty result is not fatal for the whole profile: SensorProfileCreation and SensorProfileData
// answer it with a profile that has no revision.
std::optional<SensorProfileDataBase> SensorProfileDataBase::FromJsonObject(const JsonValue& body,
                                                                           const AbsLogger& logger) {
    const auto revision = RegionalParameters::FromJsonObject(body, "regionalParameters", logger);
    if (!revision) {
        logger.warn("Invalid value from JSON key: regionalParameters");
        return std::nullopt;
    }
    return SensorProfileDataBase(*revision);
}

std::optional<SensorProfileDataBase> SensorProfileDataBase::FromChirpStack(const api::DeviceProfile& profile,
                                                                           const AbsLogger& logger) {
    const auto revision = RegionalParameters::FromChirpStack(profile.reg_params_revision(), logger);
    if (!revision) {
        logger.error("Invalid value from ChirpStack for variable: deviceProfile.reg_params_revision()");
        return std::nullopt;
    }
    return SensorProfileDataBase(*revision);
}

// ---- SensorProfileCreation ----

SensorProfileCreation::SensorProfileCreation(std::string name, SensorType type, SensorJoinType joinType,
                                             SensorClassType classType, LoraWanVersion loraWanVersion,
                                             ConfirmDownlinks confirmDownlinks, std::string jsCodecs,
                                             std::string jsonMapping, RegionalParameters regionalParameters)
    : SensorProfileCreationBase(std::move(name), type, joinType, classType, loraWanVersion, confirmDownlinks,
                                std::move(jsCodecs), std::move(jsonMapping)),
      SensorProfileDataBase(std::move(regionalParameters)) {}

// The result is one flat object, with "regionalParameters" beside "name" and "type", which is the
// shape FromJsonObject expects.
nlohmann::json SensorProfileCreation::ToJson() const {
    auto json = SensorProfileCreationBase::ToJson();
    addToJson(json);
    return json;
}

// Both bases have a ToChirpStack, so the calls are qualified. Without the second one the message
// would keep whatever revision it had before.
void SensorProfileCreation::ToChirpStack(api::DeviceProfile& profile, const std::string& tenantId) const {
    SensorProfileCreationBase::ToChirpStack(profile, tenantId);
    SensorProfileDataBase::ToChirpStack(profile);
}

// Has three outcomes: null when a base property is bad, a SensorProfileCreation when everything
// was read, and a plain SensorProfileCreationBase when only the regional parameters are missing or
// invalid.
std::unique_ptr<SensorProfileCreationBase> SensorProfileCreation::FromJsonObject(const JsonValue& body,
                                                                                 const AbsLogger& logger) {
    auto base = SensorProfileCreationBase::FromJsonObject(body, logger);
    if (!base) {
        logger.warn("invalid SensorProfileCreationBase in SensorProfileData JSON.");
        return nullptr;
    }
    // The base is moved from inside this branch, which returns, so it is still whole for the
    // fallback below.
    if (auto data = SensorProfileDataBase::FromJsonObject(body, logger)) {
        return std::make_unique<SensorProfileCreation>(std::move(*base), data->getRegionalParameters());
    }
    logger.debug("invalid SensorProfileDataBase in SensorProfileData JSON.");
    return std::make_unique<SensorProfileCreationBase>(std::move(*base));
}

// ---- SensorProfileItem ----

SensorProfileItem::SensorProfileItem(ProfileId id, std::string name, SensorType type, SensorJoinType joinType,
                                     SensorClassType classType, LoraWanVersion loraWanVersion,
                                     ConfirmDownlinks confirmDownlinks, std::string jsCodecs,
                                     std::string jsonMapping)
    : SensorProfileCreationBase(std::move(name), type, joinType, classType, loraWanVersion, confirmDownlinks,
                                std::move(jsCodecs), std::move(jsonMapping)),
      id_(std::move(id)) {}

// Adds the id to the base fields. A creation model leaves the message's id untouched.
void SensorProfileItem::ToChirpStack(api::DeviceProfile& profile, const std::string& tenantId) const {
    SensorProfileCreationBase::ToChirpStack(profile, tenantId);
    profile.set_id(id_.getData());
}

nlohmann::json SensorProfileItem::ToJson() const {
    auto json = SensorProfileCreationBase::ToJson();
    json["id"] = id_.getData();
    return json;
}

// Null results from a MAC version the base could not accept. Such a profile leaves two log
// entries, the error from the base with the cause and the warning from here.
std::unique_ptr<SensorProfileItem> SensorProfileItem::FromChirpStack(const api::DeviceProfile& profile,
                                                                     const AbsLogger& logger) {
    auto base = SensorProfileCreationBase::FromChirpStack(profile, logger);
    if (!base) {
        logger.warn("Invalid value from ChirpStack for variable: deviceProfile");
        return nullptr;
    }
    return std::make_unique<SensorProfileItem>(std::move(*base), ProfileId(profile.id()));
}

// There is no reduced form to fall back to, so a body without a readable id is refused as a whole,
// although SensorProfileCreation::FromJsonObject would accept it.
std::optional<SensorProfileItem> SensorProfileItem::FromJsonObject(const JsonValue& body,
                                                                   const AbsLogger& logger) {
    auto base = SensorProfileCreationBase::FromJsonObject(body, logger);
    if (!base) {
        logger.warn("Invalid value from JSON for variable: SensorProfileCreationBase");
        return std::nullopt;
    }
    auto id = getField<ProfileId>(body, "id", logger, false);
    if (!id) {
        logger.warn("Invalid value from JSON key: id");
        return std::nullopt;
    }
    return SensorProfileItem(std::move(*base), std::move(*id));
}

// ---- SensorProfileData ----

SensorProfileData::SensorProfileData(ProfileId id, std::string name, SensorType type, SensorJoinType joinType,
                                     SensorClassType classType, LoraWanVersion loraWanVersion,
                                     ConfirmDownlinks confirmDownlinks, std::string jsCodecs,
                                     std::string jsonMapping, RegionalParameters regionalParameters)
    : SensorProfileItem(std::move(id), std::move(name), type, joinType, classType, loraWanVersion,
                        confirmDownlinks, std::move(jsCodecs), std::move(jsonMapping)),
      SensorProfileDataBase(std::move(regionalParameters)) {}

// Works in three layers: the item's call writes the creation fields and then the id, and the
// revision follows.
void SensorProfileData::ToChirpStack(api::DeviceProfile& profile, const std::string& tenantId) const {
    SensorProfileItem::ToChirpStack(profile, tenantId);
    SensorProfileDataBase::ToChirpStack(profile);
}

nlohmann::json SensorProfileData::ToJson() const {
    auto json = SensorProfileItem::ToJson();
    addToJson(json);
    return json;
}

// Null means the item itself was unreadable. Otherwise the caller gets a SensorProfileData, or a
// bare SensorProfileItem when ChirpStack reports a revision that RegionalParameters does not
// accept.
std::unique_ptr<SensorProfileItem> SensorProfileData::FromChirpStack(const api::DeviceProfile& profile,
                                                                     const AbsLogger& logger) {
    auto item = SensorProfileItem::FromChirpStack(profile, logger);
    if (!item) {
        logger.warn("invalid SensorProfileItem in SensorProfileData FromChirpStack.");
        return nullptr;
    }
    const auto data = SensorProfileDataBase::FromChirpStack(profile, logger);
    if (!data) {
        logger.warn("invalid SensorProfileDataBase in SensorProfileData FromChirpStack.");
        // Hands over the item already on the heap, so the profile stays available without its
        // revision.
        return item;
    }
    // The item's contents are moved into a new, larger object; the emptied item is freed on
    // return.
    return std::make_unique<SensorProfileData>(std::move(*item), data->getRegionalParameters());
}

std::unique_ptr<SensorProfileItem> SensorProfileData::FromJsonObject(const JsonValue& body,
                                                                     const AbsLogger& logger) {
    // The level is tested first because the argument would otherwise turn the whole body into text
    // even with trace off.
    if (logger.isLevelEnabled(foundation::LogLevel::TRACE)) {
        logger.trace("SensorProfileData::FromJsonObject(jsonObject): " + ToJsonText(body.json()));
    }
    auto item = SensorProfileItem::FromJsonObject(body, logger);
    if (!item) {
        logger.warn("invalid SensorProfileItem in SensorProfileData JSON.");
        return nullptr;
    }
    const auto data = SensorProfileDataBase::FromJsonObject(body, logger);
    if (!data) {
        // Debug level is enough, since SensorProfileDataBase::FromJsonObject has already warned
        // about the key.
        logger.debug("invalid SensorProfileDataBase in SensorProfileData JSON.");
        // Here the item is held by value, unlike in FromChirpStack, so the fallback has to be
        // moved to the heap before it can be returned.
        return std::make_unique<SensorProfileItem>(std::move(*item));
    }
    return std::make_unique<SensorProfileData>(std::move(*item), data->getRegionalParameters());
}

std::unique_ptr<SensorProfileData> SensorProfileData::Create(std::string name, SensorType type,
                                                             LoraWanVersion loraWanVersion,
                                                             ConfirmDownlinks confirmDownlinks,
                                                             std::string jsCodecs, std::string jsonMapping,
                                                             RegionalParameters regionalParameters) {
    // The caller cannot choose the join type or the class: they are fixed at 1 (OTAA) and 0 (class
    // A), and the id is default-constructed.
    return std::make_unique<SensorProfileData>(
        ProfileId(), std::move(name), type, SensorJoinType(1), SensorClassType(0), loraWanVersion,
        confirmDownlinks, std::move(jsCodecs), std::move(jsonMapping), std::move(regionalParameters));
}

// ---- SensorProfilesImportResultData ----

nlohmann::json SensorProfilesImportResultData::ToJson() const {
    // Starts as an explicit array, so that a list without entries is written as []; a default
    // nlohmann value would come out as null.
    auto imported = nlohmann::json::array();
    for (const auto& profile : imported_) {
        // Null entries are left out, so the array can be shorter than the stored list.
        if (profile) {
            imported.push_back(profile->ToJson());
        }
    }
    auto rejected = nlohmann::json::array();
    for (const auto& error : rejected_) {
        rejected.push_back(error.ToJson());
    }
    // Pairs that start with a string make nlohmann build an object here, not an array of arrays.
    return nlohmann::json{{"imported", std::move(imported)}, {"rejected", std::move(rejected)}};
}

// ---- SensorProfilesMappings ----

SensorProfilesMappings::SensorProfilesMappings(
    const std::vector<std::shared_ptr<const SensorProfileItem>>& profiles) {
    // Null entries are skipped, so the lookup can use what it finds without a test. The stored
    // shared pointers keep the profiles alive after the caller's vector is gone, which matters
    // because parsing is put off until getMappings.
    for (const auto& profile : profiles) {
        if (profile) {
            profiles_.emplace(profile->getId(), profile);
        }
    }
}

// Returns a pointer into this object's cache: the caller must not delete it or use it once this
// object is gone. Null stands for an unknown id as well as for a mapping that gave no result. A
// miss fills the cache, hence the method is not const.
const SensorProfilesMappings::Mappings* SensorProfilesMappings::getMappings(const std::string& profileId,
                                                                            const AbsLogger& logger) {
    auto cached = cache_.find(profileId);
    if (cached == cache_.end()) {
        // Stays empty when the id is unknown or the parser gives nothing, and is cached even then.
        // Asking twice for an unknown id warns and stores an empty entry the first time; the
        // second call finds that entry and returns null without another warning.
        std::optional<Mappings> mappings;
        if (const auto it = profiles_.find(profileId); it != profiles_.end()) {
            mappings = it->second->getMappings(logger);
        } else {
            logger.warn() << "Sensor profile " << profileId << " not found: its mappings are unknown";
        }
        // emplace returns an iterator and a flag; taking the iterator lets a fresh entry and a
        // cached one share the return below.
        cached = cache_.emplace(profileId, std::move(mappings)).first;
    }
    // Gives the address of the vector inside the cached optional, which avoids copying the
    // mappings on each lookup.
    return cached->second ? &*cached->second : nullptr;
}

}  // namespace qim::panel
