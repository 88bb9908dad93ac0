#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apps/panel-server/models/AbsResultModel.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {
class JsonValue;
}

namespace qim::panel {

// One RS-485 line setting held as a number of an allowed set; written as the bare number. Traits gives
// the set (IsAllowed, which may log why a value is refused).
template <typename Traits>
class Rs485IntType : public AbsResultModel {
public:
    int value() const { return value_; }
    nlohmann::json ToJson() const override;

    // A stored value; outside the set: ERROR "Invalid value from data: <value>".
    static std::optional<Rs485IntType> FromData(int value, const foundation::AbsLogger& logger);
    // The member key as an integer, every problem at WARN (a client's mistake): "Missing field: ", "Error
    // parsing JSON field
    // '<key>': <reason>", or "Invalid value for JSON key: <key>" outside the set.
    static std::optional<Rs485IntType> FromJson(const foundation::JsonValue& body, const std::string& key,
                                                const foundation::AbsLogger& logger);

private:
    explicit Rs485IntType(int value) : value_(value) {}
    int value_;
};

struct Rs485BaudRateTraits {
    // 1200, 2400, 4800, 9600, 19200, 38400, 57600, 76800 or 115200.
    static bool IsAllowed(std::int64_t value, const foundation::AbsLogger& logger);
    // The rates of BACnet MS/TP among them: 9600 and above.
    static bool RunsMstp(std::int64_t value);
};
struct Rs485DataBitsTraits {
    // 8 only.
    static bool IsAllowed(std::int64_t value, const foundation::AbsLogger& logger);
};
struct Rs485StopBitsTraits {
    // 1 or 2; another value logs DEBUG "Invalid stop bits: only 1 or 2 are supported".
    static bool IsAllowed(std::int64_t value, const foundation::AbsLogger& logger);
};

using Rs485BaudRateType = Rs485IntType<Rs485BaudRateTraits>;
using Rs485DataBitsType = Rs485IntType<Rs485DataBitsTraits>;
using Rs485StopBitsType = Rs485IntType<Rs485StopBitsTraits>;
extern template class Rs485IntType<Rs485BaudRateTraits>;
extern template class Rs485IntType<Rs485DataBitsTraits>;
extern template class Rs485IntType<Rs485StopBitsTraits>;

// The RS-485 parity: 0 none, 1 odd, 2 even; written and stored as its text.
class Rs485ParityType : public AbsResultModel {
public:
    enum Enum : int { None = 0, Odd = 1, Even = 2 };

    int value() const { return value_; }
    nlohmann::json ToJson() const override;

    // "none", "odd", "even"; any other value "none".
    static std::string ToString(int value);
    // The text in any letter case.
    static std::optional<int> FromString(const std::string& text);
    // The stored text; refused: ERROR "Invalid value from data: <text>".
    static std::optional<Rs485ParityType> FromData(const std::string& text,
                                                   const foundation::AbsLogger& logger);
    // The member key as a JSON string, problems at WARN as the other line settings.
    static std::optional<Rs485ParityType> FromJson(const foundation::JsonValue& body, const std::string& key,
                                                   const foundation::AbsLogger& logger);

private:
    explicit Rs485ParityType(int value) : value_(value) {}
    int value_;
};

// The Modbus slave id and which transports run: {"id", "protocol"} with the protocol texts "TCP/IP",
// "RTU_RS485" and "TCP/IP+RTU_RS485".
class ModbusSettingsBase : public AbsResultModel {
public:
    static const std::string kTcpIpText;
    static const std::string kRtuRs485Text;
    static const std::string kBothText;

    // TRACE of the values on the root logger; nothing, with ERROR "Modbus is disabled (neither RTU over
    // RS485 nor TCP/IP enabled)" on the root logger, when no transport is enabled.
    static std::optional<ModbusSettingsBase> Create(int id, bool rtuRs485Enabled, bool tcpIpEnabled);
    // "id" (quietly; a slave id outside 1..247 is refused) and "protocol" (its exact text). Never throws.
    static std::optional<ModbusSettingsBase> FromJsonObject(const foundation::JsonValue& body,
                                                            const foundation::AbsLogger& logger);

    int id() const { return id_; }
    bool modbusRtuRs485Enabled() const { return modbusRtuRs485Enabled_; }
    bool modbusTcpIpEnabled() const { return modbusTcpIpEnabled_; }
    bool isValid() const { return modbusRtuRs485Enabled_ || modbusTcpIpEnabled_; }
    bool isRtuRs485Disabled() const { return !modbusRtuRs485Enabled_; }
    // Throws std::runtime_error "Invalid network protocol configuration" with no transport enabled.
    std::string protocolText() const;
    // "ModbusSettingsBase { id: 1, modbusRtuRs485Enabled: true, modbusTcpIpEnabled: false }".
    std::string describe() const;

    nlohmann::json ToJson() const override;

protected:
    ModbusSettingsBase(int id, bool rtuRs485Enabled, bool tcpIpEnabled)
        : id_(id), modbusRtuRs485Enabled_(rtuRs485Enabled), modbusTcpIpEnabled_(tcpIpEnabled) {}

private:
    int id_;
    bool modbusRtuRs485Enabled_;
    bool modbusTcpIpEnabled_;
};

// The Modbus settings with the RS-485 line of the RTU transport.
class ModbusSettingsRtu : public ModbusSettingsBase {
public:
    static std::optional<ModbusSettingsRtu> Create(const ModbusSettingsBase& base,
                                                   const Rs485BaudRateType& baudRate,
                                                   const Rs485DataBitsType& dataBits,
                                                   const Rs485ParityType& parity,
                                                   const Rs485StopBitsType& stopBits);
    // A ModbusSettingsRtu when the body enables RTU, else the plain base (the RS-485 members then are not
    // read); null on any refusal, after its log lines. Never throws.
    static std::unique_ptr<ModbusSettingsBase> FromJsonObject(const foundation::JsonValue& body,
                                                              const foundation::AbsLogger& logger);

    const Rs485BaudRateType& baudRate() const { return baudRate_; }
    const Rs485DataBitsType& dataBits() const { return dataBits_; }
    const Rs485ParityType& parity() const { return parity_; }
    const Rs485StopBitsType& stopBits() const { return stopBits_; }

    nlohmann::json ToJson() const override;

private:
    ModbusSettingsRtu(const ModbusSettingsBase& base, const Rs485BaudRateType& baudRate,
                      const Rs485DataBitsType& dataBits, const Rs485ParityType& parity,
                      const Rs485StopBitsType& stopBits)
        : ModbusSettingsBase(base),
          baudRate_(baudRate),
          dataBits_(dataBits),
          parity_(parity),
          stopBits_(stopBits) {}

    Rs485BaudRateType baudRate_;
    Rs485DataBitsType dataBits_;
    Rs485ParityType parity_;
    Rs485StopBitsType stopBits_;
};

}  // namespace qim::panel
