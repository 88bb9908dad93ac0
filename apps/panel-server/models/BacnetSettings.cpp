/*
 * Reads a BACnet settings request into one of four settings objects, one for each pair of mode
 * (device or object) and protocol (IP or MS/TP), and writes such an object out as JSON or into the
 * configuration. Reading goes member by member in a fixed order and stops at the first refusal,
 * which becomes the client's error; the object is built only after all its members have passed.
 * The Create functions build the same objects from separate values and check only the MS/TP rate.
 * Both ways of writing go through the root part, the mode part and then the protocol part.
 */
#include "apps/panel-server/models/BacnetSettings.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/ModbusSettings.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/util/JsonUtil.h"
#include "foundation/util/JsonValue.h"

namespace qim::panel {

using foundation::ConfManager;
using foundation::JsonUtil;
using foundation::JsonValue;

namespace {

constexpr std::int64_t kMaxInstance = 4194302;
// A sensor's virtual device instance is the base plus its index in the brand (up to 499), and must stay
// a valid instance itself.
constexpr std::int64_t kMaxInstanceBase = kMaxInstance - 499;

using Refusal = std::optional<ClientErrorData>;

// One numeric member: its range and the texts of its refusals.
struct NumberRule {
    const char* key;
    // Both bounds are allowed values: ReadNumber refuses only what is below min or above max.
    std::int64_t min;
    std::int64_t max;
    const char* belowLog;  // log prefix before the value, below the range
    const char* aboveLog;  // the same above it
    const char* range;     // text between the value and the bounds
    const char* subject;   // the message's subject
};

// An absent member and one that cannot be read get the same answer, because the JsonUtil readers
// give an empty result that does not tell them apart here.
Refusal Missing(const std::string& key) {
    return ClientErrorData::BadRequest(ClientErrorCode::MissingOrMalformed, key,
                                       "Missing or invalid '" + key + "' field.");
}

// The closing bracket is added here, so a rule's range text must open it. A udpPort of 50000 gives
// "Invalid udpPort: 50000 (must be 47808-47823)".
std::string RangeLog(const char* prefix, std::int64_t value, const NumberRule& rule) {
    return prefix + std::to_string(value) + rule.range + std::to_string(rule.min) + "-" +
           std::to_string(rule.max) + ")";
}

// Whether a member that reads as a number holds a whole one: a JSON integer, or a number or a text that
// spells one without a fraction (7.0, "7"). The integer reader cuts 1.5 to 1; an address, an instance,
// a network or a rate of 1.5 is a mistake, never a setting to store as another value.
bool IsWhole(const JsonValue& member) {
    const nlohmann::json& node = member.json();
    // This holds for signed and unsigned integers alike in nlohmann::json.
    if (node.is_number_integer()) {
        return true;
    }
    if (node.is_number_float()) {
        const double value = node.get<double>();
        // 7.0 equals its whole part and passes; 1.5 is cut to 1, differs and fails.
        return std::trunc(value) == value;
    }
    if (!node.is_string()) {
        return false;
    }
    const std::string& text = node.get_ref<const std::string&>();
    // std::from_chars skips no leading spaces and takes no plus sign, so both are stepped over by
    // hand. " +7 " is reduced to "7" before it is parsed.
    const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
    // An empty or blank text ends here, before the position is used to form a pointer.
    if (first == std::string::npos) {
        return false;
    }
    const char* begin = text.data() + first;
    const char* const end = text.data() + text.find_last_not_of(" \t\n\v\f\r") + 1;
    if (*begin == '+') {
        ++begin;
    }
    double value = 0;
    const auto [at, error] = std::from_chars(begin, end, value);
    // The parse must use up the whole text: "7x" stops at the x and fails, and "7.5" parses but
    // has a fraction. A number too large for a double comes back as an error and fails too.
    return error == std::errc() && at == end && std::trunc(value) == value;
}

// A member that reads as a number with a fraction: WARN "Invalid <key>: not a whole number" and a 400
// of kind 3.
Refusal RefuseFraction(const JsonValue& body, const char* key, const foundation::AbsLogger& logger) {
    if (IsWhole(body[key])) {
        return std::nullopt;
    }
    logger.warn(std::string("Invalid ") + key + ": not a whole number");
    return ClientErrorData::BadRequest(ClientErrorCode::InvalidValue, key,
                                       std::string(key) + " must be a whole number.");
}

// Reads the member into out; the refusal of the first problem otherwise.
Refusal ReadNumber(const JsonValue& body, const NumberRule& rule, const foundation::AbsLogger& logger,
                   std::int64_t& out) {
    const auto value = JsonUtil::GetInt64Field(body, rule.key, logger);
    if (!value) {
        return Missing(rule.key);
    }
    // This must come before the range checks, which see only the cut value: a macAddress of 127.5
    // would reach them as 127 and pass.
    if (auto refusal = RefuseFraction(body, rule.key, logger)) {
        return refusal;
    }
    if (*value < rule.min) {
        logger.warn(RangeLog(rule.belowLog, *value, rule));
        return ClientErrorData::BadRequest(ClientErrorCode::BelowMinimum, rule.key,
                                           std::string(rule.subject) + " is below minimum.");
    }
    if (*value > rule.max) {
        logger.warn(RangeLog(rule.aboveLog, *value, rule));
        return ClientErrorData::BadRequest(ClientErrorCode::AboveMaximum, rule.key,
                                           std::string(rule.subject) + " exceeds maximum.");
    }
    // Written only on success, so after a refusal the caller's variable keeps the value it had.
    out = *value;
    return std::nullopt;
}

// Reads a text member that must be one of two words.
Refusal ReadChoice(const JsonValue& body, const char* key, const char* first, const char* second,
                   const char* invalidLog, const foundation::AbsLogger& logger, bool& isFirst) {
    const auto text = JsonUtil::GetStringField(body, key, logger);
    if (!text) {
        return Missing(key);
    }
    // The comparison is exact, case included: "bacnetIP" is refused where "bacnetIp" is accepted.
    if (*text != first && *text != second) {
        logger.warn(invalidLog + *text);
        return ClientErrorData::BadRequest(
            ClientErrorCode::InvalidValue, key,
            std::string(key) + " must be '" + first + "' or '" + second + "'.");
    }
    // With other words already refused, false can only mean the second word.
    isFirst = *text == first;
    return std::nullopt;
}

// Unlike the two instance bases below, the gateway's own instance may be 0.
const NumberRule kGatewayInstance{"gatewayInstance",
                                  0,
                                  kMaxInstance,
                                  "Invalid gateway instance: ",
                                  "Invalid gateway instance: ",
                                  " (must be in range ",
                                  "gateway instance"};
// 0 and 65535 are both refused. The upper bound fits 16 bits, which the cast in ReadSettings
// relies on.
const NumberRule kBacnetNetwork{
    "bacnetNetwork", 1, 65534, "Invalid bacnetNetwork: ", "Invalid BACnet network: ", " (must be ",
    "BACnet network"};
// The largest base is 4194302 - 499 = 4193803, so a sensor with index 499 lands exactly on the
// last valid instance.
const NumberRule kTavrinBase{"tavrinTxInstanceBase",
                             1,
                             kMaxInstanceBase,
                             "Invalid tavrinTxInstanceBase: ",
                             "Invalid tavrinTxInstanceBase: ",
                             " (must be ",
                             "tavrinTxInstanceBase"};
const NumberRule kThirdPartyBase{"thirdPartyTxInstanceBase",
                                 1,
                                 kMaxInstanceBase,
                                 "Invalid thirdPartyTxInstanceBase: ",
                                 "Invalid thirdPartyTxInstanceBase: ",
                                 " (must be ",
                                 "thirdPartyTxInstanceBase"};
const NumberRule kVirtualNetwork{"virtualBacnetNetwork",
                                 1,
                                 65534,
                                 "Invalid virtualBacnetNetwork: ",
                                 "Invalid virtualBacnetNetwork: ",
                                 " (must be ",
                                 "virtualBacnetNetwork"};
// Sixteen ports, counted from 47808 (0xBAC0), the well-known port of BACnet/IP.
const NumberRule kUdpPort{
    "udpPort", 47808, 47823, "Invalid udpPort: ", "Invalid udpPort: ", " (must be ", "udpPort"};
const NumberRule kIpMac{
    "macAddress", 0, 127, "Invalid IP macAddress: ", "Invalid IP macAddress: ", " (must be ", "macAddress"};
// 0 to 127 are the addresses a master node may have on an MS/TP line. The key differs from the IP
// part's macAddress, so the two addresses cannot be mixed up in a request.
const NumberRule kMstpMac{
    "mstpMacAddress", 0, 127, "Invalid mstpMacAddress: ", "Invalid mstpMacAddress: ", " (must be ",
    "mstpMacAddress"};

// The general RS-485 test, used for requested and for stored rates. Whether MS/TP can run at the
// rate is a separate question, put to RefuseBaudRate.
bool IsRs485BaudRate(std::int64_t value, const foundation::AbsLogger& logger) {
    return Rs485BaudRateTraits::IsAllowed(value, logger);
}

// The members of one part, in order; the first refusal ends it.
Refusal ReadNumbers(const JsonValue& body,
                    std::initializer_list<std::pair<const NumberRule*, std::int64_t*>> rules,
                    const foundation::AbsLogger& logger) {
    // The order of the list decides which problem is reported when several members are wrong.
    // Targets filled before a refusal keep their new values, so a caller must drop them all when a
    // refusal comes back.
    for (const auto& [rule, out] : rules) {
        if (auto refusal = ReadNumber(body, *rule, logger, *out)) {
            return refusal;
        }
    }
    return std::nullopt;
}

// The valid rates are a set and not a range, so no NumberRule fits. The tests run from general to
// special: a whole number, then an RS-485 rate, then one that MS/TP can run, each with its own
// message. A rate that passes the second test but not the third gets the answer that lists the
// usable ones.
Refusal ReadBaudRate(const JsonValue& body, const foundation::AbsLogger& logger, std::int64_t& out) {
    const auto value = JsonUtil::GetInt64Field(body, "baudRate", logger);
    if (!value) {
        return Missing("baudRate");
    }
    if (auto refusal = RefuseFraction(body, "baudRate", logger)) {
        return refusal;
    }
    if (!IsRs485BaudRate(*value, logger)) {
        logger.warn("Invalid MSTP baudRate: " + std::to_string(*value));
        return ClientErrorData::BadRequest(ClientErrorCode::InvalidValue, "baudRate",
                                           "baudRate is not a valid RS-485 baud rate.");
    }
    if (auto refusal = BacnetProtocolMstpSettings::RefuseBaudRate(*value, logger)) {
        return refusal;
    }
    out = *value;
    return std::nullopt;
}

// The two choices are read first because they decide which other members are needed. Members of a
// part that was not chosen are not looked at: an "objectMode" request is accepted even when its
// virtualBacnetNetwork is out of range.
std::variant<std::shared_ptr<AbsBacnetSettings>, ClientErrorData> ReadSettings(
    const JsonValue& body, const foundation::AbsLogger& logger) {
    bool deviceMode = false;
    bool ip = false;
    if (auto refusal = ReadChoice(body, "mode", "deviceMode", "objectMode",
                                  "Invalid BACnet mode value: ", logger, deviceMode)) {
        return *refusal;
    }
    if (auto refusal = ReadChoice(body, "protocol", "bacnetIp", "bacnetMstp",
                                  "Invalid BACnet protocol value: ", logger, ip)) {
        return *refusal;
    }
    std::int64_t gateway = 0;
    std::int64_t network = 0;
    if (auto refusal =
            ReadNumbers(body, {{&kGatewayInstance, &gateway}, {&kBacnetNetwork, &network}}, logger)) {
        return *refusal;
    }
    std::int64_t tavrinBase = 0;
    std::int64_t thirdPartyBase = 0;
    std::int64_t virtualNetwork = 0;
    // In object mode the three values stay 0 and do not reach the result.
    if (deviceMode) {
        if (auto refusal = ReadNumbers(body,
                                       {{&kTavrinBase, &tavrinBase},
                                        {&kThirdPartyBase, &thirdPartyBase},
                                        {&kVirtualNetwork, &virtualNetwork}},
                                       logger)) {
            return *refusal;
        }
    }
    std::int64_t udpPort = 0;
    std::int64_t ipMac = 0;
    std::int64_t baudRate = 0;
    std::int64_t mstpMac = 0;
    // Only one branch runs, so the other protocol's values stay 0.
    if (ip) {
        if (auto refusal = ReadNumbers(body, {{&kUdpPort, &udpPort}, {&kIpMac, &ipMac}}, logger)) {
            return *refusal;
        }
    } else {
        if (auto refusal = ReadBaudRate(body, logger, baudRate)) {
            return *refusal;
        }
        if (auto refusal = ReadNumbers(body, {{&kMstpMac, &mstpMac}}, logger)) {
            return *refusal;
        }
    }

    // The narrowing casts from here on lose nothing, because the rules have already bounded the
    // values: at most 4194302 for an instance, 65534 for a network and 47823 for the port.
    // Widening a rule means checking its cast here.
    const auto gw = static_cast<std::uint32_t>(gateway);
    const auto net = static_cast<std::uint16_t>(network);
    // The device part and both protocol parts are built whatever was chosen; a part that was not
    // chosen holds zeros and is not passed on below.
    const BacnetModeDeviceSettings device(static_cast<std::uint32_t>(tavrinBase),
                                          static_cast<std::uint32_t>(thirdPartyBase),
                                          static_cast<std::uint16_t>(virtualNetwork));
    const BacnetProtocolIpSettings ipPart(static_cast<std::uint16_t>(udpPort), static_cast<int>(ipMac));
    const BacnetProtocolMstpSettings mstpPart(static_cast<int>(baudRate), static_cast<int>(mstpMac));
    // The four returns cover each pair of choices: "deviceMode" with "bacnetMstp" falls past this
    // test and is caught by the next, and object mode with MS/TP is what remains at the end.
    if (deviceMode && ip) {
        return std::make_shared<BacnetSettingsDeviceIp>(gw, net, device, ipPart);
    }
    if (deviceMode) {
        return std::make_shared<BacnetSettingsDeviceMstp>(gw, net, device, mstpPart);
    }
    if (ip) {
        return std::make_shared<BacnetSettingsObjectIp>(gw, net, BacnetModeObjectSettings(), ipPart);
    }
    return std::make_shared<BacnetSettingsObjectMstp>(gw, net, BacnetModeObjectSettings(), mstpPart);
}

// The stored rate of an MS/TP factory.
bool StoredBaudRateIsValid(int baudRate, const foundation::AbsLogger& logger) {
    // Only the RS-485 test is made here, without the MS/TP test that ReadBaudRate adds for a
    // request.
    if (!IsRs485BaudRate(baudRate, logger)) {
        logger.warn("Invalid stored MSTP baudRate: " + std::to_string(baudRate));
        return false;
    }
    return true;
}

}  // namespace

std::variant<std::shared_ptr<AbsBacnetSettings>, ClientErrorData> AbsBacnetSettings::FromJsonObject(
    const JsonValue& body, const foundation::AbsLogger& logger) {
    // Whatever standard exception the reading throws becomes a 400 under the key "json" and does
    // not reach the caller. The exception's own text goes to the log only; the client gets a fixed
    // sentence.
    try {
        return ReadSettings(body, logger);
    } catch (const std::exception& e) {
        logger.warn(std::string("Error parsing JSON for BACnet Settings: ") + e.what());
        return ClientErrorData::BadRequest(ClientErrorCode::MissingOrMalformed, "json",
                                           "BACnet settings configuration request is not valid.");
    }
}

// Adds to the object it is given and does not clear it. The mode and protocol parts then write
// into the same object, so a key used here must not be used by them. Keys and words are the ones
// ReadSettings reads.
void AbsBacnetSettings::writeRootJson(nlohmann::json& value) const {
    value["mode"] = isDeviceMode() ? "deviceMode" : "objectMode";
    value["protocol"] = isIp() ? "bacnetIp" : "bacnetMstp";
    value["gatewayInstance"] = gatewayInstance_;
    value["bacnetNetwork"] = bacnetNetwork_;
}

// The chain stops at the first item that cannot be set, and nothing here takes back the items set
// before it. Each choice is written as two opposite flags, so a complete write leaves exactly one
// flag of each pair on; readers of either flag then agree.
bool AbsBacnetSettings::writeRootConf(const ConfManager& conf) const {
    return conf.setItemValue(conf.bacnetGatewayDeviceInstance, static_cast<unsigned int>(gatewayInstance_)) &&
           conf.setItemValue(conf.bacnetGatewayNetwork, static_cast<unsigned short>(bacnetNetwork_)) &&
           conf.setItemValue(conf.bacnetDeviceMode, isDeviceMode()) &&
           conf.setItemValue(conf.bacnetObjectMode, !isDeviceMode()) &&
           conf.setItemValue(conf.bacnetIpEnabled, isIp()) &&
           conf.setItemValue(conf.bacnetMstpEnabled, !isIp());
}

void BacnetModeDeviceSettings::ToJson(nlohmann::json& value) const {
    value["tavrinTxInstanceBase"] = tavrinTxInstanceBase_;
    value["thirdPartyTxInstanceBase"] = thirdPartyTxInstanceBase_;
    value["virtualBacnetNetwork"] = virtualBacnetNetwork_;
}

// Writes the mode part alone. The combined settings call writeModeConf directly, between the root
// and the protocol part.
bool BacnetModeDeviceSettings::ToConf(const ConfManager& conf) const { return writeModeConf(conf); }

bool BacnetModeDeviceSettings::writeModeConf(const ConfManager& conf) const {
    return conf.setItemValue(conf.bacnetVnetDeviceInstanceTavrinBase,
                             static_cast<unsigned int>(tavrinTxInstanceBase_)) &&
           conf.setItemValue(conf.bacnetVnetDeviceInstanceThirdPartyBase,
                             static_cast<unsigned int>(thirdPartyTxInstanceBase_)) &&
           conf.setItemValue(conf.bacnetVnetNetwork, static_cast<unsigned short>(virtualBacnetNetwork_));
}

void BacnetProtocolIpSettings::ToJson(nlohmann::json& value) const {
    value["udpPort"] = udpPort_;
    value["macAddress"] = macAddress_;
}

// Writes the protocol part alone, as its mode counterpart does for the mode.
bool BacnetProtocolIpSettings::ToConf(const ConfManager& conf) const { return writeProtocolConf(conf); }

bool BacnetProtocolIpSettings::writeProtocolConf(const ConfManager& conf) const {
    // "bacnet.ip.mac" is kept for the web interface only; bacnet-gate does not read it.
    return conf.setItemValue(conf.bacnetIpPort, static_cast<unsigned short>(udpPort_)) &&
           conf.setItemValue(conf.bacnetIpMac, macAddress_);
}

// An empty result means that the rate is accepted.
std::optional<ClientErrorData> BacnetProtocolMstpSettings::RefuseBaudRate(
    std::int64_t baudRate, const foundation::AbsLogger& logger) {
    if (Rs485BaudRateTraits::RunsMstp(baudRate)) {
        return std::nullopt;
    }
    logger.warn("MS/TP cannot run at baudRate " + std::to_string(baudRate));
    // The rates in this text are written out by hand, so a change to what RunsMstp accepts needs a
    // change here as well.
    return ClientErrorData::BadRequest(
        ClientErrorCode::InvalidValue, "baudRate",
        "baudRate " + std::to_string(baudRate) +
            " is not a rate BACnet MS/TP can run: 9600, 19200, 38400, 57600, 76800 or 115200.");
}

void BacnetProtocolMstpSettings::ToJson(nlohmann::json& value) const {
    value["baudRate"] = baudRate_;
    value["mstpMacAddress"] = mstpMacAddress_;
}

bool BacnetProtocolMstpSettings::ToConf(const ConfManager& conf) const { return writeProtocolConf(conf); }

bool BacnetProtocolMstpSettings::writeProtocolConf(const ConfManager& conf) const {
    // The same item as the RS-485 line of modbus-gate's RTU transport: one serial port, one rate.
    return conf.setItemValue(conf.rs485Baudrate, baudRate_) &&
           conf.setItemValue(conf.bacnetMstpAddress, mstpMacAddress_);
}

// The qualified calls run each base's own ToJson on one shared object. Device mode over IP gives
// nine members: four from the root, three from the mode and two from the protocol.
template <typename Mode, typename Protocol>
nlohmann::json BacnetSettingsOf<Mode, Protocol>::ToJson() const {
    nlohmann::json value = nlohmann::json::object();
    writeRootJson(value);
    Mode::ToJson(value);
    Protocol::ToJson(value);
    return value;
}

// True only when every item was set. A failure in one part keeps the later parts from being
// written at all.
template <typename Mode, typename Protocol>
bool BacnetSettingsOf<Mode, Protocol>::ToConf(const ConfManager& conf) const {
    return writeRootConf(conf) && Mode::writeModeConf(conf) && Protocol::writeProtocolConf(conf);
}

// The template bodies are in this source file, so other files can link only to the pairs
// instantiated here. A new mode or protocol needs its own lines.
template class BacnetSettingsOf<BacnetModeDeviceSettings, BacnetProtocolIpSettings>;
template class BacnetSettingsOf<BacnetModeDeviceSettings, BacnetProtocolMstpSettings>;
template class BacnetSettingsOf<BacnetModeObjectSettings, BacnetProtocolIpSettings>;
template class BacnetSettingsOf<BacnetModeObjectSettings, BacnetProtocolMstpSettings>;

// Without a serial rate to check there is nothing to refuse, so this takes no logger and does not
// return null.
std::unique_ptr<BacnetSettingsDeviceIp> BacnetSettingsDeviceIp::Create(
    std::uint32_t gatewayInstance, std::uint16_t bacnetNetwork, std::uint32_t tavrinTxInstanceBase,
    std::uint32_t thirdPartyTxInstanceBase, std::uint16_t virtualBacnetNetwork, std::uint16_t udpPort,
    int macAddress) {
    return std::make_unique<BacnetSettingsDeviceIp>(
        gatewayInstance, bacnetNetwork,
        BacnetModeDeviceSettings(tavrinTxInstanceBase, thirdPartyTxInstanceBase, virtualBacnetNetwork),
        BacnetProtocolIpSettings(udpPort, macAddress));
}

// Gives null, after a WARN line, when the rate is not an RS-485 one, so callers must test the
// pointer. The other values are taken as given.
std::unique_ptr<BacnetSettingsDeviceMstp> BacnetSettingsDeviceMstp::Create(
    std::uint32_t gatewayInstance, std::uint16_t bacnetNetwork, std::uint32_t tavrinTxInstanceBase,
    std::uint32_t thirdPartyTxInstanceBase, std::uint16_t virtualBacnetNetwork, int baudRate,
    int mstpMacAddress, const foundation::AbsLogger& logger) {
    if (!StoredBaudRateIsValid(baudRate, logger)) {
        return nullptr;
    }
    return std::make_unique<BacnetSettingsDeviceMstp>(
        gatewayInstance, bacnetNetwork,
        BacnetModeDeviceSettings(tavrinTxInstanceBase, thirdPartyTxInstanceBase, virtualBacnetNetwork),
        BacnetProtocolMstpSettings(baudRate, mstpMacAddress));
}

// Object mode has no values of its own to pass, so only the root and IP values are asked for.
std::unique_ptr<BacnetSettingsObjectIp> BacnetSettingsObjectIp::Create(std::uint32_t gatewayInstance,
                                                                       std::uint16_t bacnetNetwork,
                                                                       std::uint16_t udpPort,
                                                                       int macAddress) {
    return std::make_unique<BacnetSettingsObjectIp>(gatewayInstance, bacnetNetwork,
                                                    BacnetModeObjectSettings(),
                                                    BacnetProtocolIpSettings(udpPort, macAddress));
}

// The same rate check and null result as in the device mode factory for MS/TP.
std::unique_ptr<BacnetSettingsObjectMstp> BacnetSettingsObjectMstp::Create(
    std::uint32_t gatewayInstance, std::uint16_t bacnetNetwork, int baudRate, int mstpMacAddress,
    const foundation::AbsLogger& logger) {
    if (!StoredBaudRateIsValid(baudRate, logger)) {
        return nullptr;
    }
    return std::make_unique<BacnetSettingsObjectMstp>(gatewayInstance, bacnetNetwork,
                                                      BacnetModeObjectSettings(),
                                                      BacnetProtocolMstpSettings(baudRate, mstpMacAddress));
}

}  // namespace qim::panel
