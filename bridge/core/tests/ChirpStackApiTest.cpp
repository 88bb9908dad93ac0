// The API wrappers against the stand-in ChirpStack: what each sends, what a failure gives the caller and
// what it logs, the deadline, paging, and the secrets kept out of the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "bridge/core/ChirpStackCallCanceller.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/DeviceApi.h"
#include "bridge/core/DeviceProfileApi.h"
#include "bridge/core/tests/ChirpStackFixture.h"
#include "testing/WaitFor.h"

namespace qim::bridge::core::testing {
namespace {

using grpc::StatusCode;
using std::chrono::milliseconds;

// Keys the log must not hold, not even in part (six characters): each six of them hold a letter, so no
// number in the log (a timestamp's "nanos: 172000000") can look like a piece of one.
constexpr const char* kAppKey = "5afd6407bab32aec7c501f6050d0e81f";
constexpr const char* kNwkKey = "c3e8a17f4b9d2065e1f7a3c9b5d80e64";

// Gives each test an application and a device profile of its own. GoogleTest builds a new fixture
// object per test, so nothing a test does to these two ids carries over to the next one.
class ChirpStackApiTest : public ChirpStackTest {
protected:
    // This override replaces the base class's SetUp, so the base one has to be called by hand, and
    // first: the helpers after it belong to the base fixture.
    void SetUp() override {
        ChirpStackTest::SetUp();
        appId_ = addApplication("app");
        profileId_ = addProfile("sensor-a");
    }
    // The ids returned when the objects were added, not the names given to them. Devices refer to
    // the application and the profile by these ids.
    std::string appId_;
    std::string profileId_;
};

// Takes one device through creation, keys, downlink queue and deletion on a single connection. The
// steps depend on each other: the keys need the device, the update needs keys to replace, and the
// log is read only after the last call.
TEST_F(ChirpStackApiTest, DeviceLifeCycleThroughTheWrappers) {
    DeviceApi& api = connect().getDeviceApi();
    api::Device device;
    device.set_dev_eui(kEui);
    device.set_name("room 1");
    device.set_application_id(appId_);
    device.set_device_profile_id(profileId_);
    EXPECT_EQ(api.createDevice(device), StatusCode::OK);
    EXPECT_EQ(api.deviceExists(kEui), std::optional<bool>(true));
    // The answer has three states: true, false, and empty when the call failed. Comparing with a
    // filled optional matters, because an optional that holds false still converts to true in a
    // plain truth check.
    EXPECT_EQ(api.deviceExists("0102030405060709"), std::optional<bool>(false));

    auto [got, code] = api.getDevice(kEui);
    ASSERT_TRUE(got);
    EXPECT_EQ(code, StatusCode::OK);
    EXPECT_EQ(got->device().name(), "room 1");

    api::DeviceKeys keys;
    keys.set_dev_eui(kEui);
    keys.set_nwk_key(kAppKey);
    EXPECT_EQ(api.createDeviceKeys(keys), StatusCode::OK);
    keys.set_nwk_key(kNwkKey);
    EXPECT_TRUE(api.updateDeviceKeys(keys));
    // Two key calls were made but there is one flush: updateDeviceKeys clears the device's nonces
    // as part of its work, createDeviceKeys does not.
    EXPECT_EQ(standIn_.devNonceFlushes(kEui), 1);
    EXPECT_EQ(standIn_.deviceKeys(kEui)->nwk_key(), kNwkKey);
    const auto storedKeys = api.getDeviceKeys(kEui);
    ASSERT_TRUE(storedKeys);
    EXPECT_EQ(storedKeys->device_keys().nwk_key(), kNwkKey);

    api::DeviceQueueItem item;
    item.set_dev_eui(kEui);
    item.set_f_port(10);
    // The length is given so that the payload is taken as two raw bytes and not as a C string,
    // which would end at the first zero byte.
    item.set_data("\x01\x02", 2);
    std::string id;
    EXPECT_EQ(api.enqueueDeviceQueueItem(item, id), StatusCode::OK);
    EXPECT_FALSE(id.empty());
    const auto enqueued = standIn_.calls("/api.DeviceService/Enqueue");
    ASSERT_EQ(enqueued.size(), 1u);
    // A new downlink must join those already waiting. With the flag set, enqueuing would empty the
    // queue first.
    EXPECT_FALSE(enqueued[0].requestAs<api::EnqueueDeviceQueueItemRequest>()->flush_queue());
    const auto count = api.getDeviceQueueItemsCount(kEui);
    ASSERT_TRUE(count);
    EXPECT_EQ(count->total_count(), 1u);
    // Index 0 is the count request only because no other GetQueue call came before it. Fetching
    // the items first would put a different request here.
    EXPECT_TRUE(standIn_.calls("/api.DeviceService/GetQueue")[0]
                    .requestAs<api::GetDeviceQueueItemsRequest>()
                    ->count_only());
    const auto items = api.getDeviceQueueItems(kEui);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->result_size(), 1);
    EXPECT_EQ(items->result(0).id(), id);

