// Device mode over a bridge that the stand-in ChirpStack serves: one routed virtual device per sensor,
// its Device properties from ChirpStack, the follow-up of tag and profile changes, and the recycling of
// the slots of deleted sensors with their COV subscriptions.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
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
#include "bacnet/stack/datalink/MemoryDatalink.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "foundation/logger/ConsoleWriter.h"
#include "foundation/logger/LogLevel.h"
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
    // Sensors of one own-brand profile "QO-One" (an Analog Input and an Analog Output each), the first
    // numbered `first`; their DevEUIs in order.
    std::vector<std::string> addSensors(std::size_t count, std::size_t first = 0) {
        if (profile_.empty()) {
            profile_ = standIn->addDeviceProfile(qim::testing::SensorProfile(tenantId, "QO-One", R"({
  "uplink": {"fields": [
    {"name": "temperature", "description": "Temperature", "data_type": "NUMBER", "numeric_type": "INT16",
     "access_mode": "R", "protocol_specific": {"bacnet": {"object_type": "analogInput"}}}]},
  "lns_metadata": {"fields": []},
  "config": {"fields": [
    {"name": "setpoint", "description": "Set point", "data_type": "NUMBER", "numeric_type": "INT16",
     "access_mode": "R/W", "default_value": 20, "protocol_specific": {"bacnet": {"object_type": "analogOutput"}}}]}})",
                                                                             true, "FALSE"));
        }
        std::vector<std::string> devEuis;
        for (std::size_t n = first; n < first + count; ++n) {
            char devEui[32];
            std::snprintf(devEui, sizeof devEui, "70b3d57ed001%04zx", n);
            devEuis.emplace_back(devEui);
            EXPECT_EQ(stack->createSensor(*standIn, devEuis.back(), profile_, std::nullopt),
                      bridge::core::BridgeStatus::Success)
                << logs->sink->all();
        }
        return devEuis;
    }
    // The device instances of the I-Ams the client hears until `count` are in or the time is up.
    std::set<std::uint32_t> hearIAms(std::size_t count, std::chrono::seconds limit) {
        using namespace bacnet;
        std::set<std::uint32_t> heard;
        const auto end = std::chrono::steady_clock::now() + limit;
        MemoryDatalink::Frame frame;
        while (heard.size() < count && std::chrono::steady_clock::now() < end) {
            if (!client->takeFrame(frame, std::chrono::milliseconds(200))) continue;
            BACNET_NPDU_DATA npdu;
            BacnetAddress src;
            const int h = bacnet_npdu_decode(frame.npdu.data(), static_cast<std::uint16_t>(frame.npdu.size()),
                                             nullptr, &src, &npdu);
            if (h < 0 || npdu.network_layer_message || frame.npdu.size() < static_cast<std::size_t>(h) + 2) {
                continue;
            }
            const std::span<const std::uint8_t> apdu(frame.npdu.data() + h, frame.npdu.size() - h);
            if (apdu[0] != 0x10 || apdu[1] != SERVICE_UNCONFIRMED_I_AM) continue;
            Reader r(apdu.subspan(2));
            const auto id = decodeAppValue(r);
            if (id && std::holds_alternative<ObjectId>(*id)) heard.insert(std::get<ObjectId>(*id).instance);
        }
        return heard;
    }
    // How many devices of the routed table, the gateway included, answer as each instance.
    std::map<std::uint32_t, int> instancesInUse() {
        using namespace bacnet;
        std::map<std::uint32_t, int> used;
        DeviceIndexGuard guard(*manager, 0);
        for (std::uint16_t i = 0; i < Routed_Device_Count(); ++i) {
            const DEVICE_OBJECT_DATA* record = Get_Routed_Device_Object(i);
            if (record != nullptr && !Routed_Device_Is_Freed(i)) ++used[record->object_instance];
        }
        return used;
    }

    std::string profile_;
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

// ChirpStack hung at start: each call waits out a deadline of one second.
// Only the program's own look-ups have a short deadline: they are the calls that hang. Once ChirpStack
// is back, one that a loaded machine makes miss it is asked again with the sensor's next update.
class BacnetDeviceModeHungChirpStackTest : public BacnetDeviceModeTest {
protected:
    BacnetDeviceModeHungChirpStackTest() { gateChirpStackTimeoutMs = 2000; }
};

