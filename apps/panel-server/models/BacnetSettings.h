#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "apps/panel-server/models/AbsResultModel.h"
#include "apps/panel-server/models/ClientErrorData.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {
class ConfManager;
class JsonValue;
}  // namespace qim::foundation

namespace qim::panel {

// The BACnet settings body: a view mode (device or object) and a datalink (BACnet/IP or MS/TP) over the
// gateway's own instance and network. Stored as the configuration items that bacnet-gate reads at start.
class AbsBacnetSettings : public AbsResultModel {
public:
    // Either the settings or the 400 error naming the first offending member. Never throws.
    static std::variant<std::shared_ptr<AbsBacnetSettings>, ClientErrorData> FromJsonObject(
        const foundation::JsonValue& body, const foundation::AbsLogger& logger);

    std::uint32_t gatewayInstance() const { return gatewayInstance_; }
    std::uint16_t bacnetNetwork() const { return bacnetNetwork_; }

    virtual bool isDeviceMode() const = 0;
    virtual bool isIp() const = 0;
    // The items in a fixed order; false at the first that cannot be written (the earlier ones stay
    // written: run it inside a configuration transaction).
    virtual bool ToConf(const foundation::ConfManager& conf) const = 0;

protected:
    AbsBacnetSettings(std::uint32_t gatewayInstance, std::uint16_t bacnetNetwork)
        : gatewayInstance_(gatewayInstance), bacnetNetwork_(bacnetNetwork) {}
    // "mode", "protocol", "gatewayInstance", "bacnetNetwork".
    void writeRootJson(nlohmann::json& value) const;
    bool writeRootConf(const foundation::ConfManager& conf) const;

private:
    std::uint32_t gatewayInstance_;
    std::uint16_t bacnetNetwork_;
};

// Device mode: one routed virtual device per sensor behind the gateway.
class BacnetModeDeviceSettings {
public:
    static constexpr bool kDeviceMode = true;
    BacnetModeDeviceSettings(std::uint32_t tavrinTxInstanceBase, std::uint32_t thirdPartyTxInstanceBase,
                             std::uint16_t virtualBacnetNetwork)
        : tavrinTxInstanceBase_(tavrinTxInstanceBase),
          thirdPartyTxInstanceBase_(thirdPartyTxInstanceBase),
          virtualBacnetNetwork_(virtualBacnetNetwork) {}
    virtual ~BacnetModeDeviceSettings() = default;

    std::uint32_t tavrinTxInstanceBase() const { return tavrinTxInstanceBase_; }
    std::uint32_t thirdPartyTxInstanceBase() const { return thirdPartyTxInstanceBase_; }
    std::uint16_t virtualBacnetNetwork() const { return virtualBacnetNetwork_; }

    virtual void ToJson(nlohmann::json& value) const;
    virtual bool ToConf(const foundation::ConfManager& conf) const;

protected:
    bool writeModeConf(const foundation::ConfManager& conf) const;

private:
    std::uint32_t tavrinTxInstanceBase_;
    std::uint32_t thirdPartyTxInstanceBase_;
    std::uint16_t virtualBacnetNetwork_;
};

// Object mode: every register an object of the gateway device; nothing of its own.
class BacnetModeObjectSettings {
public:
    static constexpr bool kDeviceMode = false;
    virtual ~BacnetModeObjectSettings() = default;
    virtual void ToJson(nlohmann::json&) const {}
    virtual bool ToConf(const foundation::ConfManager&) const { return true; }

protected:
    bool writeModeConf(const foundation::ConfManager&) const { return true; }
};

class BacnetProtocolIpSettings {
public:
    static constexpr bool kIp = true;
    BacnetProtocolIpSettings(std::uint16_t udpPort, int macAddress)
        : udpPort_(udpPort), macAddress_(macAddress) {}
    virtual ~BacnetProtocolIpSettings() = default;

    std::uint16_t udpPort() const { return udpPort_; }
    int macAddress() const { return macAddress_; }

    virtual void ToJson(nlohmann::json& value) const;
    virtual bool ToConf(const foundation::ConfManager& conf) const;

protected:
    bool writeProtocolConf(const foundation::ConfManager& conf) const;

private:
    std::uint16_t udpPort_;
    int macAddress_;
};

class BacnetProtocolMstpSettings {
public:
    static constexpr bool kIp = false;
    BacnetProtocolMstpSettings(int baudRate, int mstpMacAddress)
        : baudRate_(baudRate), mstpMacAddress_(mstpMacAddress) {}
    virtual ~BacnetProtocolMstpSettings() = default;

