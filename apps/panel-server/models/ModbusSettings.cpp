/*
 * Checks the Modbus slave settings, converts them to and from JSON, and refuses bad values by
 * returning an empty result instead of throwing. Values from a client's JSON pass through the
 * FromJson functions, which log a warning, while the FromData functions take plain values and log
 * an error; both share the same checks. A settings object is read in two steps: first id and
 * protocol, then the serial line fields, but only if the protocol includes RTU. Writing uses the
 * same keys and texts as reading, so the two sides must change together.
 */
#include "apps/panel-server/models/ModbusSettings.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/FieldReader.h"
#include "apps/panel-server/models/RootLogger.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/util/JsonValue.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

namespace {

// modbus-gate's RTU slave answers ids 1..247; 0 is the broadcast address.
constexpr std::int64_t kMinSlaveId = 1;
constexpr std::int64_t kMaxSlaveId = 247;

// The position is the parity value: FromString returns the index and ToString looks it up, so
// reordering the texts changes the meaning of numbers already in use.
constexpr std::array<const char*, 3> kParityTexts = {"none", "odd", "even"};

const char* BoolText(bool value) { return value ? "true" : "false"; }

}  // namespace

template <typename Traits>
nlohmann::json Rs485IntType<Traits>::ToJson() const {
    return value_;
}

// Gives nullopt and an ERROR line for a value the traits refuse, so a caller holding a result has
// an allowed value.
template <typename Traits>
std::optional<Rs485IntType<Traits>> Rs485IntType<Traits>::FromData(int value,
                                                                   const foundation::AbsLogger& logger) {
    if (!Traits::IsAllowed(value, logger)) {
        logger.error("Invalid value from data: " + std::to_string(value));
        return std::nullopt;
    }
    return Rs485IntType(value);
}

template <typename Traits>
std::optional<Rs485IntType<Traits>> Rs485IntType<Traits>::FromJson(const foundation::JsonValue& body,
                                                                   const std::string& key,
                                                                   const foundation::AbsLogger& logger) {
    // Read as 64 bits so that a number too large for int reaches the check below unchanged.
    const auto value = getField<std::int64_t>(body, key, logger, false);
    if (!value) {
        return std::nullopt;
    }
    if (!Traits::IsAllowed(*value, logger)) {
        logger.warn("Invalid value for JSON key: " + key);
        return std::nullopt;
    }
    // Narrowing comes only after the check. 4294976896 (2^32 + 9600) would typically turn into
    // 9600 if it were cast first; compared as 64 bits it is refused.
    return Rs485IntType(static_cast<int>(*value));
}

// The logger is unused because the callers report the refusal; the parameter keeps the signature
// the same for all three traits.
bool Rs485BaudRateTraits::IsAllowed(std::int64_t value, const foundation::AbsLogger&) {
    static constexpr std::array<std::int64_t, 9> kRates = {1200,  2400,  4800,  9600,  19200,
                                                           38400, 57600, 76800, 115200};
    return std::find(kRates.begin(), kRates.end(), value) != kRates.end();
}

// A narrower set than IsAllowed: 1200, 2400 and 4800 are valid baud rates but give false here.
bool Rs485BaudRateTraits::RunsMstp(std::int64_t value) {
    static constexpr std::array<std::int64_t, 6> kMstpRates = {9600, 19200, 38400, 57600, 76800, 115200};
    return std::find(kMstpRates.begin(), kMstpRates.end(), value) != kMstpRates.end();
}

// Modbus RTU sends whole 8-bit bytes, so 7 data bits cannot carry its frames.
bool Rs485DataBitsTraits::IsAllowed(std::int64_t value, const foundation::AbsLogger&) { return value == 8; }

// The debug line gives the reason; FromData or FromJson then adds its own ERROR or WARN.
bool Rs485StopBitsTraits::IsAllowed(std::int64_t value, const foundation::AbsLogger& logger) {
    if (value != 1 && value != 2) {
        logger.debug("Invalid stop bits: only 1 or 2 are supported");
        return false;
    }
    return true;
}

// The template's member functions are defined in this source file, so other sources can link only
// to the instantiations listed here. A further traits type needs its own line.
template class Rs485IntType<Rs485BaudRateTraits>;
template class Rs485IntType<Rs485DataBitsTraits>;
template class Rs485IntType<Rs485StopBitsTraits>;

nlohmann::json Rs485ParityType::ToJson() const { return ToString(value_); }

