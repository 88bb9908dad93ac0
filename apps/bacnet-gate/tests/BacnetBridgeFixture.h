#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/bacnet-gate/BacnetManager.h"
#include "apps/bacnet-gate/BacnetObjService.h"
#include "bacnet/stack/Stack.h"
#include "bacnet/stack/datalink/MemoryDatalink.h"
#include "bridge/core/BridgeDownlinkWorker.h"
#include "bridge/model/BacnetRegModel.h"
#include "foundation/conf/ConfManager.h"
#include "testing/MosquittoBroker.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/bridge/BridgeStack.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

namespace qim::bacnetgate::testing {

inline constexpr const char* kToken = "bacnet-gate-objects-token-Zq7";
inline constexpr const char* kEnqueue = "/api.DeviceService/Enqueue";
inline constexpr const char* kOwnEui = "70b3d57ed0000001";
inline constexpr const char* kOwnEui2 = "70b3d57ed0000002";
inline constexpr const char* kThirdEui = "a84041000000a001";

// An own-brand profile whose registers give every object type: per type the objects are numbered from
// 0 in mapping order, the accumulator's two Analog Input halves after the plain Analog Inputs.
//   AI 0 temperature (unit 62), AI 1 minutesSinceLastRx, AI 2/3 counter_HighWord/_LowWord;
//   BI 0 open; ACC 0 counter, ACC 1 pulses (BOOL); AV 0 flag (BOOL), AV 1 mode;
//   AO 0 setpoint, AO 1 heater (BOOL); BO 0 relay; BV 0 enabled; CSV 0 label.
extern const char* const kOwnMapping;
// A third-party profile: AI 0 temperature, BI 0 alarm.
extern const char* const kThirdPartyMapping;

// The bridge of this process against the stand-in ChirpStack and a real broker, and bacnet-gate's
// BACnet manager over it on an in-memory link, in object or device mode, with the library reset.
class BacnetBridgeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A sensor made through the bridge core; the own-brand or third-party profile.
    void createSensor(const std::string& devEui, bool ownBrand, std::optional<int> index = std::nullopt);
    // Makes, initialises and starts the manager (with a downlink worker when asked); in device mode
    // waits until the known sensors' devices are made, unless told not to.
    void startManager(bool deviceMode, bool withWorker = false, bool waitForSensors = true);
    // The register's BACnet rows (a split register has two).
    std::vector<bridge::model::BacnetRegModel> bacnetRows(const std::string& devEui, const std::string& name);
    std::int64_t registerId(const std::string& devEui, const std::string& codecKey);
    std::optional<double> storedValue(const std::string& devEui, const std::string& codecKey) const;
    void execSql(const std::string& sql) const;
    // Whether a line "LEVEL message" was logged.
    bool logged(const std::string& plainLine) const;
    int loggedCount(const std::string& plainLine) const;
    BacnetObjService& objects() const { return *manager->objService(); }

    // The encoded value of a property as ReadProperty answers it, in hexadecimal; "error c/e" for an
    // error.
    std::string read(std::uint16_t device, bacnet::BACNET_OBJECT_TYPE type, std::uint32_t instance,
                     bacnet::BACNET_PROPERTY_ID property, std::uint32_t index = bacnet::BACNET_ARRAY_ALL);
    // A character-string property's text; empty when it is none.
    std::string readText(std::uint16_t device, bacnet::BACNET_OBJECT_TYPE type, std::uint32_t instance,
                         bacnet::BACNET_PROPERTY_ID property);
    std::vector<bacnet::ObjectId> objectList(std::uint16_t device);
    std::optional<std::vector<std::uint8_t>> readRaw(std::uint16_t device, bacnet::BACNET_OBJECT_TYPE type,
                                                     std::uint32_t instance,
                                                     bacnet::BACNET_PROPERTY_ID property, std::uint32_t index,
                                                     std::string& error);
    std::string objectName(std::uint16_t device, bacnet::BACNET_OBJECT_TYPE type, std::uint32_t instance);
    // A subscription (unconfirmed, 600 s) to the device's Analog Input from the client's MAC 2.
    void subscribe(std::uint16_t index, std::uint32_t instance, std::uint32_t process = 7);
    std::size_t subscriptions(std::uint16_t index);

    // The deadline of every ChirpStack call when set before SetUp; the bridge's own otherwise.
    std::optional<int> chirpStackTimeoutMs;
    // The deadline of the BACnet manager's own ChirpStack calls, on a connection of its own, when set
    // before startManager; the bridge's connection otherwise. The set-up and the sensors' creation keep
    // their long deadline, so that a loaded machine fails none of them.
    std::optional<int> gateChirpStackTimeoutMs;
    // Device mode's period of asking again for the texts ChirpStack did not give, when set before
    // startManager; the program's own otherwise.
    std::optional<unsigned> textsRetryMs;
    std::string tenantId;
    std::unique_ptr<qim::testing::TempRoot> root;
    std::unique_ptr<qim::testing::RecordingLoggerManager> logs;
    std::unique_ptr<qim::testing::MosquittoBroker> broker;
    std::unique_ptr<qim::testing::ChirpStackStandIn> standIn;
    std::unique_ptr<foundation::ConfManager> conf;
    std::unique_ptr<qim::testing::BridgeStack> stack;
    std::unique_ptr<bridge::core::ChirpStackManager> gateChirp;
    std::unique_ptr<bridge::core::ChirpStackBridgeManager> gateChirpBridge;
    std::unique_ptr<bridge::core::BridgeDownlinkWorker> worker;
    std::unique_ptr<BacnetManager> manager;
    std::shared_ptr<bacnet::MemoryDatalink> client;
    std::string ownProfile;
    std::string thirdProfile;
};

}  // namespace qim::bacnetgate::testing
