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
#include "testing/LoopbackPort.h"
#include "testing/MosquittoBroker.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/bridge/BridgeStack.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

namespace qim::modbusgate::testing {

inline constexpr const char* kToken = "modbus-gate-test-token-Qm4";
inline constexpr const char* kEnqueue = "/api.DeviceService/Enqueue";

// An own-brand profile: uplink fields of every numeric kind and a configuration block of three
// registers. With index in brand 0 the uplink block starts at 1 and the configuration block at 45001:
//   1 temperature INT16 x10, 2 humidity UINT16, 3 open BOOL, 5/6 counter UINT32 (low/high word),
//   7/8 energy FLOAT (low/high), 9/10 delta INT32 (low/high), 20 rssi, 21 minutesSinceLastRx;
//   45001 tx_period UINT16, 45002 led BOOL, 45003 setpoint INT16 x10.
extern const char* const kSensorMapping;

using qim::testing::BusRecorder;
using qim::testing::ChildProcess;

// A pair of connected ptys made by socat: one side is linked at the serial device under the root, the
// other is the client's.
class PtyPair {
public:
    explicit PtyPair(const qim::testing::TempRoot& root);
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    ~PtyPair();
    const std::string& clientPath() const { return clientPath_; }

private:
    std::unique_ptr<ChildProcess> socat_;
    std::string clientPath_;
};

// A fresh root with a real broker, the stand-in ChirpStack with one tenant, the configuration
// modbus-gate reads, and this process's own bridge on the same register store (the way panel-server and
// core-gate fill it), through which the tests create sensors and feed uplinks before the program starts.
class ModbusGateTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A profile in the stand-in; ownBrand adds the tag "BRAND" = "TAVRIN".
    std::string addProfile(const std::string& name, const std::string& mapping, bool ownBrand);
    // Sensor with the given index in brand on the given profile (kSensorMapping's when empty).
    void createSensor(const std::string& devEui, int index, const std::string& profile = "");
    // The first column of the first row of a query on the register store.
    std::int64_t queryInt(const std::string& sql) const;
    // Runs statements on the register store through a connection of its own, as another program would.
    void execSql(const std::string& sql) const;
    // Stores the decoded object as ChirpStack's uplink event of the sensor would.
    void feedUplink(const std::string& devEui, const std::string& objectJson);
    // The stored value of a register as a number; none when it has none.
    std::optional<double> storedValue(const std::string& devEui, const std::string& codecKey) const;

    // Writes the settings; call before startGate.
    void setTcp(bool enabled);
    void setRtu(bool enabled, int slaveId = 1);
    void setVariant(int variant);
    void startGate();
    // SIGTERM and the exit status.
    std::optional<int> stopGate(int signalNumber = SIGTERM);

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
    std::unique_ptr<ChildProcess> gate;
    BusRecorder bus;
    std::string profileId;
    std::string tenantId_;
    // Held while the test runs, so no other test is given modbus-gate's port before it binds it.
    std::unique_ptr<qim::testing::LoopbackPort> tcpPortHold;
    int tcpPort = 0;
};

}  // namespace qim::modbusgate::testing