TEST_F(BacnetDeviceModeHungChirpStackTest, StartEndsWithinADeadlineAndEveryDeviceAnswers) {
    constexpr std::size_t kSensors = 500;
    const std::vector<std::string> devEuis = addSensors(kSensors);
    ASSERT_FALSE(HasFailure());
    standIn->injectDelay("/api.DeviceService/Get", std::chrono::seconds(60));
    standIn->injectDelay("/api.DeviceProfileService/Get", std::chrono::seconds(60));
    standIn->clearJournal();
    startManager(true);
    // Two calls per sensor, each waiting out its deadline, took over 16 minutes: now only the first
    // sensor's look-ups wait.
    EXPECT_LE(
        standIn->callCount("/api.DeviceService/Get") + standIn->callCount("/api.DeviceProfileService/Get"),
        2U);
    EXPECT_EQ(mode().sensorsAwaitingTexts(), kSensors);
    EXPECT_TRUE(
        logged("WARN ChirpStack does not answer: 500 virtual devices show \"Unknown\" texts until it does, "
               "asked for again every 30 s (ChirpStack did not answer within the call's deadline)"))
        << logs->sink->all();

    // Every device answers a global Who-Is, once the start's own I-Ams are heard.
    while (!hearIAms(kSensors + 1, std::chrono::seconds(2)).empty()) {
    }
    const std::vector<std::uint8_t> whoIs = {0x01, 0x20, 0xff, 0xff, 0x00, 0xff, 0x10, 0x08};
    ASSERT_GT(client->sendPdu(client->broadcastAddress(), whoIs), 0);
    const auto heard = hearIAms(kSensors + 1, std::chrono::seconds(60));
    EXPECT_EQ(heard.size(), kSensors + 1);
    EXPECT_EQ(heard.count(10000), 1U);
    EXPECT_EQ(heard.count(10000 + kSensors), 1U);
    const auto index = objects().getVirtualDeviceStackIndex(devEuis.front());
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(readText(*index, bacnet::OBJECT_DEVICE, 10001, bacnet::PROP_MODEL_NAME), "Unknown");
    EXPECT_EQ(readText(*index, bacnet::OBJECT_DEVICE, 10001, bacnet::PROP_LOCATION), "Unknown");

    // ChirpStack back: the sensor's update sets its texts.
    standIn->clearInjections();
    ASSERT_TRUE(
        waitFor([&] { return broker->subscribeCount("bacnet-objects-test", "bridge/sensors/updated") > 0; }));
    setLocation(devEuis.front(), "Cellar");
    const auto textsSet = [&] {
        return readText(*index, bacnet::OBJECT_DEVICE, 10001, bacnet::PROP_MODEL_NAME) == "QO-One" &&
               readText(*index, bacnet::OBJECT_DEVICE, 10001, bacnet::PROP_LOCATION) == "Cellar";
    };
    const auto deadline = std::chrono::steady_clock::now() + qim::testing::kPatience;
    do {
        ASSERT_TRUE(stack->events->publishSensorsUpdatedEvent({devEuis.front()}));
    } while (!waitFor(textsSet, std::chrono::seconds(10)) && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(textsSet()) << logs->sink->all();
    EXPECT_EQ(mode().sensorsAwaitingTexts(), kSensors - 1);
}

// More sensors than the routed device table holds (the store takes 500 of each brand): every sensor
// with a slot gets its whole device, the one left out is named in one ERROR line, which is all the start
// says about it; a sensor created while the table is full is named alike.
TEST_F(BacnetDeviceModeTest, SensorsBeyondTheRoutedTableAreNamedInOneLine) {
    constexpr std::size_t kSensors = bacnet::MAX_NUM_DEVICES - 1;
    const std::vector<std::string> devEuis = addSensors(kSensors);
    createSensor(kThirdEui, false);
    ASSERT_FALSE(HasFailure());
    startManager(true);
    // The start's I-Ams: the gateway's and one per device made.
    const auto heard = hearIAms(kSensors + 1, std::chrono::seconds(60));
    EXPECT_EQ(heard.size(), kSensors + 1);
    EXPECT_EQ(heard.count(10000), 1U);
    EXPECT_EQ(heard.count(10000 + kSensors), 1U);
    // The maker's sensors go first: the third-party one is left out.
    EXPECT_EQ(objects().getVirtualDeviceStackIndex(devEuis.back()), kSensors);
    EXPECT_EQ(objects().getVirtualDeviceStackIndex(kThirdEui), std::nullopt);
    EXPECT_EQ(heard.count(20001), 0U);
    const std::string line =
        std::string("ERROR 1 sensor has no virtual device: the routed device table holds ") +
        std::to_string(kSensors) + " and is full (" + kThirdEui + ")";
    // From the start of the sensors' load on (the memory datalink of the fixture has no Network Port,
    // which the gateway's set-up before says): that line alone, and no failure of the view mode.
    const auto all = logs->sink->plainLines();
    const auto load = std::find(all.begin(), all.end(), "INFO Loading already-known sensors");
    ASSERT_NE(load, all.end());
    std::vector<std::string> errors;
    std::copy_if(load, all.end(), std::back_inserter(errors),
                 [](const std::string& l) { return l.rfind("ERROR", 0) == 0; });
    EXPECT_EQ(errors, std::vector<std::string>{line}) << logs->sink->all();

    logs->sink->clear();
    const std::string later = "a84041000000a002";
    ASSERT_TRUE(
        waitFor([&] { return broker->subscribeCount("bacnet-objects-test", "bridge/sensors/created") > 0; }));
    createSensor(later, false);
    const std::string laterLine =
        std::string("ERROR 1 sensor has no virtual device: the routed device table holds ") +
        std::to_string(kSensors) + " and is full (" + later + ")";
    EXPECT_TRUE(waitFor([&] { return logged(laterLine); })) << logs->sink->all();
    // The program's own ERROR lines (the bridge's say what the test profile lacks).
    const auto lines = logs->sink->lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("[ERROR] [bridge/bacnet", 0) == 0; }),
              1)
        << logs->sink->all();
    EXPECT_EQ(objects().getVirtualDeviceStackIndex(later), std::nullopt);
}