// A number outside the table is written as "none" rather than raising an exception: 3 gives
// "none", 2 gives "even".
std::string Rs485ParityType::ToString(int value) {
    if (value < 0 || static_cast<std::size_t>(value) >= kParityTexts.size()) {
        return kParityTexts[None];
    }
    return kParityTexts[static_cast<std::size_t>(value)];
}

// Any letter case matches, so "Even" gives 2. Nothing is logged for an unknown text; the callers
// do that, each at its own level.
std::optional<int> Rs485ParityType::FromString(const std::string& text) {
    const std::string lower = foundation::StringUtil::ToLower(text);
    for (std::size_t i = 0; i < kParityTexts.size(); ++i) {
        if (lower == kParityTexts[i]) {
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

std::optional<Rs485ParityType> Rs485ParityType::FromData(const std::string& text,
                                                         const foundation::AbsLogger& logger) {
    const auto value = FromString(text);
    if (!value) {
        logger.error("Invalid value from data: " + text);
        return std::nullopt;
    }
    return Rs485ParityType(*value);
}

std::optional<Rs485ParityType> Rs485ParityType::FromJson(const foundation::JsonValue& body,
                                                         const std::string& key,
                                                         const foundation::AbsLogger& logger) {
    const auto text = getField<std::string>(body, key, logger, false);
    if (!text) {
        return std::nullopt;
    }
    const auto value = FromString(*text);
    if (!value) {
        logger.warn("Invalid value for JSON key: " + key);
        return std::nullopt;
    }
    return Rs485ParityType(*value);
}

const std::string ModbusSettingsBase::kTcpIpText = "TCP/IP";
const std::string ModbusSettingsBase::kRtuRs485Text = "RTU_RS485";
// Must stay below the two texts it joins, since statics in one source file are initialised in
// order. The result is "TCP/IP+RTU_RS485", and a client has to send the parts in that order.
const std::string ModbusSettingsBase::kBothText = kTcpIpText + "+" + kRtuRs485Text;

std::optional<ModbusSettingsBase> ModbusSettingsBase::Create(int id, bool rtuRs485Enabled,
                                                             bool tcpIpEnabled) {
    const auto root = RootLogger::Get();
    ModbusSettingsBase settings(id, rtuRs485Enabled, tcpIpEnabled);
    // Traced before the check, so refused settings appear in the log too.
    root->trace("ModbusSettingsBase: " + settings.describe());
    if (!settings.isValid()) {
        root->error("Modbus is disabled (neither RTU over RS485 nor TCP/IP enabled)");
        return std::nullopt;
    }
    return settings;
}

std::optional<ModbusSettingsBase> ModbusSettingsBase::FromJsonObject(const foundation::JsonValue& body,
                                                                     const foundation::AbsLogger& logger) {
    // Turns an exception from reading the fields or from Create into a warning and nullopt.
    try {
        const auto id = getField<std::int64_t>(body, "id", logger, true);
        if (!id) {
            return std::nullopt;
        }
        // Checked on the 64-bit number, before the cast to int further down: 0 and 248 are
        // refused, 1 and 247 pass.
        if (*id < kMinSlaveId || *id > kMaxSlaveId) {
            logger.debug("Invalid value for JSON key: id");
            return std::nullopt;
        }
        const auto protocol = getField<std::string>(body, "protocol", logger, false);
        if (!protocol) {
            return std::nullopt;
        }
        // The protocol texts are compared exactly, so "tcp/ip" is refused.
        const bool both = *protocol == kBothText;
        if (!both && *protocol != kRtuRs485Text && *protocol != kTcpIpText) {
            // The client's own text, on the root logger as Create logs it; Create's ERROR is for the
            // stored settings.
            RootLogger::Get()->warn("Modbus is disabled (neither RTU over RS485 nor TCP/IP enabled)");
            return std::nullopt;
        }
        // One of three known texts is certain here, so at least one flag is true: "TCP/IP" gives
        // false and true, the joined text gives true twice.
        return Create(static_cast<int>(*id), both || *protocol == kRtuRs485Text,
                      both || *protocol == kTcpIpText);
    } catch (const std::exception& e) {
        logger.warn(std::string("Error parsing JSON for ModbusSettingsBase: ") + e.what());
        return std::nullopt;
    }
}

std::string ModbusSettingsBase::protocolText() const {
    // The case of both comes first, because either of the single tests below would match it as
    // well and drop the other half.
    if (modbusRtuRs485Enabled_ && modbusTcpIpEnabled_) {
        return kBothText;
    }
    if (modbusTcpIpEnabled_) {
        return kTcpIpText;
    }
    if (modbusRtuRs485Enabled_) {
        return kRtuRs485Text;
    }
    // Reached only when neither interface is enabled; ToJson passes this exception on to its
    // caller.
    throw std::runtime_error("Invalid network protocol configuration");
}

std::string ModbusSettingsBase::describe() const {
    return "ModbusSettingsBase { id: " + std::to_string(id_) +
           ", modbusRtuRs485Enabled: " + BoolText(modbusRtuRs485Enabled_) +
           ", modbusTcpIpEnabled: " + BoolText(modbusTcpIpEnabled_) + " }";
}

nlohmann::json ModbusSettingsBase::ToJson() const { return {{"id", id_}, {"protocol", protocolText()}}; }

// Does no checks of its own and always returns a value; it relies on the arguments having been
// checked when they were made.
std::optional<ModbusSettingsRtu> ModbusSettingsRtu::Create(const ModbusSettingsBase& base,
                                                           const Rs485BaudRateType& baudRate,
                                                           const Rs485DataBitsType& dataBits,
                                                           const Rs485ParityType& parity,
                                                           const Rs485StopBitsType& stopBits) {
    return ModbusSettingsRtu(base, baudRate, dataBits, parity, stopBits);
}

// The result has three forms: null for refused input, a plain ModbusSettingsBase when RTU is off,
// and a ModbusSettingsRtu when it is on. Callers that need the serial fields must tell the last
// two apart.
std::unique_ptr<ModbusSettingsBase> ModbusSettingsRtu::FromJsonObject(const foundation::JsonValue& body,
                                                                      const foundation::AbsLogger& logger) {
    try {
        if (logger.isLevelEnabled(foundation::LogLevel::TRACE)) {
            logger.trace("ModbusSettingsRtu::FromJsonObject(): " + ToJsonText(body.json()));
        }
        const auto base = ModbusSettingsBase::FromJsonObject(body, logger);
        if (!base) {
            return nullptr;
        }
        // Returns before the serial fields are read, so a body with protocol "TCP/IP" may leave
        // out baudRate and the rest, or carry bad values there, and still be accepted.
        if (base->isRtuRs485Disabled()) {
            return std::make_unique<ModbusSettingsBase>(*base);
        }
        // Returns nullptr so that each check below can log the key and leave in one statement.
        const auto refused = [&logger](const char* key) {
            logger.warn(std::string("Invalid value from JSON key: ") + key);
            return nullptr;
        };
        // The fields are checked one after another and the first bad one ends the reading, so a
        // body with several errors reports only the first.
        const auto baudRate = Rs485BaudRateType::FromJson(body, "baudRate", logger);
        if (!baudRate) {
            return refused("baudRate");
        }
        const auto dataBits = Rs485DataBitsType::FromJson(body, "dataBits", logger);
        if (!dataBits) {
            return refused("dataBits");
        }
        const auto parity = Rs485ParityType::FromJson(body, "parity", logger);
        if (!parity) {
            return refused("parity");
        }
        const auto stopBits = Rs485StopBitsType::FromJson(body, "stopBits", logger);
        if (!stopBits) {
            return refused("stopBits");
        }
        // Owned from the start, so an exception in the trace below still frees the object before
        // the handler returns null.
        std::unique_ptr<ModbusSettingsRtu> settings(
            new ModbusSettingsRtu(*base, *baudRate, *dataBits, *parity, *stopBits));
        logger.trace() << "ModbusSettingsRtu: ModbusSettingsRtu {" << base->describe()
                       << " rs485BaudRate: " << baudRate->value() << ", rs485DataBits: " << dataBits->value()
                       << ", rs485Parity: " << Rs485ParityType::ToString(parity->value())
                       << ", rs485StopBits: " << stopBits->value() << " }";
        // Converts to a pointer to the base class, so the object is later deleted through that
        // type, which requires a virtual destructor there.
        return settings;
    } catch (const std::exception& e) {
        logger.warn(std::string("Error parsing JSON for ModbusSettingsRtu: ") + e.what());
        return nullptr;
    }
}

// Extends the base object, so settings with neither interface enabled throw here too. Parity is
// written as its text and the other three as numbers, the forms FromJsonObject reads.
nlohmann::json ModbusSettingsRtu::ToJson() const {
    nlohmann::json value = ModbusSettingsBase::ToJson();
    value["baudRate"] = baudRate_.value();
    value["dataBits"] = dataBits_.value();
    value["parity"] = Rs485ParityType::ToString(parity_.value());
    value["stopBits"] = stopBits_.value();
    return value;
}

}  // namespace qim::panel
