// Device mode over a bridge that the stand-in ChirpStack serves: one routed virtual device per sensor,
// its Device properties from ChirpStack, the follow-up of tag and profile changes, and the recycling of
// the slots of deleted sensors with their COV subscriptions.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/device.pb.h"
#include "apps/bacnet-gate/BacnetModeDeviceService.h"
#include "apps/bacnet-gate/BacnetVirtualDeviceObj.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "apps/bacnet-gate/tests/BacnetBridgeFixture.h"
#include "apps/bacnet-gate/tests/BacnetGateTestSupport.h"
#include "bacnet/stack/Stack.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "foundation/util/StringUtil.h"
#include "testing/WaitFor.h"

namespace qim::bacnetgate::testing {
namespace {

using qim::testing::waitFor;

class BacnetDeviceModeTest : public BacnetBridgeTest {
protected:
    BacnetModeDeviceService& mode() const {
        return dynamic_cast<BacnetModeDeviceService&>(*manager->viewModeService());
    }
    void setLocation(const std::string& devEui, const std::string& location) {
        auto device = standIn->device(devEui);
        ASSERT_TRUE(device.has_value());
        (*device->mutable_tags())["LOCATION"] = location;
        ASSERT_EQ(stack->chirpBridge->updateDevice(*device), bridge::core::BridgeStatus::Success)
            << logs->sink->all();
    }
    // A subscription to the device's Analog Input 0 from a client on the local network.
    void subscribe(std::uint16_t index, std::uint32_t instance) {
        DeviceIndexGuard guard(*manager, index);
        std::uint8_t apdu[64];
        bacnet::Writer w(apdu);
        bacnet::BACNET_SUBSCRIBE_COV_DATA data;
        data.subscriberProcessIdentifier = 7;
        data.monitoredObjectIdentifier = bacnet::ObjectId{bacnet::OBJECT_ANALOG_INPUT, instance};
        data.lifetime = 600;
        bacnet::encodeSubscribeCovRequest(w, 7, data);
        auto request = w.written();
        bacnet::BACNET_ADDRESS src;
        src.mac_len = 1;
        src.mac[0] = 2;
        bacnet::BACNET_CONFIRMED_SERVICE_DATA service;
        service.invoke_id = 7;
        service.max_resp = 1476;
        // The confirmed-request header takes the first four bytes.
        bacnet::handler_cov_subscribe(const_cast<std::uint8_t*>(request.data()) + 4,
                                      static_cast<std::uint16_t>(request.size() - 4), &src, &service);
    }
    std::size_t subscriptions(std::uint16_t index) {
        DeviceIndexGuard guard(*manager, index);
        return bacnet::handler_cov_subscriptions().size();
    }
};

TEST_F(BacnetDeviceModeTest, EverySensorIsAVirtualDeviceWithItsOwnObjects) {
    createSensor(kOwnEui, true);
    createSensor(kThirdEui, false);
    setLocation(kThirdEui, "Roof");
    startManager(true);
    using namespace bacnet;
    ASSERT_EQ(objects().getVirtualDeviceStackIndex(kOwnEui), 1) << logs->sink->all();
    ASSERT_EQ(objects().getVirtualDeviceStackIndex(kThirdEui), 2);
    struct Case {
        const char* name;
        std::uint16_t index;
        std::uint32_t instance;
        const char* objectName;
        const char* location;
        const char* model;
        const char* serial;
    };
    const Case cases[] = {
        {"own brand", 1, 10001, "QO-TX #1", "Unknown", "QO-Test", kOwnEui},
        {"third party", 2, 20001, "TP-TX #501", "Roof", "Other-Test", kThirdEui},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readText(c.index, OBJECT_DEVICE, c.instance, PROP_OBJECT_NAME), c.objectName);
        EXPECT_EQ(readText(c.index, OBJECT_DEVICE, c.instance, PROP_LOCATION), c.location);
        EXPECT_EQ(readText(c.index, OBJECT_DEVICE, c.instance, PROP_MODEL_NAME), c.model);
        EXPECT_EQ(readText(c.index, OBJECT_DEVICE, c.instance, PROP_SERIAL_NUMBER), c.serial);
        EXPECT_EQ(readText(c.index, OBJECT_DEVICE, c.instance, PROP_VENDOR_NAME),
                  AbsBacnetViewModeService::kVendorName);
        // Objects numbered within the device.
        EXPECT_EQ(objectName(c.index, OBJECT_ANALOG_INPUT, 0),
                  std::string("Temperature #") + (c.index == 1 ? "1" : "501"));
    }
    EXPECT_TRUE(logged("WARN Tag 'LOCATION' not found in map: ")) << logs->sink->all();
    // Instance 10001 on virtual network 2: the routed address 00 00 27 11.
    {
        DeviceIndexGuard guard(*manager, 0);
        const DEVICE_OBJECT_DATA* record = Get_Routed_Device_Object(1);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->address.net, 2);
        ASSERT_EQ(record->address.len, 4);
        EXPECT_EQ(std::vector<std::uint8_t>(record->address.adr, record->address.adr + 4),
                  (std::vector<std::uint8_t>{0x00, 0x00, 0x27, 0x11}));
    }
    // The gateway holds no register object.
    EXPECT_EQ(objectName(0, OBJECT_ANALOG_INPUT, 1000), "<none>");
    EXPECT_TRUE(logged("DEBUG Got virtual device stack index 1 for virtual device object instance 10001"));
}