    EXPECT_EQ(api.deleteDeviceKeys(kEui), StatusCode::OK);
    EXPECT_EQ(api.deleteDevice(kEui), StatusCode::OK);
    EXPECT_FALSE(standIn_.device(kEui));
    // Stands after the last wrapper call, so that the deletions are covered as well.
    expectEveryCallAuthorized();

    // Reading the output ends the capture, so every call whose log lines matter has to be made
    // before this.
    const std::string& log = output();
    // The device's keys travel in requests that are never written to the log.
    EXPECT_TRUE(ContainsNoPartOf(log, kAppKey));
    // This key travelled both ways, out in the update and back in the answer to getDeviceKeys, so
    // the check covers logged responses as well as logged requests.
    EXPECT_TRUE(ContainsNoPartOf(log, kNwkKey));
    EXPECT_TRUE(ContainsNoPartOf(log, kToken));
    // deviceExists on an unknown device writes no line.
    EXPECT_EQ(log.find("Failed to get device data"), std::string::npos);
    // Also shows that TRACE lines are captured. Without that, the checks above for text that must
    // be absent would say little.
    EXPECT_NE(log.find("[TRACE] [chirp/deviceApi] Successfully enqueued downlink with ID: " + id),
              std::string::npos);
}

// Each wrapper that answers with gRPC's code hands the injected status to its caller unchanged.
struct CodeCase {
    // Appears only in the trace of a failed expectation, to tell which row it came from.
    const char* name;
    const char* method;
    // Takes both APIs, though each row uses one, so that a single table and a single loop serve
    // them all.
    std::function<StatusCode(DeviceApi&, DeviceProfileApi&)> call;
    // Written for the ERROR level and with the letter N where the status number goes. The loop
    // fills in the number and changes the level where needed.
    std::string failureText;  // the start of the ERROR line
};

// Runs seven wrappers against four codes each, 28 calls in all, and checks both the returned code
// and the level and wording of the logged line.
TEST_F(ChirpStackApiTest, InjectedStatusesReachTheCaller) {
    ChirpStackManager& connection = connect();
    const std::vector<CodeCase> cases = {
        {"create device", "/api.DeviceService/Create",
         [](DeviceApi& d, DeviceProfileApi&) {
             api::Device device;
             device.set_dev_eui(kEui);
             return d.createDevice(device);
         },
         "[ERROR] [chirp/deviceApi] [gRPC status: N] Failed to create device: injected"},
        {"delete device", "/api.DeviceService/Delete",
         [](DeviceApi& d, DeviceProfileApi&) { return d.deleteDevice(kEui); },
         "[ERROR] [chirp/deviceApi] [gRPC status: N] Failed to delete device: injected"},
        {"create keys", "/api.DeviceService/CreateKeys",
         [](DeviceApi& d, DeviceProfileApi&) {
             api::DeviceKeys keys;
             keys.set_dev_eui(kEui);
             return d.createDeviceKeys(keys);
         },
         "[ERROR] [chirp/deviceApi] [gRPC status: N] Failed to create device keys data: injected"},
        {"delete keys", "/api.DeviceService/DeleteKeys",
         [](DeviceApi& d, DeviceProfileApi&) { return d.deleteDeviceKeys(kEui); },
         "[ERROR] [chirp/deviceApi] [gRPC status: N] Failed to delete device keys: injected"},
        {"enqueue", "/api.DeviceService/Enqueue",
         [](DeviceApi& d, DeviceProfileApi&) {
             api::DeviceQueueItem item;
             item.set_dev_eui(kEui);
             // A marker value: a failed enqueue must leave the caller's id as it was, not clear it
             // or fill it with something that looks like a queue id.
             std::string id = "untouched";
             const StatusCode code = d.enqueueDeviceQueueItem(item, id);
             EXPECT_EQ(id, "untouched");
             return code;
         },
         "[ERROR] [chirp/deviceApi] [gRPC status: N] Failed to enqueue device queue item: injected"},
        {"get device", "/api.DeviceService/Get",
         [](DeviceApi& d, DeviceProfileApi&) { return d.getDevice(kEui).second; },
         "[ERROR] [chirp/deviceApi] [gRPC status: N] Failed to get device data: injected"},
        {"delete profile", "/api.DeviceProfileService/Delete",
         [this](DeviceApi&, DeviceProfileApi& p) { return p.deleteDeviceProfile(profileId_); },
         "[ERROR] [chirp/deviceProfileApi] Failed to delete device profile: injected"},
    };
    output();  // ends the test's own capture, so that each case can capture its part
    for (const auto& c : cases) {
        for (const StatusCode injected : {StatusCode::NOT_FOUND, StatusCode::ALREADY_EXISTS,
                                          StatusCode::UNAVAILABLE, StatusCode::INVALID_ARGUMENT}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(injected)));
            // Drops what the previous round set up, so that the status met in this round can only
            // be the one injected next.
            standIn_.clearInjections();
            standIn_.injectStatus(c.method, injected, "injected", 1);
            // A new capture for each round, so that a line logged by an earlier case cannot
            // satisfy this one.
            qim::testing::CapturedOutput capture;
            EXPECT_EQ(c.call(connection.getDeviceApi(), connection.getDeviceProfileApi()), injected);
            std::string want = c.failureText;
            // "status: " is eight characters long, so N sits at n + 8. For UNAVAILABLE the single
            // letter becomes "14", giving "[gRPC status: 14]". The profile row has no such part,
            // so find returns npos and its text stays as it is.
            if (const auto n = want.find("status: N]"); n != std::string::npos) {
                want.replace(n + 8, 1, std::to_string(static_cast<int>(injected)));
            }
            // No such object, a refused argument: a client's id, told at WARN.
            if (injected == StatusCode::NOT_FOUND || injected == StatusCode::INVALID_ARGUMENT) {
                // For NOT_FOUND the delete row becomes "[WARN] [chirp/deviceApi] [gRPC status: 5]
                // Failed to delete device: injected". ALREADY_EXISTS and UNAVAILABLE keep the
                // ERROR level.
                want.replace(0, std::string("[ERROR]").size(), "[WARN]");
            }
            const std::string log = capture.allText();
            EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
        }
    }
}

