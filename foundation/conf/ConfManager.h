#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/AbsManager.h"
#include "foundation/conf/ConfDbManager.h"
#include "foundation/conf/ProductVariant.h"
#include "foundation/conf/RConfItem.h"
#include "foundation/conf/RWConfItem.h"
#include "foundation/db/SqliteProtectService.h"

namespace qim::logger {
class LoggerManager;
class SubLoggerHelper;
}  // namespace qim::logger

namespace qim::foundation {

// The appliance's settings: the typed configuration keys over the configuration database, read with
// the caller's default, written through the writable items, and the start-up duties (product
// information, log verbosities). Nothing is cached: every read goes to the file.
class ConfManager : public AbsManager {
public:
    // A group of exclusive boolean keys in order of preference: (key, enabled).
    using FlagList = std::vector<std::pair<std::string, bool>>;

    explicit ConfManager(const logger::LoggerManager& loggers);
    ~ConfManager() override;
    ConfManager(const ConfManager&) = delete;
    ConfManager& operator=(const ConfManager&) = delete;

    // Opens and migrates the database and refreshes the product information (both always run).
    bool init() override;

    // T: std::string, int, bool, unsigned int, unsigned short, unsigned char. A bool is stored 0 or 1;
    // any other stored number counts as missing. Missing: WARN "Configuration item missing:<key>, using
    // default value" and the default.
    template <typename T>
    T getValueOrDefault(const RConfItem<T>& item, const T& defaultValue) const;
    // Missing: WARN "Configuration item missing:<key>" and empty.
    template <typename T>
    std::optional<T> getOptionalValue(const RConfItem<T>& item) const;
    // False (ERROR "Failed to set configuration item:<key>") when the write failed or the key has no row.
    template <typename T>
    bool setItemValue(const RWConfItem<T>& item, const T& value) const;
    // setItemValue that makes the key's row when it is missing; ERROR "Failed to set configuration
    // item:<key>" when the write failed.
    bool putItemValue(const RWConfItem<bool>& item, bool value) const;
    // fn's writes are committed together when it returns true, all rolled back otherwise.
    bool runInTransaction(const std::string& name, const std::function<bool()>& fn) const;
    void applyLogVerbosity(logger::LoggerManager& loggers) const;

    ProductVariant getProductVariant() const;
    bool setProductVariant(const ProductVariant& variant) const;
    FlagList readFlags(const std::vector<std::reference_wrapper<const RConfItem<bool>>>& items) const;
    static unsigned selectExclusiveFlag(const FlagList& flags, const AbsLogger& logger);
    bool isBacnetDeviceMode() const;
    bool isBacnetIpEnabled() const;
    // Copies the interface address and the release file into the product items.
    bool updateProductInfo() const;

    const ConfDbManager& db() const { return db_; }

private:
    template <typename T>
    std::optional<T> readItem(const RConfItem<T>& item) const;
    bool refreshProductItem(const RConfItem<std::string>& item, const std::string& source,
                            const std::string& fallback) const;

    ConfDbManager db_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    SqliteProtectService protect_;

public:
    RConfItem<std::string> chirpstackGrpcUri{db_, "chirpstack.grpc.uri"};
    RConfItem<std::string> chirpstackMqttHost{db_, "chirpstack.mqtt.host"};
    RConfItem<int> chirpstackMqttPort{db_, "chirpstack.mqtt.port"};
    RConfItem<int> chirpstackMqttLogsVerbosity{db_, "chirpstack.mqtt.logs.verbosity"};
    RConfItem<std::string> chirpstackApiToken{db_, "chirpstack.api.token"};
    RConfItem<std::string> productSerialNumber{db_, "product.serial-number"};
    RConfItem<std::string> productSwVersion{db_, "product.sw-version"};
    RWConfItem<int> productVariant{db_, "product.variant"};
    RConfItem<int> logsConsoleVerbosity{db_, "logs.console.verbosity"};
    RConfItem<int> crowLogsVerbosity{db_, "crow.logs.verbosity"};
    RConfItem<int> logsTrafficVerbosity{db_, "logs.traffic.verbosity"};
    RWConfItem<bool> networkDhcpEnabled{db_, "network.dhcp.enabled"};
    RWConfItem<std::string> networkStaticIp{db_, "network.static.ip"};
    RWConfItem<std::string> networkStaticMask{db_, "network.static.mask"};
    RWConfItem<std::string> networkStaticGateway{db_, "network.static.gateway"};
    RWConfItem<int> modbusId{db_, "modbus.id"};
    RWConfItem<bool> modbusRtuRs485Enabled{db_, "modbus.rtu-rs485.enabled"};
    RWConfItem<bool> modbusTcpIpEnabled{db_, "modbus.tcp-ip.enabled"};
    RWConfItem<std::string> modbusTcpIpHost{db_, "modbus.tcp-ip.host"};
    RWConfItem<int> modbusTcpIpPort{db_, "modbus.tcp-ip.port"};
    RWConfItem<bool> bacnetObjectMode{db_, "bacnet.object-mode"};
    RWConfItem<bool> bacnetDeviceMode{db_, "bacnet.device-mode"};
    RWConfItem<unsigned int> bacnetGatewayDeviceInstance{db_, "bacnet.gateway.device-instance"};
    RWConfItem<unsigned short> bacnetGatewayNetwork{db_, "bacnet.gateway.network"};
    RWConfItem<unsigned short> bacnetVnetNetwork{db_, "bacnet.vnet.network"};
    RWConfItem<unsigned int> bacnetVnetDeviceInstanceTavrinBase{db_,
                                                                "bacnet.vnet.device-instance.tavrin-base"};
    RWConfItem<unsigned int> bacnetVnetDeviceInstanceThirdPartyBase{
        db_, "bacnet.vnet.device-instance.third-party-base"};
    RWConfItem<bool> bacnetIpEnabled{db_, "bacnet.ip.enabled"};
    RWConfItem<unsigned short> bacnetIpPort{db_, "bacnet.ip.port"};
    RWConfItem<int> bacnetIpMac{db_, "bacnet.ip.mac"};
    RWConfItem<bool> bacnetMstpEnabled{db_, "bacnet.mstp.enabled"};
    // MS/TP's station numbers as stored, never narrowed: a number outside 0..127 reaches bacnet-gate and the
    // settings route as it is, to be refused there, not wrapped into a valid address.
    RWConfItem<int> bacnetMstpAddress{db_, "bacnet.mstp.address"};
    RWConfItem<unsigned int> bacnetMstpMaxTxPerToken{db_, "bacnet.mstp.max-tx-per-token"};
    RWConfItem<int> bacnetMstpMaxMaster{db_, "bacnet.mstp.max-master"};
    RWConfItem<int> rs485Baudrate{db_, "rs485.baudrate"};
    RWConfItem<int> rs485DataBits{db_, "rs485.data-bits"};
    RWConfItem<std::string> rs485Parity{db_, "rs485.parity"};
    RWConfItem<int> rs485StopBits{db_, "rs485.stop-bits"};
    RWConfItem<bool> webuiPasswordChangeRequired{db_, "webui.password.change-required"};
    RWConfItem<std::string> webuiPasswordArgon2Encoded{db_, "webui.password.argon2-encoded"};
};

}  // namespace qim::foundation
