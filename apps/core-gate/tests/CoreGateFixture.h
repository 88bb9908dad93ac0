#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/mqtt/MqttManager.h"
#include "integration/integration.pb.h"
#include "testing/BusRecorder.h"
#include "testing/ChildProcess.h"
#include "testing/MosquittoBroker.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/bridge/BridgeStack.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

namespace qim::app::testing {

inline constexpr const char* kToken = "core-gate-test-token-Zr8";
inline constexpr const char* kClientId = "kesto-lorawan-shared";
inline constexpr const char* kUplinkFilter = "application/+/device/+/event/up";

// A sensor profile's mapping: two uplink fields and two metadata fields, one configuration field.
extern const char* const kSensorMapping;

using qim::testing::BusRecorder;

// A fresh root with a real broker, the stand-in ChirpStack with one tenant, the configuration
// core-gate reads, and this process's own bridge (the way panel-server creates sensors), through
// which the tests create sensors before core-gate starts.
class CoreGateTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void setConf(const std::string& key, const std::string& value) const;
    void setConf(const std::string& key, int value) const;
    // The test's bridge on the stand-in and the broker; needs the ChirpStack settings in place.
    void startBridge();
    // core-gate itself, its standard output and standard error together in the log file (a start after
    // another gives its own name).
    void startCoreGate(const std::string& logName = "core-gate.log");
    std::string addProfile(const std::string& name, const std::string& mapping);
    void createSensor(const std::string& devEui, const std::string& profileId);
    integration::UplinkEvent uplink(const std::string& devEui, const std::string& objectJson) const;
    void publish(const std::string& topic, const std::string& payload) const;
    void publishUplink(const integration::UplinkEvent& event) const;
    bool waitForCoreGateSubscription() const;

    std::string dbText(const std::string& sql) const;
    std::int64_t dbInt(const std::string& sql) const;
    std::string registerValue(const std::string& devEui, const std::string& codecKey) const;
    std::int64_t registerId(const std::string& devEui, const std::string& codecKey) const;

    std::unique_ptr<qim::testing::TempRoot> root;
    std::unique_ptr<qim::testing::RecordingLoggerManager> logs;
    std::unique_ptr<qim::testing::MosquittoBroker> broker;
    std::unique_ptr<qim::testing::ChirpStackStandIn> standIn;
    std::unique_ptr<foundation::ConfManager> conf;
    // This process's own bridge; the pointers name its parts.
    std::unique_ptr<qim::testing::BridgeStack> stack;
    bridge::core::ChirpStackManager* chirp = nullptr;
    foundation::MqttManager* mqtt = nullptr;
    bridge::core::BridgeEventManager* events = nullptr;
    bridge::core::ChirpStackBridgeManager* chirpBridge = nullptr;
    bridge::core::BridgeCoreManager* core = nullptr;
    std::unique_ptr<foundation::MqttManager> observer;
    std::unique_ptr<qim::testing::ChildProcess> coreGate;
    std::string tenantId;
    BusRecorder bus;
};

}  // namespace qim::app::testing
