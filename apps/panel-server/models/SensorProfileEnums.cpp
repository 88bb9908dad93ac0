/*
 * Maps the enumerated properties of a sensor profile between stored numbers, ChirpStack's form and
 * the texts of the REST API. The LoRaWAN version and regional parameters leave most of the mapping
 * to their ChirpStack base classes and wrap the result, class and join type share helpers driven
 * by small text tables, and the brand has two text sets of its own. Reading a request body gives
 * nothing for an unknown text, while showing a class or join type, or reading a brand tag, falls
 * back to a fixed choice after a warning. Conversions that are given no logger but may need one
 * use the root logger.
 */
#include "apps/panel-server/models/SensorProfileEnums.h"

#include <array>
#include <ostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/FieldReader.h"
#include "apps/panel-server/models/RootLogger.h"
#include "bridge/model/ProtobufUtil.h"
#include "common/common.pb.h"
#include "foundation/util/JsonValue.h"

namespace qim::panel {

namespace detail {

void WarnTagMissing(const ProtoTags& tags, const std::string& key, const foundation::AbsLogger& logger) {
    // The whole map is printed, not only the key, so all the tags in it end up in the log line.
    logger.warn() << "Tag '" << key << "' not found in map: " << bridge::model::protoMapToString(tags);
}

}  // namespace detail

namespace {

// A required string member of a body converted with parse: the field reader's "Missing field: " and
// "Error parsing JSON field '" lines, then "Invalid value for JSON key: <key>" when parse refuses it.
template <typename T>
std::optional<T> ReadParsedField(const foundation::JsonValue& body, const std::string& key,
                                 const foundation::AbsLogger& logger,
                                 const std::function<std::optional<T>(const std::string&)>& parse) {
    const auto text = detail::ReadStringField(body, key, logger, false);
    if (!text) {
        return std::nullopt;
    }
    auto value = parse(*text);
    if (!value) {
        // For the class and join types this follows a warning from TwoValueFromText() that quotes
        // the text; for the brand it is the only line about the refused text.
        logger.warn("Invalid value for JSON key: " + key);
    }
    return value;
}

// The text of a value through the root logger, held for the call.
template <typename Fn>
auto WithRoot(Fn&& fn) {
    const auto root = RootLogger::Get();
    // The auto return type drops references, so the caller gets a value that may outlive root.
    return fn(*root);
}

template <typename T>
std::optional<T> ReadEnumField(const foundation::JsonValue& body, const std::string& key,
                               const foundation::AbsLogger& logger) {
    // The lambda supplies the logger that T::FromString wants and parse has no parameter for.
    // Holding it by reference is enough, as ReadParsedField calls the lambda before it returns.
    return ReadParsedField<T>(body, key, logger,
                              [&logger](const std::string& text) { return T::FromString(text, logger); });
}

// A value outside the two of a class or join type: the conversion's warning and the first value's form.
void WarnNotImplemented(const char* what, const char* operation, const foundation::AbsLogger& logger) {
    logger.warn() << what << " '" << operation << "' not implemented";
}

}  // namespace

// ---- LoraWanVersion ----

std::string LoraWanVersion::ToString(const foundation::AbsLogger& logger) const {
    // The base is named because this class's own ToString hides the one it inherits.
    return ChirpstackLorawanVersion::ToString(*this, logger);
}

std::optional<LoraWanVersion> LoraWanVersion::FromString(const std::string& text,
                                                         const foundation::AbsLogger& logger) {
    const auto value = ChirpstackLorawanVersion::FromString(text, logger);
    if (!value) {
        return std::nullopt;
    }
    return LoraWanVersion(*value);
}

int LoraWanVersion::toChirpstack() const {
    // The base conversion wants a logger and this signature has none, so the root logger stands
    // in.
    return WithRoot(
        [this](const foundation::AbsLogger& root) { return ChirpstackLorawanVersion::toChirpstack(root); });
}

std::optional<LoraWanVersion> LoraWanVersion::FromChirpStack(int number,
                                                             const foundation::AbsLogger& logger) {
    // A number the base refuses gives nothing; no default version is put in its place.
    const auto value = ChirpstackLorawanVersion::FromChirpstack(number, logger);
    if (!value) {
        return std::nullopt;
    }
    return LoraWanVersion(*value);
}

std::optional<LoraWanVersion> LoraWanVersion::FromJsonObject(const foundation::JsonValue& body,
                                                             const std::string& key,
                                                             const foundation::AbsLogger& logger) {
    return ReadEnumField<LoraWanVersion>(body, key, logger);
}

nlohmann::json LoraWanVersion::ToJson() const {
    return WithRoot([this](const foundation::AbsLogger& root) { return ToString(root); });
}

// ---- RegionalParameters ----

std::string RegionalParameters::ToString(const foundation::AbsLogger& logger) const {
    // Unlike the LoRaWAN version, the text is the constant's name in the protobuf descriptor,
    // found by its number, so it follows the .proto definition.
    return common::RegParamsRevision_descriptor()
        ->FindValueByNumber(ChirpstackRegionalParameters::toChirpstack(logger))
        ->name();
}

std::optional<RegionalParameters> RegionalParameters::FromString(const std::string& text,
                                                                 const foundation::AbsLogger& logger) {
    // The base parses the text, whereas ToString() takes it from the descriptor. The two must
    // agree for a value to survive being written and read back.
    const auto value = ChirpstackRegionalParameters::FromString(text, logger);
    if (!value) {
        return std::nullopt;
    }
    return RegionalParameters(*value);
}

int RegionalParameters::toChirpstack() const {
    return WithRoot([this](const foundation::AbsLogger& root) {
        return ChirpstackRegionalParameters::toChirpstack(root);
    });
}

std::optional<RegionalParameters> RegionalParameters::FromChirpStack(int number,
                                                                     const foundation::AbsLogger& logger) {
    const auto value = ChirpstackRegionalParameters::FromChirpstack(number, logger);
    if (!value) {
        return std::nullopt;
    }
    return RegionalParameters(*value);
}

std::optional<RegionalParameters> RegionalParameters::FromJsonObject(const foundation::JsonValue& body,
                                                                     const std::string& key,
                                                                     const foundation::AbsLogger& logger) {
    return ReadEnumField<RegionalParameters>(body, key, logger);
}

nlohmann::json RegionalParameters::ToJson() const {
    return WithRoot([this](const foundation::AbsLogger& root) { return ToString(root); });
}

// ---- SensorClassType and SensorJoinType ----

namespace {

// A property with the two values 0 and 1: its name in the warnings, its two texts (0 first) and the name
// of its ChirpStack flag conversion. Any other value is shown as the first text, after a warning.
struct TwoValueTexts {
    const char* what;
    // The index is the stored number, so swapping the texts would change the meaning of stored
    // values.
    std::array<const char*, 2> texts;
    // Used only by TwoValueToFlag(): a class type of 5 logs "Sensor class type 'ToBoolClassC' not
    // implemented".
    const char* flagOperation;
};

// 0 is "A" and 1 is "C", and the flag is true for "C"; in the join table below it is true for
// "OTAA".
constexpr TwoValueTexts kClassTexts{"Sensor class type", {"A", "C"}, "ToBoolClassC"};
constexpr TwoValueTexts kJoinTexts{"Sensor join type", {"NONE", "OTAA"}, "ToOtaaBool"};

std::string TwoValueToText(const TwoValueTexts& t, int32_t value, const foundation::AbsLogger& logger) {
    if (value != 0 && value != 1) {
        WarnNotImplemented(t.what, "ToJsonString", logger);
        // Keeps the index inside the array: a join type of 2 gives the warning and then "NONE".
        value = 0;
    }
    return t.texts[static_cast<size_t>(value)];
}

std::optional<int32_t> TwoValueFromText(const TwoValueTexts& t, const std::string& text,
                                        const foundation::AbsLogger& logger) {
    // The comparison is exact, letter case included, so "c" is no class type. There is no fallback
    // here, unlike in TwoValueToText(): an unknown text gives nothing.
    for (int32_t value = 0; value < 2; ++value) {
        if (text == t.texts[static_cast<size_t>(value)]) {
            return value;
        }
    }
    logger.warn() << t.what << " '" << text << "' not implemented";
    return std::nullopt;
}

bool TwoValueToFlag(const TwoValueTexts& t, int32_t value, const foundation::AbsLogger& logger) {
    // The value is not replaced, as anything but 1 gives false anyway: a 5 warns and then counts
    // as the first value, in line with TwoValueToText().
    if (value != 0 && value != 1) {
        WarnNotImplemented(t.what, t.flagOperation, logger);
    }
    return value == 1;
}

// Wraps a number from TwoValueFromText() in the model type and carries an empty result through, so
// a refused text stays refused.
template <typename T>
std::optional<T> TwoValueModel(std::optional<int32_t> value) {
    if (!value) {
        return std::nullopt;
    }
    return T(*value);
}

}  // namespace

std::string SensorClassType::ToJsonString(int32_t value, const foundation::AbsLogger& logger) {
    return TwoValueToText(kClassTexts, value, logger);
}

std::optional<SensorClassType> SensorClassType::FromString(const std::string& text,
                                                           const foundation::AbsLogger& logger) {
    return TwoValueModel<SensorClassType>(TwoValueFromText(kClassTexts, text, logger));
}

bool SensorClassType::ToBoolClassC(int32_t value, const foundation::AbsLogger& logger) {
    return TwoValueToFlag(kClassTexts, value, logger);
}

std::optional<SensorClassType> SensorClassType::FromJsonObject(const foundation::JsonValue& body,
                                                               const std::string& key,
                                                               const foundation::AbsLogger& logger) {
    // Ends in FromString() above, so a body may hold just the texts of kClassTexts.
    return ReadEnumField<SensorClassType>(body, key, logger);
}

nlohmann::json SensorClassType::ToJson() const {
    // A stored number other than 0 and 1 does not fail here; it comes out as "A", with the warning
    // in the root logger.
    return WithRoot([this](const foundation::AbsLogger& root) { return ToJsonString(root); });
}

std::string SensorJoinType::ToJsonString(int32_t value, const foundation::AbsLogger& logger) {
    return TwoValueToText(kJoinTexts, value, logger);
}

std::optional<SensorJoinType> SensorJoinType::FromString(const std::string& text,
                                                         const foundation::AbsLogger& logger) {
    return TwoValueModel<SensorJoinType>(TwoValueFromText(kJoinTexts, text, logger));
}

bool SensorJoinType::ToOtaaBool(int32_t value, const foundation::AbsLogger& logger) {
    return TwoValueToFlag(kJoinTexts, value, logger);
}

std::optional<SensorJoinType> SensorJoinType::FromJsonObject(const foundation::JsonValue& body,
                                                             const std::string& key,
                                                             const foundation::AbsLogger& logger) {
    return ReadEnumField<SensorJoinType>(body, key, logger);
}

nlohmann::json SensorJoinType::ToJson() const {
    return WithRoot([this](const foundation::AbsLogger& root) { return ToJsonString(root); });
}

// ---- SensorType ----

std::string SensorType::ToString(Type type) {
    switch (type) {
        case Type::Tavrin:
            return "tavrin";
        case Type::ThirdParty:
            return "thirdParty";
    }
    // Reached only by a number cast to Type that is neither enumerator. The brand has no fallback
    // text, so this throws where the class and join types warn.
    throw std::invalid_argument("Unknown type");
}

// Tags have their own spelling: the third party is "THIRD" here but "thirdParty" in ToString().
// FromTag() must accept what this writes, or a stored brand would be misread.
std::string SensorType::ToTag(Type type) {
    switch (type) {
        case Type::Tavrin:
            return "TAVRIN";
        case Type::ThirdParty:
            return "THIRD";
    }
    throw std::invalid_argument("Unknown type");
}

std::optional<SensorType::Type> SensorType::FromString(const std::string& text) {
    if (text == "tavrin") {
        return Type::Tavrin;
    }
    if (text == "thirdParty") {
        return Type::ThirdParty;
    }
    // Nothing is logged, as there is no logger to use; FromJsonObject() gets its warning from
    // ReadParsedField().
    return std::nullopt;
}

SensorType SensorType::FromTag(const std::string& text, const foundation::AbsLogger& logger) {
    if (text == "TAVRIN") {
        return SensorType(Type::Tavrin);
    }
    // Only the warning depends on this test. "THIRD" and an unknown text such as "thirdParty" both
    // end as third party, so a bad tag does not stop the profile from being read.
    if (text != "THIRD") {
        logger.warn() << "Sensor type '" << text << "' not implemented";
    }
    return SensorType(Type::ThirdParty);
}

SensorType SensorType::FromChirpStackTags(const ProtoTags& tags, const foundation::AbsLogger& logger) {
    // The default handed over is the same third party that FromTag() falls back to, so a missing
    // tag and an unknown one lead to the same brand.
    return getMapTagValue<SensorType>(tags, kBrandTag, SensorType(Type::ThirdParty), &SensorType::FromTag,
                                      logger);
}

std::optional<SensorType> SensorType::FromJsonObject(const foundation::JsonValue& body,
                                                     const std::string& key,
                                                     const foundation::AbsLogger& logger) {
    // ReadEnumField does not fit, because FromString() here takes no logger and gives a Type
    // instead of a SensorType; the lambda bridges both differences.
    return ReadParsedField<SensorType>(body, key, logger,
                                       [](const std::string& text) -> std::optional<SensorType> {
                                           const auto type = FromString(text);
                                           if (!type) {
                                               return std::nullopt;
                                           }
                                           return SensorType(*type);
                                       });
}

nlohmann::json SensorType::ToJson() const { return ToString(type_); }

// ---- text forms ----

std::ostream& operator<<(std::ostream& out, const LoraWanVersion& value) {
    // Taking the string out of the JSON value gives the bare text; streaming the value itself
    // would put quotes around it.
    return out << value.ToJson().get<std::string>();
}

std::ostream& operator<<(std::ostream& out, const RegionalParameters& value) {
    return out << value.ToJson().get<std::string>();
}

std::ostream& operator<<(std::ostream& out, const SensorClassType& value) {
    // Goes through ToJson(), so a number out of range prints as "A" and its warning goes to the
    // root logger, not to out.
    return out << value.ToJson().get<std::string>();
}

std::ostream& operator<<(std::ostream& out, const SensorJoinType& value) {
    return out << value.ToJson().get<std::string>();
}

std::ostream& operator<<(std::ostream& out, const SensorType& value) {
    // ToString() already gives plain text, so no JSON value is needed. A value outside the
    // enumerators throws from here.
    return out << SensorType::ToString(value.getType());
}

}  // namespace qim::panel
