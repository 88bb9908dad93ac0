/*
 * Converts sensors between the objects used here, ChirpStack's protobuf messages and the REST
 * API's JSON. SensorItem holds everything but the key and does most of the work; SensorData runs
 * the SensorItem conversion first and then adds the AppKey. Reading goes through static factories
 * that check the fields one after another and give nothing at the first bad one, so a half-read
 * sensor does not leave them. Registers travel only in JSON: a sensor read from ChirpStack has an
 * empty config until setConfig() is called, and ToChirpStack() does not send them.
 */
#include "apps/panel-server/models/SensorModels.h"

#include <nlohmann/json.hpp>

#include "api/device.pb.h"
#include "apps/panel-server/models/FieldReader.h"
#include "apps/panel-server/models/RestRegistersUtil.h"
#include "foundation/util/JsonValue.h"

namespace qim::panel {

using foundation::AbsLogger;
using foundation::JsonValue;

namespace {

// A JoinEUI of zeros: the device never joined over the air.
constexpr const char* kNoJoinEui = "0000000000000000";

}  // namespace

LookupStatus toLookupStatus(int status) {
    // The range is tested before the cast, so a raw 7 cannot become a value without a name; a raw
    // 2 reaches Error through the last return.
    if (status == 0 || status == 1) {
        return static_cast<LookupStatus>(status);
    }
    return LookupStatus::Error;
}

// ---- SensorLocation ----

SensorLocation SensorLocation::FromChirpStackTags(const ProtoTags& tags, const AbsLogger& /*logger*/) {
    // Optional: a sensor added in ChirpStack itself has none, and is nowhere in particular.
    const auto it = tags.find(kTag);
    return it == tags.end() ? SensorLocation() : SensorLocation(it->second);
}

nlohmann::json SensorLocation::ToJson() const { return text_; }

// ---- SensorItem ----

SensorItem::SensorItem(DevEuiType deveui, ProfileId profileId, SensorLocation location, DevEuiType appEui,
                       SensorConfig config)
    : SensorItem(std::move(deveui), std::move(profileId), DateTime(), DateTime(), DateTime(),
                 std::move(location), false, std::move(appEui), std::move(config)) {}

SensorItem::SensorItem(DevEuiType deveui, ProfileId profileId, DateTime createdAt, DateTime updatedAt,
                       DateTime lastSeenAt, SensorLocation location, bool joined, DevEuiType appEui,
                       SensorConfig config)
    : deveui_(std::move(deveui)),
      profileId_(std::move(profileId)),
      createdAt_(createdAt),
      updatedAt_(updatedAt),
      lastSeenAt_(lastSeenAt),
      location_(std::move(location)),
      joined_(joined),
      appEui_(std::move(appEui)),
      config_(std::move(config)) {}

nlohmann::json SensorItem::ToJson() const {
    nlohmann::json json{{"deveui", deveui_.getData()},
                        {"profileId", profileId_.getData()},
                        {"createdAt", createdAt_.ToJson()},
                        {"updatedAt", updatedAt_.ToJson()},
                        {"lastSeenAt", lastSeenAt_.ToJson()},
                        {"location", location_.getText()},
                        {"joined", joined_},
                        {"appEui", appEui_.getData()}};
    // The key is left out when there are no registers, so a reader must take a missing "config" as
    // none, as FromJsonObject() does.
    if (!config_.empty()) {
        auto config = nlohmann::json::object();
        RestRegistersUtil::RegistersToJson(config_, config);
        json["config"] = std::move(config);
    }
    return json;
}

void SensorItem::ToChirpStack(api::Device& device, api::DeviceKeys&, const std::string& applicationId) const {
    device.set_dev_eui(deveui_.getData());
    // The DevEUI doubles as the device's name; the operator's own text goes only into the location
    // tag.
    device.set_name(deveui_.getData());
    device.set_application_id(applicationId);
    device.set_device_profile_id(profileId_.getData());
    (*device.mutable_tags())[SensorLocation::kTag] = location_.getText();
}

bool SensorItem::IsJoined(const api::GetDeviceResponse& response) {
    // The timestamp is tested for presence, as an unset protobuf message field would still read as
    // time zero.
    return response.has_last_seen_at() && response.device().join_eui() != kNoJoinEui;
}

std::shared_ptr<SensorItem> SensorItem::FromChirpStack(const api::GetDeviceResponse& response,
                                                       const AbsLogger& logger) {
    const auto& device = response.device();
    auto deveui = DevEuiType::FromData(device.dev_eui(), logger);
    if (!deveui) {
        logger.error("Invalid value from ChirpStack for variable: deviceResponse.device().dev_eui()");
        return nullptr;
    }
    // A JoinEUI in the wrong form loses the whole sensor, not only this field. Sixteen zeros are
    // well formed and pass, which leaves them for IsJoined() to judge.
    auto appEui = DevEuiType::FromData(device.join_eui(), logger);
    if (!appEui) {
        logger.error("Invalid value from ChirpStack for variable: deviceResponse.device().join_eui()");
        return nullptr;
    }
    const bool joined = IsJoined(response);
    // For a device not heard yet, protobuf hands out a default last_seen_at, so the date alone
    // does not show that it was absent.
    return std::make_shared<SensorItem>(std::move(*deveui), ProfileId(device.device_profile_id()),
                                        DateTime(response.created_at()), DateTime(response.updated_at()),
                                        DateTime(response.last_seen_at()),
                                        SensorLocation::FromChirpStackTags(device.tags(), logger), joined,
                                        std::move(*appEui), SensorConfig{});
}

std::optional<SensorItem> SensorItem::FromJsonObject(const JsonValue& body,
                                                     const std::vector<bridge::model::Mapping>& mappings,
                                                     const AbsLogger& logger, ConfigRefusal* refusal) {
    // The DevEUI has to be read before the configuration, because the register parser is given its
    // text.
    auto deveui = getField<DevEuiType>(body, "deveui", logger, false);
    if (!deveui) {
        return std::nullopt;
    }
    auto profileId = readValueField<ProfileId>(body, "profileId", logger, false);
    if (!profileId) {
        return std::nullopt;
    }
    auto appEui = getField<DevEuiType>(body, "appEui", logger, false);
    if (!appEui) {
        return std::nullopt;
    }
    auto location = readValueField<SensorLocation>(body, "location", logger, false);
    if (!location) {
        return std::nullopt;
    }
    SensorConfig config;
    // A body without "config" is valid and gives an empty list, while one whose config cannot be
    // read is refused as a whole. refusal is handed on only here, so a failure in another field
    // leaves it untouched.
    if (body.has("config")) {
        auto registers = RestRegistersUtil::RegistersFromJson(deveui->getData(), body["config"], mappings,
                                                              logger, refusal);
        if (!registers) {
            logger.warn("Failed to parse sensor config from JSON");
            return std::nullopt;
        }
        config = std::move(*registers);
    }
    // The short constructor is used, so the result has dates at the epoch and joined false,
    // whatever the body says about them.
    return SensorItem(std::move(*deveui), std::move(*profileId), std::move(*location), std::move(*appEui),
                      std::move(config));
}

// ---- SensorData ----

SensorData::SensorData(DevEuiType deveui, ProfileId profileId, DateTime createdAt, DateTime updatedAt,
                       DateTime lastSeenAt, SensorLocation location, bool joined, DevEuiType appEui,
                       SensorConfig config, AppKeyType appKey)
    : SensorItem(std::move(deveui), std::move(profileId), createdAt, updatedAt, lastSeenAt,
                 std::move(location), joined, std::move(appEui), std::move(config)),
      appKey_(std::move(appKey)) {}

nlohmann::json SensorData::ToJson() const {
    auto json = SensorItem::ToJson();
    // From here on the JSON carries the key in plain text, so the result must stay out of the log.
    json["appKey"] = appKey_.getData();
    return json;
}

void SensorData::ToChirpStack(api::Device& device, api::DeviceKeys& keys,
                              const std::string& applicationId) const {
    // The base fills the shared device fields. The JoinEUI is set only in this override, so a
    // plain SensorItem sends none.
    SensorItem::ToChirpStack(device, keys, applicationId);
    device.set_join_eui(getAppEui().getData());
    // The keys message names its device by DevEUI, so this must be the same one the base put into
    // device.
    keys.set_dev_eui(getDevEui().getData());
    keys.set_nwk_key(appKey_.getData());
}

std::optional<SensorData> SensorData::FromJsonObject(const JsonValue& body,
                                                     const std::vector<bridge::model::Mapping>& mappings,
                                                     const AbsLogger& logger, ConfigRefusal* refusal) {
    // The item is parsed before the key, so a bad configuration value is reported through refusal
    // even when the key is bad too.
    auto item = SensorItem::FromJsonObject(body, mappings, logger, refusal);
    if (!item) {
        logger.warn("Invalid SensorItem in SensorData::FromJsonObject()");
        return std::nullopt;
    }
    auto appKey = AppKeyType::FromJsonObject(body, "appKey", logger, false);
    if (!appKey) {
        return std::nullopt;
    }
    return SensorData(std::move(*item), std::move(*appKey));
}

std::unique_ptr<SensorData> SensorData::GetSensorAppKey(const api::GetDeviceResponse& device,
                                                        const api::GetDeviceKeysResponse& keys,
                                                        const AbsLogger& logger) {
    // FromChirpStack() has already logged the cause, so null is passed on without another line.
    const auto item = SensorItem::FromChirpStack(device, logger);
    if (!item) {
        return nullptr;
    }
    return GetSensorAppKey(*item, keys, logger);
}

std::unique_ptr<SensorData> SensorData::GetSensorAppKey(const SensorItem& item,
                                                        const api::GetDeviceKeysResponse& keys,
                                                        const AbsLogger& logger) {
    // Read from nwk_key, the field ToChirpStack() writes, so the two must change together.
    auto appKey = AppKeyType::FromData(keys.device_keys().nwk_key(), logger);
    if (!appKey) {
        // The message names the place and leaves out the value, which may be a key.
        logger.error(
            "Invalid value from ChirpStack for variable: "
            "SensorData::GetSensorAppKey(deviceKeysResponse.device_keys())");
        return nullptr;
    }
    return std::make_unique<SensorData>(item, std::move(*appKey));
}

}  // namespace qim::panel
