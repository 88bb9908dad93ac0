/*
 * Converts system settings, the login request and the appliance's status between JSON and typed
 * objects. The FromJsonObject functions return nothing when they get no usable value, but
 * exceptions thrown outside a try block reach the caller. GlobalInfoData builds its answer in
 * layers: ToJson extends the object from ToStatusJson, into which ProductVariantModel writes its
 * own member.
 */
#include "apps/panel-server/models/SystemModels.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/DateTime.h"
#include "apps/panel-server/models/FieldReader.h"
#include "foundation/util/JsonValue.h"
#include "foundation/util/TimeUtil.h"

namespace qim::panel {

using foundation::JsonValue;

namespace {
constexpr const char* kProductVariant = "productVariant";
}

nlohmann::json ProductVariantModel::ToJson() const {
    nlohmann::json value = nlohmann::json::object();
    appendToJson(value);
    return value;
}

void ProductVariantModel::appendToJson(nlohmann::json& value) const {
    // A keyed write on an array or a number would throw, so such a value is replaced and its
    // content lost; an existing object keeps its other members.
    if (!value.is_object()) {
        value = nlohmann::json::object();
    }
    value[kProductVariant] = ToApiString();
}

std::optional<ProductVariantModel> ProductVariantModel::FromJsonObject(const JsonValue& body,
                                                                       const foundation::AbsLogger& logger) {
    if (!body.has(kProductVariant)) {
        return std::nullopt;
    }
    const auto variant = ProductVariant::FromJsonValue(JsonToString(body[kProductVariant]), logger);
    // An unknown text arrives here as an unset variant, not as an exception, and becomes an empty
    // result.
    if (!variant.isSet()) {
        return std::nullopt;
    }
    return ProductVariantModel(variant);
}

nlohmann::json RebootAckModel::ToJson() const { return {{"reboot", reboot_}}; }

std::optional<RebootAckModel> RebootAckModel::FromJsonObject(const JsonValue& body,
                                                             const foundation::AbsLogger& logger) {
    const auto reboot = getField<bool>(body, "reboot", logger, true);
    // This tests the optional, not the boolean: {"reboot": false} gives a model holding false,
    // while an unreadable member gives nothing.
    if (!reboot) {
        return std::nullopt;
    }
    return RebootAckModel(*reboot);
}

nlohmann::json TimeModel::ToJson() const {
    // Without this case the result would be an empty object instead of JSON null.
    if (!localTime_ && !timezone_) {
        return nullptr;
    }
    nlohmann::json value = nlohmann::json::object();
    if (localTime_) {
        value["localTime"] = *localTime_;
    }
    if (timezone_) {
        value["timezone"] = *timezone_;
    }
    return value;
}

std::optional<TimeModel> TimeModel::FromJsonObject(const JsonValue& body,
                                                   const foundation::AbsLogger& logger) {
    // The has() calls sit inside the try as well, so a body that is no container is logged here
    // instead of throwing. An object with neither member still succeeds and gives a model with
    // both texts unset.
    try {
        std::optional<std::string> localTime;
        std::optional<std::string> timezone;
        if (body.has("localTime")) {
            localTime = JsonToString(body["localTime"]);
        }
        if (body.has("timezone")) {
            timezone = JsonToString(body["timezone"]);
        }
        return TimeModel(std::move(localTime), std::move(timezone));
    } catch (const std::exception& e) {
        logger.warn(std::string("Error parsing time JSON: ") + e.what());
        return std::nullopt;
    }
}

nlohmann::json TimeZonesModel::ToJson() const { return {{"timezones", timezones_}}; }

nlohmann::json JwtData::ToJson() const { return {{"token", token_}}; }

std::optional<LoginData> LoginData::FromJsonObject(const JsonValue& body,
                                                   const foundation::AbsLogger& logger) {
    // This check stands before the try block, so the exception for a body that is no container
    // passes to the caller.
    if (!body.has("password")) {
        logger.warn("Missing required field: password");
        return std::nullopt;
    }
    try {
        return LoginData(JsonToString(body["password"]));
    } catch (const std::exception& e) {
        // The reader's texts name types, never the value.
        logger.warn(std::string("Error parsing JSON for LoginData: ") + e.what());
        return std::nullopt;
    }
}

GlobalInfoData::GlobalInfoData(const foundation::ProductVariant& variant, std::string macAddress,
                               std::string fwVersion, RebootStatus::Enum rebootStatus)
    : productVariant_(variant),
      macAddress_(std::move(macAddress)),
      fwVersion_(std::move(fwVersion)),
      rebootStatus_(rebootStatus) {}

nlohmann::json GlobalInfoData::ToStatusJson() const {
    nlohmann::json value = {
        {"rebootStatus", RebootStatus::ToString(rebootStatus_)},
        {"localTime", FormatLocalDateTime(foundation::TimeUtil::NowSeconds().time_since_epoch().count())},
    };
    // The value must already be an object here, otherwise appendToJson would discard the two
    // members set above.
    productVariant_.appendToJson(value);
    // Until setChirpStack is called, this reports "connecting" with an empty message.
    value["chirpStack"] = {{"status", chirpStackStatus_}, {"message", chirpStackMessage_}};
    return value;
}

nlohmann::json GlobalInfoData::ToJson() const {
    nlohmann::json value = ToStatusJson();
    value["macAddress"] = macAddress_;
    value["fwVersion"] = fwVersion_;
    return value;
}

}  // namespace qim::panel