// The bridge's own ChirpStack deadline (15 s): a start or a stop that waits one out is seen.
class BacnetDeviceModeStartTest : public BacnetDeviceModeTest {
protected:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* kGetDevice = "/api.DeviceService/Get";
    static constexpr const char* kGetProfile = "/api.DeviceProfileService/Get";

    // Whether the gateway answers a ReadProperty of its Object_Name (a Complex-ACK of invoke id 9)
    // within the limit; the other frames are passed over.
    bool readAnswered(std::chrono::seconds limit) {
        const std::vector<std::uint8_t> read = {0x01, 0x04, 0x02, 0x75, 0x09, 0x0c, 0x0c,
                                                0x02, 0x3f, 0xff, 0xff, 0x19, 0x4d};
        client->sendPdu(gateway(), read);
        const auto until = Clock::now() + limit;
        bacnet::MemoryDatalink::Frame frame;
        while (Clock::now() < until) {
            if (client->takeFrame(frame, std::chrono::milliseconds(100)) && frame.npdu.size() > 5 &&
                frame.npdu[2] == 0x30 && frame.npdu[3] == 9 && frame.npdu[4] == 12) {
                return true;
            }
        }
        return false;
    }
    // Whether the gateway answers a Who-Is for its own instance within the limit.
    bool whoIsAnswered(std::chrono::seconds limit) {
        // Who-Is 10000..10000, no routing.
        const std::vector<std::uint8_t> whoIs = {0x01, 0x00, 0x10, 0x08, 0x0a, 0x27, 0x10, 0x1a, 0x27, 0x10};
        client->sendPdu(client->broadcastAddress(), whoIs);
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            if (hearIAms(1, std::chrono::seconds(1)).count(10000) != 0) {
                return true;
            }
        }
        return false;
    }
    static bacnet::BacnetAddress gateway() {
        bacnet::BacnetAddress node{};
        node.mac_len = 1;
        node.mac[0] = 1;
        return node;
    }
    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

    // Once a call of the method hangs: the stop, then the manager's end, each far below the deadline.
    void stopWhileHung(const char* method, const char* what) {
        ASSERT_TRUE(waitFor([&] {
            const auto calls = standIn->calls(method);
            return !calls.empty() && !calls.back().completed;
        })) << logs->sink->all();
        logs->sink->clear();
        const auto before = Clock::now();
        manager->stop();
        const auto stopped = Clock::now() - before;
        stack->stopMqtt();
        manager.reset();
        const auto gone = Clock::now() - before;
        // A stop that waited out the deadline (ten minutes here) would take far longer than this.
        EXPECT_LT(gone, qim::testing::kPatience);
        EXPECT_EQ(logs->sink->countLevel(foundation::LogLevel::ERROR), 0) << logs->sink->all();
        EXPECT_NE(logs->sink->all().find("cancelled by the stop"), std::string::npos) << logs->sink->all();
        std::printf("device-mode stop %s: %.2f s, with the manager's end %.2f s\n", what, seconds(stopped),
                    seconds(gone));
    }
};

