#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "apps/bacnet-gate/AbsBacnetDatalinkService.h"
#include "apps/bacnet-gate/AbsBacnetViewModeService.h"
#include "apps/bacnet-gate/BacnetManager.h"
#include "bacnet/stack/datalink/MemoryDatalink.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/mqtt/MqttManager.h"
#include "testing/MosquittoBroker.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

namespace qim::bacnetgate::testing {

// One unconfirmed COV notification a client end of a link received.
struct HeardNotification {
    std::uint32_t device = 0;   // the initiating device's instance
    std::uint32_t process = 0;  // the subscriber's process identifier
    float value = 0;            // the Present_Value it carries
};

// The unconfirmed COV notifications with a REAL Present_Value that arrive on link within wait of each
// other (none waited for by default); other frames are skipped.
std::vector<HeardNotification> TakeCovNotifications(
    bacnet::MemoryDatalink& link, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// A view mode with the gateway device alone and, when given one, a virtual network (as device mode
// has), without sensors.
class StandInViewMode : public AbsBacnetViewModeService {
public:
    StandInViewMode(BacnetManager& manager, std::optional<std::uint16_t> virtualNetwork)
        : AbsBacnetViewModeService(manager, "object"), virtualNetwork_(virtualNetwork) {}
    bool setup() override;
    std::optional<std::uint16_t> virtualNetwork() const override { return virtualNetwork_; }
    bool addSensor(const std::string&) override { return false; }
    bool removeSensor(const std::string&) override { return false; }

private:
    std::optional<std::uint16_t> virtualNetwork_;
};

// The node's end of an in-memory link in place of BACnet/IP or MS/TP.
class MemoryDatalinkService : public AbsBacnetDatalinkService {
public:
    MemoryDatalinkService(BacnetManager& manager, std::shared_ptr<bacnet::MemoryDatalink> node)
        : AbsBacnetDatalinkService(manager, "memory"), node_(std::move(node)) {}
    bool setup() override;

private:
    std::shared_ptr<bacnet::MemoryDatalink> node_;
};

// While it lives, the process's GlobalManager holds the manager, so that the library's plain-function
// callbacks (the time-set callback among them) reach it as in the program.
class RunningManagerScope {
public:
    explicit RunningManagerScope(BacnetManager& manager);
    ~RunningManagerScope();
    RunningManagerScope(const RunningManagerScope&) = delete;
    RunningManagerScope& operator=(const RunningManagerScope&) = delete;
};

// A BACnet manager over a real configuration store, register store and broker on a fresh root, with
// the library reset; ChirpStack is never called. The manager is made but not initialised.
class BacnetManagerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The manager on the in-memory link, with the given view mode and library calls, initialised.
    void initManager(std::optional<std::uint16_t> virtualNetwork, BacnetStackCalls calls);

    std::unique_ptr<qim::testing::TempRoot> root;
    std::unique_ptr<qim::testing::RecordingLoggerManager> logs;
    std::unique_ptr<qim::testing::MosquittoBroker> broker;
    std::unique_ptr<foundation::ConfManager> conf;
    std::unique_ptr<bridge::core::ChirpStackManager> chirp;
    std::unique_ptr<foundation::MqttManager> mqtt;
    std::unique_ptr<bridge::core::BridgeEventManager> events;
    std::unique_ptr<bridge::core::ChirpStackBridgeManager> chirpBridge;
    std::unique_ptr<bridge::core::BridgeCoreManager> core;
    std::unique_ptr<BacnetManager> manager;
    std::shared_ptr<bacnet::MemoryDatalink> client;
};

}  // namespace qim::bacnetgate::testing
