#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/device.pb.h"
#include "api/device_profile.pb.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/BridgeStatus.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/mqtt/ChirpStackMqttManager.h"
#include "foundation/mqtt/MqttManager.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

namespace qim::testing {

// This process's own bridge, made the way panel-server and core-gate make theirs: the ChirpStack
// connection, an MQTT client with ChirpStack's event layer, the event bus, the ChirpStack bridge and the
// bridge core on the register store under the test's root. Torn down in the one safe order: the MQTT
// client's network thread stops before anything its callbacks reach is destroyed.
class BridgeStack {
public:
    struct Settings {
        std::string chirpStackTarget;
        std::string apiToken;
        int brokerPort = 0;
        std::string mqttClientId;
        std::optional<int> callTimeoutMs;
    };

    BridgeStack(const logger::LoggerManager& loggers, Settings settings);
    ~BridgeStack();
    BridgeStack(const BridgeStack&) = delete;
    BridgeStack& operator=(const BridgeStack&) = delete;
    BridgeStack(BridgeStack&&) = delete;
    BridgeStack& operator=(BridgeStack&&) = delete;

    // Connects to ChirpStack, makes the parts, runs beforeCoreInit (the store is not open yet), opens
    // the bridge core and starts the MQTT client. False at the first step that failed; the parts made
    // so far stay for the test to look at and are torn down with the stack.
    bool start(const std::function<void()>& beforeCoreInit = {});
    // Stops the MQTT client's network thread; the destructor does it too.
    void stopMqtt();

    // The sensor in ChirpStack and in the store, with the profile as the stand-in holds it (an empty one
    // when it holds none).
    bridge::core::BridgeStatus createSensor(const ChirpStackStandIn& standIn, const std::string& devEui,
                                            const std::string& profileId,
                                            std::optional<int32_t> index = std::nullopt) const;
    api::Device device(const std::string& devEui, const std::string& profileId) const;
    static api::DeviceKeys Keys(const std::string& devEui);

    std::unique_ptr<bridge::core::ChirpStackManager> chirp;
    std::unique_ptr<foundation::MqttManager> mqtt;
    std::unique_ptr<foundation::ChirpStackMqttManager> chirpMqtt;
    std::unique_ptr<bridge::core::BridgeEventManager> events;
    std::unique_ptr<bridge::core::ChirpStackBridgeManager> chirpBridge;
    std::unique_ptr<bridge::core::BridgeCoreManager> core;

private:
    const logger::LoggerManager& loggers_;
    Settings settings_;
};

// A sensor profile as the panel makes one: the mapping in its description, a JavaScript codec that
// encodes downlinks (withCodec), the tag "BRAND" = "TAVRIN" for an own-brand profile and the tag
// "CONFIRM_DOWNLINKS" unless confirm is empty.
api::DeviceProfile SensorProfile(const std::string& tenantId, const std::string& name,
                                 const std::string& mapping, bool ownBrand, const std::string& confirm,
                                 bool withCodec = true);

}  // namespace qim::testing