// Wrappers that answer with a value give nothing (or false) on a failure, and log it.
struct ValueCase {
    const char* name;
    const char* method;
    // True when the wrapper reported the failure. Each row turns its own kind of answer, an empty
    // value, false or a code, into this one form.
    std::function<bool(DeviceApi&, DeviceProfileApi&)> failed;
    // The complete line from the level to its end, unlike the text in CodeCase, which need only be
    // the beginning.
    std::string line;
};

// Uses UNAVAILABLE throughout, hence the fixed 14 in the expected lines. It is a code that says
// nothing about the object, so even deviceExists has to give an empty answer here and not false.
TEST_F(ChirpStackApiTest, FailedCallsGiveNoValue) {
    ChirpStackManager& connection = connect();
    // The lambdas below capture this string by reference, so it must live as long as the table
    // does.
    const std::string eui = kEui;
    const std::vector<ValueCase> cases = {
        {"devices count", "/api.DeviceService/List", [](DeviceApi& d, auto&) { return !d.getDevicesCount(); },
         "[ERROR] [chirp/deviceApi] [gRPC status: 14] Failed to get devices count: injected"},
        {"devices", "/api.DeviceService/List", [](DeviceApi& d, auto&) { return !d.getDevices(10, 0); },
         "[ERROR] [chirp/deviceApi] [gRPC status: 14] Failed to get devices: injected"},
        {"device exists", "/api.DeviceService/Get", [&](DeviceApi& d, auto&) { return !d.deviceExists(eui); },
         "[ERROR] [chirp/deviceApi] [gRPC status: 14] Failed to get device data: injected"},
        {"update device", "/api.DeviceService/Update",
         [](DeviceApi& d, auto&) { return !d.updateDevice({}); },
         "[ERROR] [chirp/deviceApi] [gRPC status: 14] Failed to update device: injected"},
        {"get keys", "/api.DeviceService/GetKeys", [&](DeviceApi& d, auto&) { return !d.getDeviceKeys(eui); },
         "[ERROR] [chirp/deviceApi] [gRPC status: 14] Failed to get device keys: injected"},
        {"flush nonces", "/api.DeviceService/FlushDevNonces",
         [&](DeviceApi& d, auto&) { return !d.flushDevNonces(eui); },
         "[ERROR] [chirp/deviceApi] [gRPC status: 14] Failed to flush device 0102030405060708 nonces: "
         "injected"},
        {"activation", "/api.DeviceService/GetActivation",
         [&](DeviceApi& d, auto&) { return !d.getDeviceActivation(eui); },
         "[ERROR] [chirp/deviceApi] [gRPC status: 14] Failed to get device activation status: injected"},
        {"activate", "/api.DeviceService/Activate",
         [&](DeviceApi& d, auto&) {
             api::DeviceActivation activation;
             activation.set_dev_eui(eui);
             // This wrapper answers with a code, and OK is 0: the plain negation used in the other
             // rows would be true on success.
             return d.activateDevice(activation) != grpc::StatusCode::OK;
         },
         "[ERROR] [chirp/deviceApi] [gRPC status: 14] Failed to activate device 0102030405060708: injected"},
        {"queue", "/api.DeviceService/GetQueue",
         [&](DeviceApi& d, auto&) { return !d.getDeviceQueueItems(eui); },
         "[ERROR] [chirp/deviceApi] [gRPC status: 14] Failed to get device queue items: injected"},
        {"queue count", "/api.DeviceService/GetQueue",
         [&](DeviceApi& d, auto&) { return !d.getDeviceQueueItemsCount(eui); },
         "[ERROR] [chirp/deviceApi] [gRPC status: 14] Failed to get device queue items count: injected"},
        {"profiles count", "/api.DeviceProfileService/List",
         [](auto&, DeviceProfileApi& p) { return !p.getDeviceProfilesCount(); },
         "[ERROR] [chirp/deviceProfileApi] injected"},
        {"profiles", "/api.DeviceProfileService/List",
         [](auto&, DeviceProfileApi& p) { return !p.getDeviceProfiles(0, 0, ""); },
         "[ERROR] [chirp/deviceProfileApi] Failed to get device profiles: injected"},
        {"create profile", "/api.DeviceProfileService/Create",
         [](auto&, DeviceProfileApi& p) { return !p.createDeviceProfile({}); },
         "[ERROR] [chirp/deviceProfileApi] Failed to create device profile: injected"},
        {"get profile", "/api.DeviceProfileService/Get",
         [this](auto&, DeviceProfileApi& p) { return !p.getDeviceProfile(profileId_); },
         "[ERROR] [chirp/deviceProfileApi] Failed to get device profile data: injected"},
        {"update profile", "/api.DeviceProfileService/Update",
         [](auto&, DeviceProfileApi& p) { return !p.updateDeviceProfile({}); },
         "[ERROR] [chirp/deviceProfileApi] Failed to update device profile: injected"},
    };
    output();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standIn_.clearInjections();
        standIn_.injectStatus(c.method, StatusCode::UNAVAILABLE, "injected", 1);
        qim::testing::CapturedOutput capture;
        EXPECT_TRUE(c.failed(connection.getDeviceApi(), connection.getDeviceProfileApi()));
        const std::string log = capture.allText();
        // The added newline pins the end of the line, so extra text after the message would fail
        // the case.
        EXPECT_NE(log.find(c.line + "\n"), std::string::npos) << c.line << "\n" << log;
    }
}