    int baudRate() const { return baudRate_; }
    // As stored: a number outside 0..127 written by hand is shown as it is, never as a wrapped address.
    int mstpMacAddress() const { return mstpMacAddress_; }

    // An RS-485 rate that MS/TP cannot run (those below 9600, which only Modbus RTU uses) refused while
    // MS/TP is the selected datalink, by this body and by the Modbus settings that share the line: a
    // 400 of kind 3 for "baudRate" naming the rate, WARN "MS/TP cannot run at baudRate <value>".
    static std::optional<ClientErrorData> RefuseBaudRate(std::int64_t baudRate,
                                                         const foundation::AbsLogger& logger);

    virtual void ToJson(nlohmann::json& value) const;
    virtual bool ToConf(const foundation::ConfManager& conf) const;

protected:
    bool writeProtocolConf(const foundation::ConfManager& conf) const;

private:
    int baudRate_;
    int mstpMacAddress_;
};

// One mode with one datalink. The parts' ToConf is the whole body's, whichever base it is called through.
template <typename Mode, typename Protocol>
class BacnetSettingsOf : public AbsBacnetSettings, public Mode, public Protocol {
public:
    BacnetSettingsOf(std::uint32_t gatewayInstance, std::uint16_t bacnetNetwork, Mode mode, Protocol protocol)
        : AbsBacnetSettings(gatewayInstance, bacnetNetwork),
          Mode(std::move(mode)),
          Protocol(std::move(protocol)) {}

    bool isDeviceMode() const override { return Mode::kDeviceMode; }
    bool isIp() const override { return Protocol::kIp; }
    nlohmann::json ToJson() const override;
    bool ToConf(const foundation::ConfManager& conf) const override;
};

class BacnetSettingsDeviceIp : public BacnetSettingsOf<BacnetModeDeviceSettings, BacnetProtocolIpSettings> {
public:
    using BacnetSettingsOf::BacnetSettingsOf;
    static std::unique_ptr<BacnetSettingsDeviceIp> Create(std::uint32_t gatewayInstance,
                                                          std::uint16_t bacnetNetwork,
                                                          std::uint32_t tavrinTxInstanceBase,
                                                          std::uint32_t thirdPartyTxInstanceBase,
                                                          std::uint16_t virtualBacnetNetwork,
                                                          std::uint16_t udpPort, int macAddress);
};

class BacnetSettingsDeviceMstp
    : public BacnetSettingsOf<BacnetModeDeviceSettings, BacnetProtocolMstpSettings> {
public:
    using BacnetSettingsOf::BacnetSettingsOf;
    // Null with WARN "Invalid stored MSTP baudRate: <value>" for a rate that is not an RS-485 rate.
    static std::unique_ptr<BacnetSettingsDeviceMstp> Create(
        std::uint32_t gatewayInstance, std::uint16_t bacnetNetwork, std::uint32_t tavrinTxInstanceBase,
        std::uint32_t thirdPartyTxInstanceBase, std::uint16_t virtualBacnetNetwork, int baudRate,
        int mstpMacAddress, const foundation::AbsLogger& logger);
};

class BacnetSettingsObjectIp : public BacnetSettingsOf<BacnetModeObjectSettings, BacnetProtocolIpSettings> {
public:
    using BacnetSettingsOf::BacnetSettingsOf;
    static std::unique_ptr<BacnetSettingsObjectIp> Create(std::uint32_t gatewayInstance,
                                                          std::uint16_t bacnetNetwork, std::uint16_t udpPort,
                                                          int macAddress);
};

class BacnetSettingsObjectMstp
    : public BacnetSettingsOf<BacnetModeObjectSettings, BacnetProtocolMstpSettings> {
public:
    using BacnetSettingsOf::BacnetSettingsOf;
    // Null with WARN "Invalid stored MSTP baudRate: <value>" for a rate that is not an RS-485 rate.
    static std::unique_ptr<BacnetSettingsObjectMstp> Create(std::uint32_t gatewayInstance,
                                                            std::uint16_t bacnetNetwork, int baudRate,
                                                            int mstpMacAddress,
                                                            const foundation::AbsLogger& logger);
};

extern template class BacnetSettingsOf<BacnetModeDeviceSettings, BacnetProtocolIpSettings>;
extern template class BacnetSettingsOf<BacnetModeDeviceSettings, BacnetProtocolMstpSettings>;
extern template class BacnetSettingsOf<BacnetModeObjectSettings, BacnetProtocolIpSettings>;
extern template class BacnetSettingsOf<BacnetModeObjectSettings, BacnetProtocolMstpSettings>;

}  // namespace qim::panel
