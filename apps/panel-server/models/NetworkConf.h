#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apps/panel-server/models/AbsResultModel.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {
class ConfManager;
class JsonValue;
}  // namespace qim::foundation

namespace qim::panel {

// A dotted-quad IPv4 text (each part 0..255, one to three digits, leading zeros allowed), kept as given;
// written as a JSON string.
class IpAddressType : public AbsResultModel {
public:
    // No log.
    static std::optional<IpAddressType> Validate(const std::string& text);
    // Refused: ERROR "Invalid value from data: <text>".
    static std::optional<IpAddressType> FromData(const std::string& text,
                                                 const foundation::AbsLogger& logger);

    const std::string& getData() const { return value_; }
    nlohmann::json ToJson() const override;

private:
    explicit IpAddressType(std::string value) : value_(std::move(value)) {}
    std::string value_;
};

// The DHCP switch of the appliance's IP settings: {"dhcp": boolean}.
class NetworkConfBase : public AbsResultModel {
public:
    explicit NetworkConfBase(bool dhcp) : dhcp_(dhcp) {}

    bool dhcp() const { return dhcp_; }
    nlohmann::json ToJson() const override;
    // Writes "network.dhcp.enabled"; false, with the store's ERROR line, when it cannot. Raising the
    // reboot mark is the caller's, once its transaction has committed.
    virtual bool ToConf(const foundation::ConfManager& conf) const;

    // The stored switch; a missing row or a value other than 0 or 1 gives nothing (the store's WARN
    // "Configuration item missing:network.dhcp.enabled").
    static std::optional<NetworkConfBase> FromConf(const foundation::ConfManager& conf);
    // "dhcp" required as a boolean, read quietly. Never throws: WARN "Error parsing JSON for NetworkConf:
    // <reason>" for a body that cannot be read.
    static std::optional<NetworkConfBase> FromJsonObject(const foundation::JsonValue& body,
                                                         const foundation::AbsLogger& logger);

private:
    bool dhcp_;
};

// The IP settings with the static address, mask and gateway.
class NetworkConf : public NetworkConfBase {
public:
    NetworkConf(bool dhcp, IpAddressType ipAddress, IpAddressType subnetMask, IpAddressType gateway);
    NetworkConf(const NetworkConfBase& base, IpAddressType ipAddress, IpAddressType subnetMask,
                IpAddressType gateway);

    const IpAddressType& ipAddress() const { return ipAddress_; }
    const IpAddressType& subnetMask() const { return subnetMask_; }
    const IpAddressType& gateway() const { return gateway_; }

    nlohmann::json ToJson() const override;
    // The switch, then the three addresses; false at the first item that cannot be written (run it in a
    // configuration transaction so that nothing of a failed write stays).
    bool ToConf(const foundation::ConfManager& conf) const override;

    // All four stored values, or only {"dhcp": true} when DHCP is on and an address is missing or
    // invalid; null otherwise.
    static std::unique_ptr<NetworkConfBase> FromConf(const foundation::ConfManager& conf,
                                                     const foundation::AbsLogger& logger);
    // A NetworkConf when the three addresses are valid; with an address missing or invalid, the plain
    // {"dhcp": true} when DHCP is on and null when it is off. Never throws.
    static std::unique_ptr<NetworkConfBase> FromJsonObject(const foundation::JsonValue& body,
                                                           const foundation::AbsLogger& logger);

private:
    IpAddressType ipAddress_;
    IpAddressType subnetMask_;
    IpAddressType gateway_;
};

// The member key of a body as an address (getField at WARN), then, when nothing was read, "Invalid
// value from JSON key: <key>" at DEBUG when quiet, else at WARN.
std::optional<IpAddressType> readIpAddressField(const foundation::JsonValue& body, const std::string& key,
                                                const foundation::AbsLogger& logger, bool quiet);

// The body that empties the live message log: {"clearAll": boolean}.
class ClearNetworkModel : public AbsResultModel {
public:
    explicit ClearNetworkModel(bool clearAll) : clearAll_(clearAll) {}
    bool clearAll() const { return clearAll_; }
    nlohmann::json ToJson() const override;
    // "clearAll" required as a boolean, read quietly; false is a valid body. A body that is no container
    // throws "value is not a container".
    static std::optional<ClearNetworkModel> FromJsonObject(const foundation::JsonValue& body,
                                                           const foundation::AbsLogger& logger);

private:
    bool clearAll_;
};

}  // namespace qim::panel