// updateDeviceKeys works in two steps, the flush and then the new keys, and gives up when the
// first fails.
TEST_F(ChirpStackApiTest, NewKeysAreNotSentWhenTheNoncesCannotBeFlushed) {
    DeviceApi& api = connect().getDeviceApi();
    addDevice(kEui, profileId_, appId_);
    standIn_.injectStatus("/api.DeviceService/FlushDevNonces", StatusCode::INTERNAL, "injected");
    api::DeviceKeys keys;
    keys.set_dev_eui(kEui);
    keys.set_nwk_key(kAppKey);
    EXPECT_FALSE(api.updateDeviceKeys(keys));
    // The false result alone could also come from a refused update. The call count shows that the
    // request was never sent.
    EXPECT_EQ(standIn_.callCount("/api.DeviceService/UpdateKeys"), 0u);
}

TEST_F(ChirpStackApiTest, ListingsPageInDevEuiOrderAndSurviveAPagePastTheEnd) {
    // Deliberately out of order, so that a listing in order of insertion cannot pass. The ids have
    // a fixed width, so sorting them as text gives the same order as sorting them as numbers.
    const std::vector<std::string> euis = {"00000000000000f0", "0000000000000003", "00000000000000a0",
                                           "0000000000000001", "0000000000000b00", "0000000000000002",
                                           "00000000000000c0"};
    for (const auto& eui : euis) {
        addDevice(eui, profileId_, appId_);
    }
    DeviceApi& api = connect().getDeviceApi();
    std::vector<std::string> seen;
    // Seven devices in pages of three: offsets 0, 3 and 6 give 3, 3 and 1 devices, and offset 9
    // gives the empty page that ends the loop. The total stays 7 even on that page.
    for (uint32_t offset = 0;; offset += 3) {
        const auto page = api.getDevices(3, offset);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->total_count(), 7u);
        if (page->result_size() == 0) {
            break;
        }
        for (const auto& d : page->result()) {
            seen.push_back(d.dev_eui());
        }
        // Stops a listing that ignores the offset and so never runs empty: the eleventh page, at
        // offset 30, fails the test instead of looping for ever.
        ASSERT_LT(offset, 30u);
    }
    const std::vector<std::string> want = {"0000000000000001", "0000000000000002", "0000000000000003",
                                           "00000000000000a0", "00000000000000c0", "00000000000000f0",
                                           "0000000000000b00"};
    EXPECT_EQ(seen, want);
    const auto request = standIn_.calls("/api.DeviceService/List")[0].requestAs<api::ListDevicesRequest>();
    EXPECT_EQ(request->order_by(), api::ListDevicesRequest::DEV_EUI);
    EXPECT_FALSE(request->order_by_desc());
    EXPECT_EQ(request->application_id(), appId_);
    EXPECT_EQ(api.getDevicesCount(), std::optional<uint16_t>(7));
    const auto byProfile = api.getDevicesByProfile(profileId_);
    ASSERT_TRUE(byProfile);
    EXPECT_EQ(byProfile->total_count(), 7u);
}

