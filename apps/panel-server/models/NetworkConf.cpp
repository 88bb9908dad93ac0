/*
 * Carries the appliance's IP settings between JSON bodies, rows of the configuration store and
 * model objects. Both static readers of NetworkConf first obtain the DHCP switch through
 * NetworkConfBase, then collect address, mask and gateway in that order and stop at the first one
 * that fails. What is left then depends on the switch alone and is decided in WithoutAddresses. A
 * caller therefore has to handle three outcomes: a full NetworkConf, a plain NetworkConfBase or
 * null.
 */
#include "apps/panel-server/models/NetworkConf.h"

#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/FieldReader.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/util/JsonValue.h"
#include "foundation/util/NetworkUtil.h"

namespace qim::panel {

using foundation::ConfManager;
using foundation::JsonValue;

// The constructor is private, so passing this check is how a new IpAddressType comes about; code
// that holds one need not test the text again.
std::optional<IpAddressType> IpAddressType::Validate(const std::string& text) {
    if (!foundation::NetworkUtil::IsValidIpv4(text)) {
        return std::nullopt;
    }
    return IpAddressType(text);
}

std::optional<IpAddressType> IpAddressType::FromData(const std::string& text,
                                                     const foundation::AbsLogger& logger) {
    auto value = Validate(text);
    if (!value) {
        logger.error("Invalid value from data: " + text);
    }
    return value;
}

nlohmann::json IpAddressType::ToJson() const { return value_; }

nlohmann::json NetworkConfBase::ToJson() const { return {{"dhcp", dhcp_}}; }

bool NetworkConfBase::ToConf(const ConfManager& conf) const {
    return conf.setItemValue(conf.networkDhcpEnabled, dhcp_);
}

std::optional<NetworkConfBase> NetworkConfBase::FromConf(const ConfManager& conf) {
    const auto dhcp = conf.getOptionalValue(conf.networkDhcpEnabled);
    // Tests whether a value was read, not the value itself: a stored false passes and gives an
    // object with DHCP off.
    if (!dhcp) {
        return std::nullopt;
    }
    return NetworkConfBase(*dhcp);
}

std::optional<NetworkConfBase> NetworkConfBase::FromJsonObject(const JsonValue& body,
                                                               const foundation::AbsLogger& logger) {
    // Reading a member of a body that is no container throws. Caught here, it becomes an empty
    // result, which NetworkConf::FromJsonObject answers with its own WARN line and null.
    try {
        const auto dhcp = getField<bool>(body, "dhcp", logger, true);
        if (!dhcp) {
            return std::nullopt;
        }
        return NetworkConfBase(*dhcp);
    } catch (const std::exception& e) {
        logger.warn(std::string("Error parsing JSON for NetworkConf: ") + e.what());
        return std::nullopt;
    }
}

NetworkConf::NetworkConf(bool dhcp, IpAddressType ipAddress, IpAddressType subnetMask, IpAddressType gateway)
    : NetworkConfBase(dhcp),
      ipAddress_(std::move(ipAddress)),
      subnetMask_(std::move(subnetMask)),
      gateway_(std::move(gateway)) {}

NetworkConf::NetworkConf(const NetworkConfBase& base, IpAddressType ipAddress, IpAddressType subnetMask,
                         IpAddressType gateway)
    : NetworkConf(base.dhcp(), std::move(ipAddress), std::move(subnetMask), std::move(gateway)) {}

nlohmann::json NetworkConf::ToJson() const {
    // The qualified call runs the base version; unqualified, it would enter this override again
    // without end.
    nlohmann::json value = NetworkConfBase::ToJson();
    value["ipAddress"] = ipAddress_.getData();
    value["subnetMask"] = subnetMask_.getData();
    value["gateway"] = gateway_.getData();
    return value;
}

bool NetworkConf::ToConf(const ConfManager& conf) const {
    // The chain stops at the first failure: if the mask cannot be written, the gateway is not
    // tried, but the switch and the address have already been set.
    return NetworkConfBase::ToConf(conf) && conf.setItemValue(conf.networkStaticIp, ipAddress_.getData()) &&
           conf.setItemValue(conf.networkStaticMask, subnetMask_.getData()) &&
           conf.setItemValue(conf.networkStaticGateway, gateway_.getData());
}

namespace {

// With an address missing or invalid: only the switch when DHCP is on, nothing when it is off.
std::unique_ptr<NetworkConfBase> WithoutAddresses(const NetworkConfBase& base) {
    // The copy is a NetworkConfBase and nothing more, so its ToJson writes only "dhcp" and its
    // ToConf leaves the stored addresses untouched.
    return base.dhcp() ? std::make_unique<NetworkConfBase>(base) : nullptr;
}

}  // namespace

std::unique_ptr<NetworkConfBase> NetworkConf::FromConf(const ConfManager& conf,
                                                       const foundation::AbsLogger& logger) {
    const auto base = NetworkConfBase::FromConf(conf);
    if (!base) {
        logger.warn("Failed to get base network configuration from ConfManager");
        return nullptr;
    }
    // Pairs a configuration item with the name used in the log line. The item is held by
    // reference, so the array must not outlive conf.
    struct Stored {
        const foundation::RWConfItem<std::string>& item;
        const char* name;
    };
    // The order matters: the positions here become the indices 0, 1 and 2 that the constructor
    // call below takes as address, mask and gateway.
    const Stored kStored[] = {
        {conf.networkStaticIp, "networkStaticIp"},
        {conf.networkStaticMask, "networkStaticMask"},
        {conf.networkStaticGateway, "networkStaticGateway"},
    };
    // IpAddressType has no default constructor, so the list grows only by addresses that were
    // accepted.
    std::vector<IpAddressType> addresses;
    for (const auto& stored : kStored) {
        const auto text = conf.getOptionalValue<std::string>(stored.item);
        if (!text) {
            return WithoutAddresses(*base);
        }
        auto address = IpAddressType::FromData(*text, logger);
        if (!address) {
            // FromData has already logged the refused text; this line adds which item held it. A
            // value that could not be read gets no line from this method.
            logger.warn(std::string("Invalid required value for ") + stored.name);
            return WithoutAddresses(*base);
        }
        addresses.push_back(std::move(*address));
    }
    // Reached only after three accepted addresses, so the indices exist. DHCP being on does not
    // matter here: valid static addresses are kept beside it.
    return std::make_unique<NetworkConf>(*base, addresses[0], addresses[1], addresses[2]);
}

std::unique_ptr<NetworkConfBase> NetworkConf::FromJsonObject(const JsonValue& body,
                                                             const foundation::AbsLogger& logger) {
    const auto base = NetworkConfBase::FromJsonObject(body, logger);
    if (!base) {
        logger.warn("Error parsing JSON for NetworkConf: Invalid base configuration");
        return nullptr;
    }
    std::vector<IpAddressType> addresses;
    for (const char* key : {"ipAddress", "subnetMask", "gateway"}) {
        auto address = readIpAddressField(body, key, logger, false);
        if (!address) {
            return WithoutAddresses(*base);
        }
        addresses.push_back(std::move(*address));
    }
    return std::make_unique<NetworkConf>(*base, addresses[0], addresses[1], addresses[2]);
}

std::optional<IpAddressType> readIpAddressField(const JsonValue& body, const std::string& key,
                                                const foundation::AbsLogger& logger, bool quiet) {
    return readValueField<IpAddressType>(body, key, logger, quiet);
}

nlohmann::json ClearNetworkModel::ToJson() const { return {{"clearAll", clearAll_}}; }

std::optional<ClearNetworkModel> ClearNetworkModel::FromJsonObject(const JsonValue& body,
                                                                   const foundation::AbsLogger& logger) {
    // There is no try block here, unlike in NetworkConfBase::FromJsonObject, so the caller has to
    // deal with the exception for a body that is no container.
    const auto clearAll = getField<bool>(body, "clearAll", logger, true);
    if (!clearAll) {
        return std::nullopt;
    }
    return ClearNetworkModel(*clearAll);
}

}  // namespace qim::panel