// Profile look-ups hang: the gateway answers at once while the sensors' devices are made, and the start
// is whole after one deadline, the only ChirpStack call of the start that waited.
TEST_F(BacnetDeviceModeStartTest, AStartAnswersAtOnceAndIsWholeAfterOneDeadline) {
    constexpr std::size_t kSensors = 500;
    const auto devEuis = addSensors(kSensors);
    ASSERT_FALSE(HasFailure());
    standIn->injectDelay(kGetProfile, std::chrono::seconds(600));
    standIn->clearJournal();
    // Whether no profile look-up has ended yet, by its deadline or otherwise.
    const auto noProfileAnswered = [&] {
        const auto calls = standIn->calls(kGetProfile);
        return std::none_of(calls.begin(), calls.end(), [](const auto& c) { return c.completed; });
    };
    const auto t0 = Clock::now();
    startManager(true, false, false);
    // Both answered before the hanging look-up's deadline: the gateway never waits for it.
    EXPECT_TRUE(readAnswered(qim::testing::kPatience)) << logs->sink->all();
    EXPECT_TRUE(noProfileAnswered());
    const auto read = Clock::now() - t0;
    EXPECT_TRUE(whoIsAnswered(qim::testing::kPatience)) << logs->sink->all();
    EXPECT_TRUE(noProfileAnswered());
    const auto whoIs = Clock::now() - t0;
    ASSERT_TRUE(waitFor([&] { return mode().sensorsLoaded(); }, std::chrono::seconds(120)))
        << logs->sink->all();
    const auto whole = Clock::now() - t0;
    // One look-up of each kind waited out the deadline; the other sensors never called.
    EXPECT_EQ(standIn->callCount(kGetProfile), 1U);
    EXPECT_EQ(standIn->callCount(kGetDevice), 1U);
    EXPECT_EQ(mode().sensorsAwaitingTexts(), kSensors);
    EXPECT_TRUE(
        logged("WARN ChirpStack does not answer: 500 virtual devices show \"Unknown\" texts until it does, "
               "asked for again every 30 s (ChirpStack did not answer within the call's deadline)"))
        << logs->sink->all();
    EXPECT_EQ(objects().getVirtualDeviceStackIndex(devEuis.back()), kSensors);
    std::printf(
        "device-mode start, %zu sensors, profile look-ups hung: ReadProperty answered after %.2f s, "
        "Who-Is after %.2f s, whole after %.2f s (deadline 15 s)\n",
        kSensors, seconds(read), seconds(whoIs), seconds(whole));
}

// ChirpStack unreachable at the start of 100 sensors, then back: one WARN names the outage and the
// sensors waiting, and nothing else is said while the retries go on (no line per sensor, per retry, nor
// the API wrapper's); one INFO when ChirpStack answers again, after which every device has its texts.
// The sensors' missing LOCATION tag is one WARN, its count left to the tally.
TEST_F(BacnetDeviceModeStartTest, ChirpStackAwayIsToldOnceAndItsReturnOnce) {
    textsRetryMs = 300;
    constexpr std::size_t kSensors = 100;
    const auto devEuis = addSensors(kSensors);
    ASSERT_FALSE(HasFailure());
    standIn->injectStatus(kGetDevice, grpc::StatusCode::UNAVAILABLE, "down");
    standIn->injectStatus(kGetProfile, grpc::StatusCode::UNAVAILABLE, "down");
    startManager(true);
    ASSERT_EQ(mode().sensorsAwaitingTexts(), kSensors) << logs->sink->all();
    // A few retries during the outage.
    const std::size_t before = standIn->callCount(kGetDevice);
    ASSERT_TRUE(waitFor([&] { return standIn->callCount(kGetDevice) >= before + 3; })) << logs->sink->all();
    // The lines at WARN and above from the index given on.
    const auto warnings = [](const std::vector<std::string>& all, std::size_t from) {
        std::vector<std::string> out;
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].rfind("WARN", 0) == 0 || all[i].rfind("ERROR", 0) == 0) out.push_back(all[i]);
        }
        return out;
    };
    auto all = logs->sink->plainLines();
    const auto load = std::find(all.begin(), all.end(), "INFO Loading already-known sensors");
    ASSERT_NE(load, all.end());
    EXPECT_EQ(
        warnings(all, static_cast<std::size_t>(load - all.begin())),
        std::vector<std::string>{"WARN ChirpStack does not answer: 100 virtual devices show \"Unknown\" "
                                 "texts until it does, asked for again every 0.3 s (ChirpStack is "
                                 "unreachable (down))"})
        << logs->sink->all();

    const std::size_t outage = all.size();
    standIn->clearInjections();
    ASSERT_TRUE(waitFor([&] { return mode().sensorsAwaitingTexts() == 0; })) << logs->sink->all();
    all = logs->sink->plainLines();
    EXPECT_EQ(std::count(all.begin() + static_cast<std::ptrdiff_t>(outage), all.end(),
                         "INFO ChirpStack answers again: the texts of the 100 virtual devices that wait for "
                         "them are set now"),
              1)
        << logs->sink->all();
    const auto told = warnings(all, outage);
    ASSERT_EQ(told.size(), 1U) << logs->sink->all();
    EXPECT_EQ(told[0].rfind("WARN Tag 'LOCATION' not found in map", 0), 0U) << told[0];
    const auto index = objects().getVirtualDeviceStackIndex(devEuis.back());
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(readText(*index, bacnet::OBJECT_DEVICE, 10000 + kSensors, bacnet::PROP_MODEL_NAME), "QO-One");
}