// The count is returned as uint16_t, so it wraps at 65536: 70000 - 65536 = 4464. Callers cannot
// tell such a wrapped count from a real one.
TEST_F(ChirpStackApiTest, TheDeviceCountIsCutTo16Bits) {
    for (int i = 0; i < 70000; ++i) {
        // Sixteen hex digits and the terminating zero.
        char eui[17];
        // Padded with zeros to the full width of a device EUI. The ids run from 1 to 70000, the
        // last being "0000000000011170".
        std::snprintf(eui, sizeof(eui), "%016x", i + 1);
        addDevice(eui, profileId_, appId_);
    }
    // The stand-in sorts all 70000 devices for the count: on a loaded machine that outlasts the usual
    // deadline.
    EXPECT_EQ(connect(60000).getDeviceApi().getDevicesCount(), std::optional<uint16_t>(4464));
}

TEST_F(ChirpStackApiTest, ProfileListingsStayInTheTenant) {
    DeviceProfileApi& api = connect().getDeviceProfileApi();
    // Zero limit, zero offset and an empty search are the default values, which protobuf leaves
    // out of the serialised message, so the request can be compared with a bare one below.
    ASSERT_TRUE(api.getDeviceProfiles(0, 0, ""));
    ASSERT_TRUE(api.getDeviceProfiles(20, 40, "abc"));
    const auto calls = standIn_.calls("/api.DeviceProfileService/List");
    ASSERT_EQ(calls.size(), 2u);
    // The serialised request shows that nothing but the tenant fields was set.
    api::ListDeviceProfilesRequest bare;
    bare.set_tenant_id(tenantId_);
    bare.set_tenant_only(true);
    EXPECT_EQ(calls[0].requestAs<api::ListDeviceProfilesRequest>()->SerializeAsString(),
              bare.SerializeAsString());
    const auto* full = calls[1].requestAs<api::ListDeviceProfilesRequest>();
    EXPECT_EQ(full->limit(), 20u);
    EXPECT_EQ(full->offset(), 40u);
    EXPECT_EQ(full->search(), "abc");
    // The one profile is that from SetUp. This count goes through the same List method, so it has
    // to come after the check that exactly two calls were made.
    EXPECT_EQ(api.getDeviceProfilesCount(), std::optional<uint32_t>(1));
}