TEST_F(BacnetDeviceModeTest, TagAndProfileChangesShowAtOnce) {
    createSensor(kOwnEui, true);
    startManager(true);
    ASSERT_TRUE(waitFor([&] {
        return broker->subscribeCount("bacnet-objects-test", "bridge/sensors/updated") > 0 &&
               broker->subscribeCount("bacnet-objects-test", "bridge/profile/updated") > 0;
    }));
    // A 70-byte location of two-byte characters keeps whole characters and ends with "...".
    std::string location;
    for (int i = 0; i < 35; ++i) location += "\xc3\xa9";
    setLocation(kOwnEui, location);
    ASSERT_TRUE(stack->events->publishSensorsUpdatedEvent({kOwnEui}));
    ASSERT_TRUE(waitFor([&] {
        return readText(1, bacnet::OBJECT_DEVICE, 10001, bacnet::PROP_LOCATION) != "Unknown";
    })) << logs->sink->all();
    const std::string shown = readText(1, bacnet::OBJECT_DEVICE, 10001, bacnet::PROP_LOCATION);
    EXPECT_TRUE(foundation::StringUtil::IsValidUtf8(shown));
    EXPECT_EQ(shown, location.substr(0, 60) + "...");

    auto profile = standIn->deviceProfile(ownProfile);
    ASSERT_TRUE(profile.has_value());
    profile->set_name("QO-Renamed");
    ASSERT_EQ(stack->chirpBridge->updateDeviceProfile(*profile), bridge::core::BridgeStatus::Success);
    ASSERT_TRUE(waitFor([&] {
        return readText(1, bacnet::OBJECT_DEVICE, 10001, bacnet::PROP_MODEL_NAME) == "QO-Renamed";
    })) << logs->sink->all();

    EXPECT_TRUE(mode().onProfileUpdated(thirdProfile));
    EXPECT_TRUE(logged("INFO No devices linked to profile ID " + thirdProfile));
}

TEST_F(BacnetDeviceModeTest, DeletedSensorFreesItsSlotAndItsSubscriptions) {
    createSensor(kOwnEui, true);
    startManager(true);
    subscribe(1, 0);
    ASSERT_EQ(subscriptions(1), 1U) << logs->sink->all();
    EXPECT_TRUE(objects().deleteSensorItems(kOwnEui));
    EXPECT_EQ(subscriptions(1), 0U);
    using namespace bacnet;
    {
        DeviceIndexGuard guard(*manager, 0);
        const DEVICE_OBJECT_DATA* record = Get_Routed_Device_Object(1);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->object_instance, BacnetVirtualDeviceObj::kNoInstance);
        EXPECT_STREQ(record->object_name, "*** freed ***");
        EXPECT_STREQ(record->description, "");
        EXPECT_EQ(record->vendor_name, nullptr);
        EXPECT_EQ(record->address.net, 0);
        EXPECT_EQ(record->address.len, 0);
    }
    EXPECT_EQ(BacnetVirtualDeviceObj::FreedIndexes(), (std::vector<std::uint16_t>{1}));
    // The next sensor takes the slot back when it is announced.
    createSensor(kOwnEui2, true);
    ASSERT_TRUE(waitFor([&] { return objects().getVirtualDeviceStackIndex(kOwnEui2) == 1; }))
        << logs->sink->all();
    EXPECT_TRUE(logged(
        "DEBUG Recycling freed virtual device stack index 1 for virtual device object instance 10002"));
    EXPECT_EQ(subscriptions(1), 0U);
    EXPECT_EQ(readText(1, OBJECT_DEVICE, 10002, PROP_OBJECT_NAME), "QO-TX #2");
}