// The stops, with a ChirpStack deadline far beyond the test's patience.
class BacnetDeviceModeStopTest : public BacnetDeviceModeStartTest {
protected:
    BacnetDeviceModeStopTest() { chirpStackTimeoutMs = 10 * 60 * 1000; }
};

// A stop while a ChirpStack call of the start hangs cancels it: the stop does not wait out its
// deadline, and the cancelled call is no failure.
TEST_F(BacnetDeviceModeStopTest, AStopDuringTheStartCancelsItsHungCall) {
    ASSERT_FALSE(addSensors(3).empty());
    standIn->injectDelay(kGetProfile, std::chrono::seconds(600));
    startManager(true, false, false);
    stopWhileHung(kGetProfile, "during the start");
}

// The same for a call of the retry of the texts that ChirpStack did not give at start.
TEST_F(BacnetDeviceModeStopTest, AStopDuringTheRetryOfTextsCancelsItsHungCall) {
    textsRetryMs = 300;
    const auto devEuis = addSensors(3);
    // Unreachable at start, hung once the retry asks.
    standIn->injectStatus(kGetDevice, grpc::StatusCode::UNAVAILABLE, "down");
    startManager(true);
    ASSERT_EQ(mode().sensorsAwaitingTexts(), devEuis.size()) << logs->sink->all();
    standIn->clearInjections();
    standIn->injectDelay(kGetDevice, std::chrono::seconds(600));
    stopWhileHung(kGetDevice, "during the retry of texts");
}

// A sensor deleted while ChirpStack is asked for it at start (the gateway has handled the deletion
// before the answer comes) has no device once the start is whole, and the sensor created next, which
// takes its place in the brand, is the only device answering as its instance.
TEST_F(BacnetDeviceModeStartTest, ASensorDeletedDuringItsLookUpLeavesNoDevice) {
    const auto devEuis = addSensors(4);
    ASSERT_FALSE(HasFailure());
    const std::string deleted = devEuis[2];
    standIn->clearJournal();
    standIn->injectDelay(kGetDevice, std::chrono::milliseconds(500));
    standIn->onServed(kGetDevice, [&](const qim::testing::StandInCall& call) {
        const auto* request = call.requestAs<api::GetDeviceRequest>();
        if (request == nullptr || request->dev_eui() != deleted) return;
        EXPECT_EQ(stack->core->getBridgeManager().deleteDevice(deleted), bridge::core::BridgeStatus::Success);
        EXPECT_TRUE(
            waitFor([&] { return logged("INFO Deleting " + deleted + " sensor items from BACNet stack"); }));
    });
    startManager(true, false, false);
    ASSERT_TRUE(waitFor([&] { return mode().sensorsLoaded(); }, std::chrono::seconds(60)))
        << logs->sink->all();
    standIn->clearInjections();
    EXPECT_EQ(standIn->callCount(kGetDevice), devEuis.size());
    EXPECT_FALSE(objects().getVirtualDevice(deleted).has_value()) << logs->sink->all();
    EXPECT_TRUE(logged("INFO Sensor " + deleted + " deleted while its device was being made"))
        << logs->sink->all();
    EXPECT_EQ(instancesInUse(),
              (std::map<std::uint32_t, int>{{10000, 1}, {10001, 1}, {10002, 1}, {10004, 1}}))
        << logs->sink->all();

    const auto next = addSensors(1, devEuis.size());
    ASSERT_EQ(next.size(), 1U);
    ASSERT_TRUE(waitFor([&] { return objects().getVirtualDevice(next[0]).has_value(); }))
        << logs->sink->all();
    EXPECT_EQ(instancesInUse(),
              (std::map<std::uint32_t, int>{{10000, 1}, {10001, 1}, {10002, 1}, {10003, 1}, {10004, 1}}))
        << logs->sink->all();
}