TEST_F(ChirpStackApiTest, OwnBrandIsTheExactTag) {
    struct Case {
        const char* name;
        // Empty means that the profile has no BRAND tag at all, which is not the same as a tag
        // with an empty value.
        std::optional<std::string> brand;
        bool own;
    };
    const Case cases[] = {{"TAVRIN", "TAVRIN", true},
                          {"lower case", "tavrin", false},
                          {"other", "ACME", false},
                          {"none", {}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api::DeviceProfile profile;
        // Indexing the map creates the entry, so the case without a brand must not reach that
        // line.
        if (c.brand) {
            (*profile.mutable_tags())["BRAND"] = *c.brand;
        }
        EXPECT_EQ(DeviceProfileApi::isTavrinProfile(profile), c.own);
    }
}

TEST_F(ChirpStackApiTest, ACallThatIsNotAnsweredEndsAtTheDeadline) {
    // Connected with the ordinary deadline: only the calls under test get the short one, so that a busy
    // machine's slow start cannot meet it first.
    ChirpStackManager& connection = connect();
    addDevice(kEui, profileId_, appId_);
    // Far longer than the 300 ms deadline set next, so the deadline is what ends the call, not a
    // late answer.
    standIn_.injectDelay("/api.DeviceService/Get", milliseconds(5000));
    connection.setCallTimeoutForTesting(milliseconds(300));
    auto [response, code] = connection.getDeviceApi().getDevice(kEui);
    EXPECT_FALSE(response);
    EXPECT_EQ(code, StatusCode::DEADLINE_EXCEEDED);
    // The manager must not report the device as present when it could not find out. Its log line
    // says that the answer is unknown, not that the device is missing.
    EXPECT_FALSE(connection.deviceExists(kEui));
    const std::string& log = output();
    // Status 4 is DEADLINE_EXCEEDED. The expected text stops at the colon because the rest is the
    // error message that comes with the status, which the test leaves open.
    EXPECT_NE(log.find("[ERROR] [chirp/deviceApi] [gRPC status: 4] Failed to get device data: "),
              std::string::npos);
    EXPECT_NE(
        log.find("[ERROR] [chirp] A problem occurred when tried to get device with devEui: 0102030405060708, "
                 "we don't know if it exists.\n"),
        std::string::npos);
}

// A canceller ends the calls of the thread bound to it, and only those: a call of another thread on the
// same connection is answered as usual. Once rearmed, the bound thread's calls go out again.
TEST_F(ChirpStackApiTest, ACancellerEndsOnlyTheCallsOfItsOwnThread) {
    // The deadline is well above the injected delay, so the unbound call can be answered and the
    // bound one can end early only through the cancel.
    ChirpStackManager& connection = connect(120000);
    addDevice(kEui, profileId_, appId_);
    standIn_.injectDelay("/api.DeviceService/Get", milliseconds(10000));
    // Declared before the futures on purpose. A future from std::async waits for its thread when
    // destroyed, so even if the assertion below leaves the test early, both threads finish before
    // the canceller goes away.
    ChirpStackCallCanceller canceller;
    auto bound = [&] {
        // Created inside the lambda because it binds the thread that runs it. Made outside, it
        // would bind the test's own thread and the call would not be cancelled.
        const ChirpStackCallCanceller::ThreadScope scope(canceller);
        return connection.getDeviceApi().getDevice(kEui).second;
    };
    // The launch policy forces a separate thread. A deferred call would start only at get(), after
    // the cancel, and on the test's thread.
    auto inFlight = std::async(std::launch::async, bound);
    auto other =
        std::async(std::launch::async, [&] { return connection.getDeviceApi().getDevice(kEui).second; });
    // Both requests must have arrived before the cancel. Otherwise the bound call might not have
    // started yet, and the test would miss the case of a call already in flight.
    ASSERT_TRUE(qim::testing::waitFor([&] { return standIn_.callCount("/api.DeviceService/Get") == 2U; }));
    canceller.cancel();
    EXPECT_EQ(inFlight.get(), StatusCode::CANCELLED);
    // Waits out the whole injected delay, which shows that the cancel left this call alone.
    EXPECT_EQ(other.get(), StatusCode::OK);
    // A call that starts after the cancel ends at once.
    EXPECT_EQ(std::async(std::launch::async, bound).get(), StatusCode::CANCELLED);
    // Removes the delay, so that the last call is answered without another long wait.
    standIn_.clearInjections();
    // A cancel stays in force until this, as the call just before has shown.
    canceller.rearm();
    EXPECT_EQ(std::async(std::launch::async, bound).get(), StatusCode::OK);
}

// Covers three ways for the token to leak: inside a server's error text, as a Bearer value
// repeated by the server, and through the interceptor's own trace of the metadata it adds.
TEST_F(ChirpStackApiTest, TheTokenNeverReachesTheLog) {
    ChirpStackManager& connection = connect();
    addDevice(kEui, profileId_, appId_);
    // A server that repeats the caller's token in its error texts.
    standIn_.injectStatus("/api.DeviceService/Get", StatusCode::PERMISSION_DENIED,
                          std::string("token ") + kToken + " is not allowed");
    standIn_.injectStatus("/api.DeviceProfileService/Get", StatusCode::PERMISSION_DENIED,
                          std::string("Bearer ") + kToken);
    EXPECT_FALSE(connection.getDeviceApi().getDevice(kEui).first);
    EXPECT_FALSE(connection.getDeviceProfileApi().getDeviceProfile(profileId_));
    api::DeviceQueueItem item;
    item.set_dev_eui(kEui);
    item.set_f_port(10);
    std::string id;
    // A call that succeeds, so that the log is also checked for what an ordinary authorised
    // request writes.
    EXPECT_EQ(connection.getDeviceApi().enqueueDeviceQueueItem(item, id), StatusCode::OK);
    EXPECT_TRUE(connection.waitReady(0));
    const std::string& log = output();
    // The trace names the metadata key and ends there: the newline in the expected text shows that
    // no value follows it.
    EXPECT_NE(log.find("[TRACE] [chirp/chirp/auth/interceptor] Injected gRPC metadata: authorization\n"),
              std::string::npos);
    // Only the token itself is replaced. The words around it stay, so the server's reason for
    // status 7, PERMISSION_DENIED, remains readable in the log.
    EXPECT_NE(log.find("[gRPC status: 7] Failed to get device data: token <hidden> is not allowed\n"),
              std::string::npos);
    EXPECT_TRUE(ContainsNoPartOf(log, kToken)) << log;
}

}  // namespace
}  // namespace qim::bridge::core::testing