TEST_F(BacnetDeviceModeTest, FreedSlotsAreTakenNewestFirst) {
    startManager(true);
    std::vector<std::unique_ptr<BacnetVirtualDeviceObj>> devices;
    for (std::uint32_t i = 1; i <= 5; ++i) {
        devices.push_back(BacnetVirtualDeviceObj::Create("70b3d57ed000000" + std::to_string(i), 2, 10000 + i,
                                                         "QO-TX #" + std::to_string(i), "Hall", "QO-Test", 0,
                                                         "Maker", *manager, objects().logger()));
        ASSERT_NE(devices.back(), nullptr) << logs->sink->all();
        EXPECT_EQ(devices.back()->stackIndex(), i);
    }
    devices[2].reset();
    devices[4].reset();
    EXPECT_EQ(BacnetVirtualDeviceObj::FreedIndexes(), (std::vector<std::uint16_t>{3, 5}));
    auto first = BacnetVirtualDeviceObj::Create("70b3d57ed0000011", 2, 10011, "QO-TX #11", "Hall", "QO-Test",
                                                0, "Maker", *manager, objects().logger());
    auto second = BacnetVirtualDeviceObj::Create("70b3d57ed0000012", 2, 10012, "QO-TX #12", "Hall", "QO-Test",
                                                 0, "Maker", *manager, objects().logger());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->stackIndex(), 5);
    EXPECT_EQ(second->stackIndex(), 3);
    // A name of 32 bytes is cut to 28 and "...".
    EXPECT_TRUE(BacnetVirtualDeviceObj::rename(5, std::string(32, 'n'), *manager, objects().logger()));
    EXPECT_EQ(readText(5, bacnet::OBJECT_DEVICE, 10011, bacnet::PROP_OBJECT_NAME),
              std::string(28, 'n') + "...");
}

TEST_F(BacnetDeviceModeTest, ASecondVirtualDeviceForOneSensorIsRefused) {
    createSensor(kOwnEui, true);
    startManager(true);
    EXPECT_EQ(objects().createVirtualDevice(kOwnEui, 2, 10050, "QO-TX #50", "Hall", "QO-Test", 0, "Maker"),
              std::nullopt);
    EXPECT_TRUE(logged("ERROR Virtual device for device EUI " + std::string(kOwnEui) +
                       " already exists, can't create another one"));
    EXPECT_EQ(objects().getVirtualDeviceStackIndex(kOwnEui), 1);
    EXPECT_EQ(readText(1, bacnet::OBJECT_DEVICE, 10001, bacnet::PROP_OBJECT_NAME), "QO-TX #1");
}

TEST_F(BacnetDeviceModeTest, AGlobalTimeSynchronizationSetsTheClockOnce) {
    createSensor(kOwnEui, true);
    createSensor(kThirdEui, false);
    // A clock script that records each call.
    const auto record = root->path() / "clock.log";
    const auto script = root->path() / "usr/bin/time-set-save.sh";
    std::filesystem::create_directories(script.parent_path());
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" << record.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    startManager(true);
    const RunningManagerScope running(*manager);
    ASSERT_TRUE(waitFor([&] { return objects().getVirtualDeviceStackIndex(kThirdEui).has_value(); }));
    auto calls = [&] {
        std::ifstream in(record);
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    };
    // A global broadcast (DNET 65535) reaches the gateway and both virtual devices.
    bacnet::BacnetAddress node{};
    node.mac_len = 1;
    node.mac[0] = 1;
    const std::vector<std::uint8_t> timeSync = {0x01, 0x20, 0xff, 0xff, 0x00, 0xff, 0x10, 0x06, 0xa4,
                                                0x7c, 0x05, 0x11, 0x05, 0xb4, 0x09, 0x1e, 0x00, 0x00};
    client->sendPdu(node, timeSync);
    ASSERT_TRUE(waitFor([&] { return calls() >= 1; })) << logs->sink->all();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(calls(), 1);
    EXPECT_EQ(loggedCount("INFO Setting system time to local time string: 2024-05-17 09:30:00"), 1);
    // One request, not one per device folded on the way to the script.
    EXPECT_EQ(
        loggedCount(
            "DEBUG Dropping the clock setting to 2024-05-17 09:30:00, superseded by 2024-05-17 09:30:00"),
        0);
}

}  // namespace
}  // namespace qim::bacnetgate::testing
