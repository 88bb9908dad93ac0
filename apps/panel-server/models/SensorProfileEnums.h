#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include <google/protobuf/map.h>

#include "apps/panel-server/models/AbsResultModel.h"
#include "bridge/model/ChirpstackLorawanVersion.h"
#include "bridge/model/ChirpstackRegionalParameters.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {
class JsonValue;
}

namespace qim::panel {

using ProtoTags = google::protobuf::Map<std::string, std::string>;

// The value of a tag converted, or def after the warning "Tag '<key>' not found in map: <pairs>".
template <typename T>
T getMapTagValue(const ProtoTags& tags, const std::string& key, T def,
                 const std::function<T(const std::string&, const foundation::AbsLogger&)>& convert,
                 const foundation::AbsLogger& logger);

namespace detail {
void WarnTagMissing(const ProtoTags& tags, const std::string& key, const foundation::AbsLogger& logger);
}  // namespace detail

template <typename T>
T getMapTagValue(const ProtoTags& tags, const std::string& key, T def,
                 const std::function<T(const std::string&, const foundation::AbsLogger&)>& convert,
                 const foundation::AbsLogger& logger) {
    const auto it = tags.find(key);
    if (it == tags.end()) {
        detail::WarnTagMissing(tags, key, logger);
        return def;
    }
    return convert(it->second, logger);
}

// The LoRaWAN MAC version of a sensor profile: "1.0.0" .. "1.0.4", "1.1.0".
class LoraWanVersion : public AbsResultModel, public bridge::model::ChirpstackLorawanVersion {
public:
    explicit LoraWanVersion(bridge::model::ChirpstackLorawanVersion value = {})
        : ChirpstackLorawanVersion(value) {}
    explicit LoraWanVersion(int32_t number) : ChirpstackLorawanVersion(number) {}

    std::string ToString(const foundation::AbsLogger& logger) const;
    // One of the six texts exactly; else WARN "LoRaWAN version '<text>' not implemented".
    static std::optional<LoraWanVersion> FromString(const std::string& text,
                                                    const foundation::AbsLogger& logger);
    // common.MacVersion; 0 after a warning for an unknown value (root logger).
    int toChirpstack() const;
    static std::optional<LoraWanVersion> FromChirpStack(int number, const foundation::AbsLogger& logger);
    static std::optional<LoraWanVersion> FromJsonObject(const foundation::JsonValue& body,
                                                        const std::string& key,
                                                        const foundation::AbsLogger& logger);
    nlohmann::json ToJson() const override;
};

// The regional-parameters revision: the names of common.RegParamsRevision, "A" .. "RP002_1_0_4".
class RegionalParameters : public AbsResultModel, public bridge::model::ChirpstackRegionalParameters {
public:
    explicit RegionalParameters(bridge::model::ChirpstackRegionalParameters value = {})
        : ChirpstackRegionalParameters(value) {}
    explicit RegionalParameters(int32_t number) : ChirpstackRegionalParameters(number) {}

    // The enumeration name of toChirpstack(): "A" after its warning for an unknown value.
    std::string ToString(const foundation::AbsLogger& logger) const;
    // A name of the enumeration exactly; an unknown one silently refused, RP002_1_0_5 with a warning.
    static std::optional<RegionalParameters> FromString(const std::string& text,
                                                        const foundation::AbsLogger& logger);
    // common.RegParamsRevision; 0 after a warning for an unknown value (root logger).
    int toChirpstack() const;
    static std::optional<RegionalParameters> FromChirpStack(int number, const foundation::AbsLogger& logger);
    static std::optional<RegionalParameters> FromJsonObject(const foundation::JsonValue& body,
                                                            const std::string& key,
                                                            const foundation::AbsLogger& logger);
    nlohmann::json ToJson() const override;
};

// The LoRaWAN class of a profile's sensors: 0 "A", 1 "C" (class B is not offered).
class SensorClassType : public AbsResultModel {
public:
    explicit SensorClassType(int32_t value = 0) : value_(value) {}
    // ChirpStack's supports_class_c.
    static SensorClassType FromClassC(bool supportsClassC) { return SensorClassType(supportsClassC ? 1 : 0); }