// A burst of notifications held by its pace (the clock stands still here): an update that comes
// meanwhile is in the objects at once, its change is notified before the burst goes on, also on a
// device the burst had passed, and a stop during the burst ends it: nothing is sent afterwards, while
// updates still reach the objects.
TEST_F(BacnetDeviceModeTest, AChangeDuringABurstGoesFirstAndAStopEndsTheBurst) {
    const auto devEuis = addSensors(3);
    startManager(true);
    using namespace bacnet;
    constexpr std::uint32_t kPerDevice = MAX_COV_SUBSCRIPTIONS;
    for (std::uint16_t index = 1; index <= 3; ++index) {
        for (std::uint32_t pid = 1; pid <= kPerDevice; ++pid) subscribe(index, 0, pid);
    }
    std::vector<HeardNotification> heard;
    auto hear = [&](std::size_t count) {
        waitFor([&] {
            for (const auto& h : TakeCovNotifications(*client)) heard.push_back(h);
            return heard.size() >= count;
        });
        return heard.size();
    };
    ASSERT_EQ(hear(3 * kPerDevice), 3 * kPerDevice) << "first notifications";
    // From here the pace's clock moves only when the test says so.
    const auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
    const auto origin = std::chrono::steady_clock::now() + std::chrono::hours(1);
    {
        DeviceIndexGuard guard(*manager, 0);
        handler_cov_pace_clock_set(
            [ticks, origin] { return origin + std::chrono::microseconds(ticks->load()); });
    }
    // The time of n more notifications, a part at a time (the pace lets a burst's worth at most go at
    // once), each part waited for.
    auto pass = [&](std::size_t n) {
        for (std::size_t target = heard.size(); n > 0;) {
            const std::size_t part = std::min<std::size_t>(n, COV_NOTIFICATION_BURST / 2);
            {
                // Between the loop's passes, whose rounds take what the time allows before its steps.
                DeviceIndexGuard guard(*manager, 0);
                ticks->fetch_add(static_cast<std::int64_t>(part * 1000000 / COV_NOTIFICATIONS_PER_SECOND));
            }
            target += part;
            n -= part;
            if (hear(target) < target) return false;
        }
        return true;
    };
    auto update = [&](const std::vector<std::string>& sensors, int value) {
        std::vector<std::int64_t> ids;
        for (const auto& devEui : sensors) {
            ids.push_back(registerId(devEui, "temperature"));
            execSql("UPDATE regs SET value = " + std::to_string(value) +
                    " WHERE id = " + std::to_string(ids.back()));
        }
        ASSERT_TRUE(stack->events->publishRegistersUpdate(ids));
    };
    auto shows = [&](std::uint16_t index, int value) {
        return waitFor([&] {
            DeviceIndexGuard guard(*manager, index);
            return Analog_Input_Present_Value(0) == static_cast<float>(value);
        });
    };
    // Every sensor changes: a burst, held after its first part.
    heard.clear();
    update(devEuis, 40);
    ASSERT_TRUE(shows(3, 40)) << logs->sink->all();
    ASSERT_EQ(hear(COV_NOTIFICATION_BURST), COV_NOTIFICATION_BURST);
    // The whole of the first device the burst reaches, and half of the next.
    ASSERT_TRUE(pass(kPerDevice + kPerDevice / 2 - COV_NOTIFICATION_BURST));
    const std::size_t beforeFresh = heard.size();
    const std::uint32_t passed = heard.front().device;
    ASSERT_TRUE(std::all_of(heard.begin(), heard.begin() + kPerDevice,
                            [passed](const HeardNotification& h) { return h.device == passed; }));
    const auto passedIndex = static_cast<std::uint16_t>(passed - 10000);
    // That sensor changes again while the pace holds the burst: its object shows the value at once.
    update({devEuis[passedIndex - 1]}, 41);
    EXPECT_TRUE(shows(passedIndex, 41)) << logs->sink->all();
    // And its notifications go next, before the rest of the burst.
    ASSERT_TRUE(pass(kPerDevice));
    for (std::size_t k = beforeFresh; k < beforeFresh + kPerDevice; ++k) {
        ASSERT_EQ(heard[k].device, passed) << k;
        EXPECT_EQ(heard[k].value, 41.0f) << k;
    }
    // A part of a refresh that read the store after a sensor's change was stored brings the value
    // first, as a part of the burst. The sensor's own update then finds the value in its object, and
    // still puts its notifications before the burst's rest.
    const std::uint32_t at = heard[beforeFresh - 1].device;
    std::uint16_t lateIndex = 0;
    for (std::uint16_t index = 1; index <= 3; ++index) {
        if (10000u + index != passed && 10000u + index != at) lateIndex = index;
    }
    ASSERT_NE(lateIndex, 0);
    const auto lateId = registerId(devEuis[lateIndex - 1], "temperature");
    execSql("UPDATE regs SET value = 43 WHERE id = " + std::to_string(lateId));
    {
        auto part = objects().readRefresh({lateId});
        ASSERT_TRUE(part.has_value());
        part->refreshPart = true;
        objects().applyRefresh(*part);
    }
    ASSERT_TRUE(shows(lateIndex, 43));
    // The update names another sensor too, whose new value shows that the update was handled.
    const auto passedId = registerId(devEuis[passedIndex - 1], "temperature");
    execSql("UPDATE regs SET value = 44 WHERE id = " + std::to_string(passedId));
    const std::size_t beforeLate = heard.size();
    ASSERT_TRUE(stack->events->publishRegistersUpdate({lateId, passedId}));
    ASSERT_TRUE(shows(passedIndex, 44)) << logs->sink->all();
    ASSERT_TRUE(pass(2 * kPerDevice));
    std::size_t lateHeard = 0;
    for (std::size_t k = beforeLate; k < beforeLate + 2 * kPerDevice; ++k) {
        EXPECT_NE(heard[k].device, at) << k << ": the burst's rest before the update's sensors";
        if (heard[k].device == 10000u + lateIndex) {
            ++lateHeard;
            EXPECT_EQ(heard[k].value, 43.0f) << k;
        }
    }
    EXPECT_EQ(lateHeard, kPerDevice);
    // A stop while the burst is held: it ends at once, and nothing more is sent.
    manager->stop();
    ticks->fetch_add(1000000);
    update(devEuis, 42);
    EXPECT_TRUE(shows(3, 42)) << "an update after the stop still reaches the objects";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(TakeCovNotifications(*client).empty());
    DeviceIndexGuard guard(*manager, 0);
    handler_cov_pace_clock_set([] { return std::chrono::steady_clock::now(); });
}

