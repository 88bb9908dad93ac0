#pragma once

#include <optional>
#include <string>
#include <utility>

#include "apps/panel-server/models/AbsResultModel.h"
#include "apps/panel-server/models/RebootStatus.h"
#include "foundation/conf/ProductVariant.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {
class JsonValue;
}

namespace qim::panel {

// {"productVariant": text}: the product variant's REST text.
class ProductVariantModel : public foundation::ProductVariant, public AbsResultModel {
public:
    explicit ProductVariantModel(const foundation::ProductVariant& variant) : ProductVariant(variant) {}

    nlohmann::json ToJson() const override;
    // Sets "productVariant" in value, turning it into an object when it is not one.
    void appendToJson(nlohmann::json& value) const;

    // Nothing, unlogged, without the member; the variant's text in any case, an unknown text logs WARN
    // "Invalid product variant JSON value: <text>". A member that is not a string ("value is not string")
    // and a body that is no container ("value is not a container") throw to the caller.
    static std::optional<ProductVariantModel> FromJsonObject(const foundation::JsonValue& body,
                                                             const foundation::AbsLogger& logger);
};

// {"reboot": boolean}: the reboot request.
class RebootAckModel : public AbsResultModel {
public:
    explicit RebootAckModel(bool reboot) : reboot_(reboot) {}
    bool reboot() const { return reboot_; }
    nlohmann::json ToJson() const override;
    // "reboot" read as a boolean, its problems at DEBUG. A body that is no container throws.
    static std::optional<RebootAckModel> FromJsonObject(const foundation::JsonValue& body,
                                                        const foundation::AbsLogger& logger);

private:
    bool reboot_;
};

// {"localTime", "timezone"}, each only when set; null with neither. The texts are not checked here.
class TimeModel : public AbsResultModel {
public:
    TimeModel(std::optional<std::string> localTime, std::optional<std::string> timezone)
        : localTime_(std::move(localTime)), timezone_(std::move(timezone)) {}
    const std::optional<std::string>& localTime() const { return localTime_; }
    const std::optional<std::string>& timezone() const { return timezone_; }
    nlohmann::json ToJson() const override;
    // Both members optional strings. Never throws: any problem is WARN "Error parsing time JSON: <reason>".
    static std::optional<TimeModel> FromJsonObject(const foundation::JsonValue& body,
                                                   const foundation::AbsLogger& logger);

private:
    std::optional<std::string> localTime_;
    std::optional<std::string> timezone_;
};

// {"timezones": text}: the zone listing as one string.
class TimeZonesModel : public AbsResultModel {
public:
    explicit TimeZonesModel(std::string timezones) : timezones_(std::move(timezones)) {}
    nlohmann::json ToJson() const override;

private:
    std::string timezones_;
};

// {"token": text}: the answer to a login.
class JwtData : public AbsResultModel {
public:
    explicit JwtData(std::string token) : token_(std::move(token)) {}
    nlohmann::json ToJson() const override;

private:
    std::string token_;
};

// The login request. The password never reaches a log line.
class LoginData {
public:
    explicit LoginData(std::string password) : password_(std::move(password)) {}
    const std::string& password() const { return password_; }
    // "password" required as a string: WARN "Missing required field: password" or "Error parsing JSON for
    // LoginData: <reason>" and nothing. A body that is no container throws "value is not a container".
    static std::optional<LoginData> FromJsonObject(const foundation::JsonValue& body,
                                                   const foundation::AbsLogger& logger);

private:
    std::string password_;
};

// The appliance's global information: product variant, MAC address, firmware version, reboot status.
class GlobalInfoData : public AbsResultModel {
public:
    GlobalInfoData(const foundation::ProductVariant& variant, std::string macAddress, std::string fwVersion,
                   RebootStatus::Enum rebootStatus);

    const ProductVariantModel& productVariant() const { return productVariant_; }
    const std::string& macAddress() const { return macAddress_; }
    const std::string& fwVersion() const { return fwVersion_; }
    RebootStatus::Enum rebootStatus() const { return rebootStatus_; }
    void setProductVariant(const foundation::ProductVariant& variant) {
        productVariant_ = ProductVariantModel(variant);
    }
    void setRebootStatus(RebootStatus::Enum status) { rebootStatus_ = status; }
    // Whether the sensors can be served: the state's name and, unless ready, why not.
    const std::string& chirpStackStatus() const { return chirpStackStatus_; }
    void setChirpStack(std::string status, std::string message) {
        chirpStackStatus_ = std::move(status);
        chirpStackMessage_ = std::move(message);
    }

    // {"rebootStatus", "localTime", "productVariant", "chirpStack": {"status", "message"}}; the local time
    // is read from the clock at each call.
    nlohmann::json ToStatusJson() const;
    // ToStatusJson plus "macAddress" and "fwVersion".
    nlohmann::json ToJson() const override;

private:
    ProductVariantModel productVariant_;
    std::string macAddress_;
    std::string fwVersion_;
    RebootStatus::Enum rebootStatus_;
    std::string chirpStackStatus_ = "connecting";
    std::string chirpStackMessage_;
};

}  // namespace qim::panel