    int32_t getValue() const { return value_; }
    bool operator==(const SensorClassType& other) const { return value_ == other.value_; }

    static std::string ToJsonString(int32_t value, const foundation::AbsLogger& logger);
    std::string ToJsonString(const foundation::AbsLogger& logger) const {
        return ToJsonString(value_, logger);
    }
    static std::optional<SensorClassType> FromString(const std::string& text,
                                                     const foundation::AbsLogger& logger);
    static bool ToBoolClassC(int32_t value, const foundation::AbsLogger& logger);
    bool ToBoolClassC(const foundation::AbsLogger& logger) const { return ToBoolClassC(value_, logger); }
    static std::optional<SensorClassType> FromJsonObject(const foundation::JsonValue& body,
                                                         const std::string& key,
                                                         const foundation::AbsLogger& logger);
    nlohmann::json ToJson() const override;

private:
    int32_t value_;
};

// How a profile's sensors join: 0 "NONE", 1 "OTAA".
class SensorJoinType : public AbsResultModel {
public:
    explicit SensorJoinType(int32_t value = 0) : value_(value) {}
    // ChirpStack's supports_otaa.
    static SensorJoinType FromOtaa(bool supportsOtaa) { return SensorJoinType(supportsOtaa ? 1 : 0); }

    int32_t getValue() const { return value_; }
    bool operator==(const SensorJoinType& other) const { return value_ == other.value_; }

    static std::string ToJsonString(int32_t value, const foundation::AbsLogger& logger);
    std::string ToJsonString(const foundation::AbsLogger& logger) const {
        return ToJsonString(value_, logger);
    }
    static std::optional<SensorJoinType> FromString(const std::string& text,
                                                    const foundation::AbsLogger& logger);
    static bool ToOtaaBool(int32_t value, const foundation::AbsLogger& logger);
    bool ToOtaaBool(const foundation::AbsLogger& logger) const { return ToOtaaBool(value_, logger); }
    static std::optional<SensorJoinType> FromJsonObject(const foundation::JsonValue& body,
                                                        const std::string& key,
                                                        const foundation::AbsLogger& logger);
    nlohmann::json ToJson() const override;

private:
    int32_t value_;
};

// The brand of a profile: the maker's own sensors ("tavrin", tag "TAVRIN") or third party ("thirdParty",
// tag "THIRD"). The JSON texts and the tag texts differ.
class SensorType : public AbsResultModel {
public:
    enum class Type : int32_t { Tavrin = 0, ThirdParty = 1 };

    static constexpr const char* kBrandTag = "BRAND";

    explicit SensorType(Type type = Type::ThirdParty) : type_(type) {}

    Type getType() const { return type_; }
    bool operator==(const SensorType& other) const { return type_ == other.type_; }

    // Throw std::invalid_argument "Unknown type" for a value other than the two.
    static std::string ToString(Type type);
    static std::string ToTag(Type type);
    // "tavrin" or "thirdParty" exactly; nothing (no message) otherwise.
    static std::optional<Type> FromString(const std::string& text);
    // "TAVRIN" or "THIRD"; any other text is third party after WARN "Sensor type '<text>' not implemented".
    static SensorType FromTag(const std::string& text, const foundation::AbsLogger& logger);
    // The tag "BRAND" of a device profile; third party when it is missing (with the tag warning).
    static SensorType FromChirpStackTags(const ProtoTags& tags, const foundation::AbsLogger& logger);
    static std::optional<SensorType> FromJsonObject(const foundation::JsonValue& body, const std::string& key,
                                                    const foundation::AbsLogger& logger);
    nlohmann::json ToJson() const override;

private:
    Type type_;
};

// The text forms, through the root logger.
std::ostream& operator<<(std::ostream& out, const LoraWanVersion& value);
std::ostream& operator<<(std::ostream& out, const RegionalParameters& value);
std::ostream& operator<<(std::ostream& out, const SensorClassType& value);
std::ostream& operator<<(std::ostream& out, const SensorJoinType& value);
std::ostream& operator<<(std::ostream& out, const SensorType& value);

}  // namespace qim::panel
