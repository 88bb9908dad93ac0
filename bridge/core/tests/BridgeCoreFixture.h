#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/device.pb.h"
#include "api/device_profile.pb.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "foundation/mqtt/ChirpStackMqttManager.h"
#include "foundation/mqtt/MqttManager.h"
#include "integration/integration.pb.h"
#include "testing/BusRecorder.h"
#include "testing/MosquittoBroker.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/bridge/BridgeStack.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

namespace qim::bridge::core::testing {

inline constexpr const char* kBridgeToken = "bridge-core-test-token-7Qw";
inline constexpr const char* kMqttConnected = "[INFO] [mqtt] MQTT connection event with 127.0.0.1 = 0";

// An own-brand sensor profile's mapping: four uplink fields (one a 32-bit accumulator), three metadata
// fields and three configuration fields of the three value types.
extern const char* const kOwnBrandMapping;
// A third-party mapping: a FLOAT and a BOOL uplink field, one configuration field, placed automatically.
extern const char* const kThirdPartyMapping;

using qim::testing::BusRecorder;

// The 8-byte little-endian form of each id, written out byte by byte.
std::string IdBytes(const std::vector<int64_t>& ids);

// One program's bridge on a fresh root: a real broker, the stand-in ChirpStack with one tenant, the MQTT
// client with the ChirpStack event subscription core-gate makes, the event bus, the ChirpStack bridge and
// the bridge core on its register store; plus a second MQTT client recording bridge/#.
class BridgeCoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs after ChirpStack is reachable and before the bridge core opens its register store.
    virtual void beforeCoreInit() {}

    // The deadline of the bridge's ChirpStack calls; a derived fixture may set another in its constructor.
    int callTimeoutMs = 5000;

    // A profile in the stand-in; ownBrand adds the tag "BRAND" = "TAVRIN".
    std::string addProfile(const std::string& name, const std::string& mapping, bool ownBrand,
                           const std::string& confirm = "TRUE", bool withCodec = true);
    api::Device device(const std::string& devEui, const std::string& profileId) const;
    api::DeviceKeys keys(const std::string& devEui) const;
    // createDevice with the profile as the stand-in holds it.
    BridgeStatus createSensor(const std::string& devEui, const std::string& profileId,
                              std::optional<int32_t> index = std::nullopt);

    // Publishes the event as ChirpStack would, on its device topic.
    void publishUplink(const integration::UplinkEvent& event);
    integration::UplinkEvent uplink(const std::string& devEui, const std::string& objectJson,
                                    std::optional<int64_t> timeSeconds = std::nullopt) const;

    // Reads the register store through a connection of its own.
    std::int64_t queryInt(const std::string& sql) const;
    std::string queryText(const std::string& sql) const;
    std::optional<model::RegisterModel> reg(const std::string& devEui, const std::string& codecKey,
                                            bool isConfig) const;

    BridgeManager& bridge() { return core->getBridgeManager(); }
    const db::BridgeDbManager& store() { return core->getBridgeDbManager(); }

    std::unique_ptr<qim::testing::TempRoot> root;
    std::unique_ptr<qim::testing::RecordingLoggerManager> logs;
    std::unique_ptr<qim::testing::MosquittoBroker> broker;
    std::unique_ptr<qim::testing::ChirpStackStandIn> standIn;
    std::string tenantId;
    // The bridge under test; the pointers name its parts.
    std::unique_ptr<qim::testing::BridgeStack> stack;
    ChirpStackManager* chirp = nullptr;
    foundation::MqttManager* mqtt = nullptr;
    foundation::ChirpStackMqttManager* chirpMqtt = nullptr;
    BridgeEventManager* events = nullptr;
    ChirpStackBridgeManager* chirpBridge = nullptr;
    BridgeCoreManager* core = nullptr;
    std::unique_ptr<foundation::MqttManager> observer;
    BusRecorder bus;
};

}  // namespace qim::bridge::core::testing