// Until restored, standard error is a pipe that nobody reads, with a page of room; then standard error is
// put back and what the pipe holds is read, until the console writer has written everything.
class StalledStandardError {
public:
    StalledStandardError() {
        int ends[2];
        if (::pipe(ends) != 0) return;
        ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
        pipe_ = ends[0];
    }
    ~StalledStandardError() { restore(); }
    StalledStandardError(const StalledStandardError&) = delete;
    StalledStandardError& operator=(const StalledStandardError&) = delete;
    bool ok() const { return pipe_ >= 0; }
    // Puts standard error back and gives what the pipe held.
    std::string restore() {
        if (pipe_ < 0) return held_;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::atomic<bool> flushed{false};
        std::thread flusher([&flushed] {
            logger::ConsoleWriter::Process().flush();
            flushed = true;
        });
        ::fcntl(pipe_, F_SETFL, O_NONBLOCK);
        for (bool last = false; !last;) {
            last = flushed;
            char chunk[4096];
            ssize_t n = 0;
            while ((n = ::read(pipe_, chunk, sizeof chunk)) > 0)
                held_.append(chunk, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        flusher.join();
        ::close(pipe_);
        pipe_ = -1;
        return held_;
    }

private:
    int saved_ = -1;
    int pipe_ = -1;
    std::string held_;
};

// The library's lines of a burst (four per notification) to a standard error that nobody reads: the
// notifications go on and a client's ReadProperty is answered, and the lines that the pipe took are the
// library's own words.
TEST_F(BacnetDeviceModeTest, AStandardErrorNobodyReadsHoldsNeitherNotificationsNorReads) {
    const auto devEuis = addSensors(1);
    startManager(true);
    // The library's lines where the program has them (the fixture silences them).
    manager->routeStackLines();
    constexpr std::uint32_t kPerDevice = bacnet::MAX_COV_SUBSCRIPTIONS;
    for (std::uint32_t pid = 1; pid <= kPerDevice; ++pid) subscribe(1, 0, pid);
    std::size_t heard = 0;
    // The notifications of that value (none: of any).
    auto hear = [&](std::optional<float> value) {
        heard = 0;
        waitFor(
            [&] {
                for (const auto& h : TakeCovNotifications(*client)) heard += !value || h.value == *value;
                return heard >= kPerDevice;
            },
            std::chrono::seconds(30));
        return heard;
    };
    ASSERT_EQ(hear(std::nullopt), kPerDevice) << "first notifications";
    std::string held;
    {
        StalledStandardError stalled;
        ASSERT_TRUE(stalled.ok());
        for (int value = 30; value < 40; ++value) {
            const std::int64_t id = registerId(devEuis[0], "temperature");
            execSql("UPDATE regs SET value = " + std::to_string(value) + " WHERE id = " + std::to_string(id));
            ASSERT_TRUE(stack->events->publishRegistersUpdate({id}));
            ASSERT_EQ(hear(static_cast<float>(value)), kPerDevice) << value;
        }
        // ReadProperty of the gateway's Object_Identifier (through the wildcard instance).
        const std::vector<std::uint8_t> request = {0x01, 0x04, 0x00, 0x05, 0x09, 0x0c, 0x0c,
                                                   0x02, 0x3f, 0xff, 0xff, 0x19, 0x4b};
        bacnet::BacnetAddress node;
        node.mac_len = 1;
        node.mac[0] = 1;
        client->sendPdu(node, request);
        const std::vector<std::uint8_t> answer = {0x30, 0x09, 0x0c};
        bool answered = false;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bacnet::MemoryDatalink::Frame frame;
        while (!answered && std::chrono::steady_clock::now() < limit) {
            answered = client->takeFrame(frame, std::chrono::milliseconds(100)) &&
                       std::search(frame.npdu.begin(), frame.npdu.end(), answer.begin(), answer.end()) !=
                           frame.npdu.end();
        }
        EXPECT_TRUE(answered);
        held = stalled.restore();
    }
    // The pipe holds a window of 4 KiB of the lines, which may begin after a round's one "Marking" line
    // (a round of 128 notifications writes about 8 KiB): the notifications' own words are what it shows.
    EXPECT_NE(held.find("COVtask: Sending...\nCOVnotification: requested\nCOVnotification: Sent!\n"),
              std::string::npos)
        << held.substr(0, 400);
}

// The bus handlers' ChirpStack calls (a sensor's update, a profile's) are cancelled by the stop as
// well: the bus thread ends with the stop, not after the call's deadline.
TEST_F(BacnetDeviceModeStopTest, AStopDuringASensorUpdateCancelsItsHungCall) {
    const auto devEuis = addSensors(3);
    startManager(true);
    ASSERT_TRUE(
        waitFor([&] { return broker->subscribeCount("bacnet-objects-test", "bridge/sensors/updated") > 0; }));
    standIn->injectDelay(kGetDevice, std::chrono::seconds(600));
    ASSERT_TRUE(stack->events->publishSensorsUpdatedEvent({devEuis.front()}));
    stopWhileHung(kGetDevice, "during a sensor's update");
}

TEST_F(BacnetDeviceModeStopTest, AStopDuringAProfileUpdateCancelsItsHungCall) {
    ASSERT_FALSE(addSensors(3).empty());
    startManager(true);
    ASSERT_TRUE(
        waitFor([&] { return broker->subscribeCount("bacnet-objects-test", "bridge/profile/updated") > 0; }));
    constexpr const char* kListDevices = "/api.DeviceService/List";
    standIn->injectDelay(kListDevices, std::chrono::seconds(600));
    ASSERT_TRUE(stack->events->publishProfileUpdatedEvent("0f2c8a36-0000-4000-8000-000000000001"));
    stopWhileHung(kListDevices, "during a profile's update");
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
    // Nor does another sensor get an instance that a device answers as, the gateway's included.
    for (const auto& [instance, index] : {std::pair<std::uint32_t, int>{10001, 1}, {10000, 0}}) {
        SCOPED_TRACE(instance);
        EXPECT_EQ(
            objects().createVirtualDevice(kThirdEui, 2, instance, "TP-TX #9", "Hall", "QO-Test", 0, "Maker"),
            std::nullopt);
        EXPECT_TRUE(logged("ERROR Device instance " + std::to_string(instance) +
                           " is in use by stack index " + std::to_string(index) +
                           ", can't create a virtual device for device EUI " + std::string(kThirdEui)))
            << logs->sink->all();
    }
    EXPECT_FALSE(objects().getVirtualDevice(kThirdEui).has_value());
    EXPECT_TRUE(BacnetVirtualDeviceObj::FreedIndexes().empty());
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
