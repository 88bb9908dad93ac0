/*
 * Puts the bridge's managers together for a test and takes them apart again. start makes the parts
 * in order of need, handing each one those made before it, and lets MQTT traffic begin only when
 * the core is open. The rest builds the devices, keys and profiles that tests register through the
 * running core.
 */
#include "testing/bridge/BridgeStack.h"

#include <exception>
#include <iostream>
#include <utility>

namespace qim::testing {

BridgeStack::BridgeStack(const logger::LoggerManager& loggers, Settings settings)
    : loggers_(loggers), settings_(std::move(settings)) {}

// Goes through the parts in the reverse of the order start made them, so that none outlives a part
// it was handed. Resetting a part that start never reached does nothing.
BridgeStack::~BridgeStack() {
    stopMqtt();
    core.reset();
    chirpBridge.reset();
    events.reset();
    chirpMqtt.reset();
    mqtt.reset();
    chirp.reset();
}

bool BridgeStack::start(const std::function<void()>& beforeCoreInit) {
    bridge::core::ChirpStackSettings chirpSettings;
    chirpSettings.uri = settings_.chirpStackTarget;
    chirpSettings.apiToken = settings_.apiToken;
    if (settings_.callTimeoutMs) {
        chirpSettings.callTimeoutMs = *settings_.callTimeoutMs;
    }
    chirp = std::make_unique<bridge::core::ChirpStackManager>(loggers_, chirpSettings);
    try {
        // Only this step's exceptions become a false result; one thrown further down leaves start.
        // After a failure here only chirp exists, so core and mqtt are still null.
        chirp->init();
    } catch (const std::exception& e) {
        std::cerr << "ChirpStack connection did not start: " << e.what() << std::endl;
        return false;
    }
    const foundation::MqttSettings mqttSettings{"127.0.0.1", settings_.brokerPort, 2};
    mqtt = std::make_unique<foundation::MqttManager>(mqttSettings, loggers_, settings_.mqttClientId);
    chirpMqtt = std::make_unique<foundation::ChirpStackMqttManager>(loggers_, *mqtt);
    events = std::make_unique<bridge::core::BridgeEventManager>(loggers_, *mqtt);
    chirpBridge = std::make_unique<bridge::core::ChirpStackBridgeManager>(loggers_, *chirp, *events);
    core = std::make_unique<bridge::core::BridgeCoreManager>(loggers_, *events, *chirpBridge);
    if (beforeCoreInit) {
        beforeCoreInit();
    }
    // The MQTT client comes last so that no message arrives before the core is open, and a core
    // that fails to open leaves the client unstarted.
    return core->init() && mqtt->init() && mqtt->start();
}

void BridgeStack::stopMqtt() {
    // Null when start was not called or failed at the ChirpStack connection. The client stays in
    // place after stop, so a test that calls this itself has stop called again by the destructor.
    if (mqtt) {
        mqtt->stop();
    }
}

api::Device BridgeStack::device(const std::string& devEui, const std::string& profileId) const {
    api::Device d;
    d.set_dev_eui(devEui);
    d.set_name("sensor " + devEui);
    // The id comes from the ChirpStack connection, so start must have made chirp before this is
    // called.
    d.set_application_id(chirp->getApplicationId());
    d.set_device_profile_id(profileId);
    return d;
}

api::DeviceKeys BridgeStack::Keys(const std::string& devEui) {
    api::DeviceKeys k;
    k.set_dev_eui(devEui);
    k.set_nwk_key("00112233445566778899aabbccddeeff");
    k.set_app_key("ffeeddccbbaa99887766554433221100");
    return k;
}

bridge::core::BridgeStatus BridgeStack::createSensor(const ChirpStackStandIn& standIn,
                                                     const std::string& devEui, const std::string& profileId,
                                                     std::optional<int32_t> index) const {
    // A profile the stand-in does not hold goes in empty, for the bridge to refuse.
    const auto profile = standIn.deviceProfile(profileId);
    return core->getBridgeManager().createDevice(device(devEui, profileId), Keys(devEui),
                                                 profile.value_or(api::DeviceProfile()), {}, index);
}

api::DeviceProfile SensorProfile(const std::string& tenantId, const std::string& name,
                                 const std::string& mapping, bool ownBrand, const std::string& confirm,
                                 bool withCodec) {
    api::DeviceProfile profile;
    profile.set_name(name);
    profile.set_tenant_id(tenantId);
    profile.set_description(mapping);
    profile.set_payload_codec_runtime(api::JS);
    // The runtime above stays JS either way, so withCodec = false gives a profile that names a
    // codec runtime but carries no script.
    if (withCodec) {
        profile.set_payload_codec_script("function encodeDownlink(input) { return {bytes: []}; }");
    }
    if (ownBrand) {
        (*profile.mutable_tags())["BRAND"] = "TAVRIN";
    }
    if (!confirm.empty()) {
        (*profile.mutable_tags())["CONFIRM_DOWNLINKS"] = confirm;
    }
    return profile;
}

}  // namespace qim::testing
