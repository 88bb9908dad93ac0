// The bridge's ChirpStack operations against the stand-in: rollbacks, in-use checks, name uniqueness,
// the queue check, and the BridgeStatus that each failure gives.
#include <gtest/gtest.h>

#include <functional>

#include "bridge/core/BridgeStatus.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/tests/ChirpStackFixture.h"

namespace qim::bridge::core::testing {
namespace {

using grpc::StatusCode;
using std::chrono::milliseconds;

// Keys the log must not hold, not even in part: each six characters of them hold a letter, so no number
// in the log (a timestamp's nanoseconds) can look like a piece of one.
constexpr const char* kFirstKey = "0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d";
constexpr const char* kSecondKey = "f1e2d3c4b5a69e8d7c6b5a4f3e2d1c0b";

// Takes the place of the event publisher handed to the manager. It keeps the announced profile ids
// in order, and a test sets succeed to false to see what the manager does when an announcement
// fails.
class RecordingPublisher : public IProfileUpdatedPublisher {
public:
    bool publishProfileUpdatedEvent(const std::string& id) override {
        // The id is recorded before the result is returned, so an announcement that is made to
        // fail still counts as an attempt.
        published.push_back(id);
        return succeed;
    }
    std::vector<std::string> published;
    bool succeed = true;
};

// Adds to the shared fixture one application, one profile and a manager on an initialised
// connection. The members here are destroyed before those of the base, so manager_ goes before the
// connection it refers to, and as the last one declared it also goes before events_.
class BridgeChirpTest : public ChirpStackTest {
protected:
    void SetUp() override {
        ChirpStackTest::SetUp();
        // The application has to exist before connect(): the connection's start creates an
        // application of its own when it finds none, and the tests would then run with two.
        appId_ = addApplication("app");
        profileId_ = addProfile("sensor-a", {{"BRAND", "TAVRIN"}});
        // The fixture owns the connection through a unique_ptr in its list, so this pointer stays
        // valid even if a test opens further connections and the list grows.
        connection_ = &connect();
        manager_ = std::make_unique<ChirpStackBridgeManager>(loggers_, *connection_, events_);
        ASSERT_TRUE(manager_->init());
    }
    // Builds a device message without storing it. The name starts with "room", while the fixture's
    // addDevice() stores "sensor" names, so a name read back tells which way the device came in.
    api::Device device(const std::string& eui) const {
        api::Device d;
        d.set_dev_eui(eui);
        d.set_name("room " + eui);
        d.set_application_id(appId_);
        d.set_device_profile_id(profileId_);
        return d;
    }
    static api::DeviceKeys keys(const std::string& eui) {
        api::DeviceKeys k;
        k.set_dev_eui(eui);
        k.set_nwk_key(kFirstKey);
        return k;
    }
    std::string appId_;
    std::string profileId_;
    RecordingPublisher events_;
    ChirpStackManager* connection_ = nullptr;
    std::unique_ptr<ChirpStackBridgeManager> manager_;
};

// Both sides are plain numbers, so renumbering BridgeStatus fails here even if every name still
// compiles. Codes 0 to 16 are the whole gRPC range and 99 is outside it. Only 0, 3, 5, 6, 9, 13
// and 14 have a result of their own; the rest end as 10. For example 14 (UNAVAILABLE) gives 9, but
// 4 (DEADLINE_EXCEEDED) gives 10.
TEST(BridgeStatusTest, GrpcCodesMapToBridgeStatus) {
    // gRPC code -> BridgeStatus number
    const std::vector<std::pair<int, int>> cases = {{0, 0},   {1, 10}, {2, 10}, {3, 1},   {4, 10},  {5, 2},
                                                    {6, 3},   {7, 10}, {8, 10}, {9, 7},   {10, 10}, {11, 10},
                                                    {12, 10}, {13, 8}, {14, 9}, {15, 10}, {16, 10}, {99, 10}};
    for (const auto& [code, want] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(static_cast<int>(grpcStatusToBridgeStatus(code)), want);
    }
    // A BridgeStatus is streamed as its number, not its name. Log lines such as "[BridgeStatus:
    // 2]", matched further down, depend on this form.
    std::ostringstream text;
    text << "[BridgeStatus: " << BridgeStatus::Unavailable << "]";
    EXPECT_EQ(text.str(), "[BridgeStatus: 9]");
}

TEST_F(BridgeChirpTest, CreatesADeviceWithItsKeys) {
    EXPECT_EQ(manager_->createDeviceWithKeys(device(kEui), keys(kEui)), BridgeStatus::Success);
    ASSERT_TRUE(standIn_.device(kEui));
    ASSERT_TRUE(standIn_.deviceKeys(kEui));
    const auto got = manager_->getDevice(kEui);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name(), "room 0102030405060708");
    // Reading the output ends the capture, so this check comes after the calls whose log it has to
    // search.
    EXPECT_TRUE(ContainsNoPartOf(output(), kFirstKey));
}

// One way for a creation to fail: the call that is made to fail, the status it answers with, and
// what must be seen afterwards.
struct CreationFailure {
    const char* name;
    const char* method;
    StatusCode injected;
    BridgeStatus want;
    bool deviceLeft;
    // A piece of the expected log line, searched for anywhere in the row's output. Some rows pin
    // the level and channel at its start, others the EUI at its end.
    std::string line;
};

TEST_F(BridgeChirpTest, AFailedCreationLeavesNoDeviceWithoutKeys) {
    const std::vector<CreationFailure> cases = {
        {"device refused", "/api.DeviceService/Create", StatusCode::INVALID_ARGUMENT,
         BridgeStatus::InvalidArgument, false,
         "[TRACE] [bridge/chirp] [gRPC status: 3] Failed to create device in ChirpStack with devEui: "},
        {"device exists", "/api.DeviceService/Create", StatusCode::ALREADY_EXISTS,
         BridgeStatus::AlreadyExists, false,
         "[gRPC status: 6] Failed to create device in ChirpStack with devEui: 0102030405060708"},
        {"keys refused", "/api.DeviceService/CreateKeys", StatusCode::ALREADY_EXISTS,
         BridgeStatus::AlreadyExists, false,
         "[TRACE] [bridge/chirp] [gRPC status: 6] Failed to create device keys in ChirpStack with devEui: "},
        {"keys unreachable", "/api.DeviceService/CreateKeys", StatusCode::UNAVAILABLE,
         BridgeStatus::Unavailable, false,
         "[gRPC status: 14] Failed to create device keys in ChirpStack with devEui: 0102030405060708"},
    };
    // Ends the fixture's capture before each row opens its own.
    output();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standIn_.clearInjections();
        // The last argument limits the injection to one call. The clearing above drops an
        // injection that the previous row may have left unused.
        standIn_.injectStatus(c.method, c.injected, "injected", 1);
        // Lives for one row, so a line logged by an earlier row cannot satisfy a later one.
        qim::testing::CapturedOutput capture;
        EXPECT_EQ(manager_->createDeviceWithKeys(device(kEui), keys(kEui)), c.want);
        EXPECT_EQ(standIn_.device(kEui).has_value(), c.deviceLeft);
        const std::string log = capture.allText();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    // A refused device is not followed by its keys.
    EXPECT_EQ(standIn_.calls("/api.DeviceService/CreateKeys").size(), 2u);
}

// The deletion removes the keys first and the device second, and its result is that of the second
// step alone. A device without keys is therefore deleted with Success, and the failed key step
// shows only as a TRACE line.
TEST_F(BridgeChirpTest, DeletionGoesOnWithoutKeysAndReportsTheDevice) {
    addDevice(kEui, profileId_, appId_);  // no keys
    EXPECT_EQ(manager_->deleteDevice(kEui), BridgeStatus::Success);
    EXPECT_FALSE(standIn_.device(kEui));
    EXPECT_EQ(manager_->deleteDevice(kEui), BridgeStatus::NotFound);
    // The device is already gone, but the injected status is the answer the manager gets, so the
    // result is Unavailable and not NotFound as in the call before.
    standIn_.injectStatus("/api.DeviceService/Delete", StatusCode::UNAVAILABLE, "down");
    EXPECT_EQ(manager_->deleteDevice(kEui), BridgeStatus::Unavailable);
    const std::string& log = output();
    EXPECT_NE(
        log.find("[TRACE] [bridge/chirp] [gRPC status: 5] Failed to delete device keys in ChirpStack with "
                 "devEui: 0102030405060708\n"),
        std::string::npos);
    // The 2 is NotFound, from the second deletion: gRPC status 5 maps to BridgeStatus 2.
    EXPECT_NE(
        log.find(
            "[TRACE] [bridge/chirp] [BridgeStatus: 2] Failed to delete device in ChirpStack with devEui: "
            "0102030405060708\n"),
        std::string::npos);
}

// An update reads the stored device first, which is why one for an unknown EUI fails with
// NotFound. applyDeviceChanges() writes the device and then the keys, and stops if the first write
// fails, so that a refused change does not leave the old device with new keys.
TEST_F(BridgeChirpTest, UpdatesReplaceTheStoredDeviceAndKeys) {
    EXPECT_FALSE(manager_->getDevice(kEui));
    EXPECT_EQ(manager_->updateDevice(device(kEui)), BridgeStatus::NotFound);
    ASSERT_EQ(manager_->createDeviceWithKeys(device(kEui), keys(kEui)), BridgeStatus::Success);
    api::Device changed = device(kEui);
    changed.set_name("hall");
    api::DeviceKeys newKeys = keys(kEui);
    newKeys.set_nwk_key(kSecondKey);
    EXPECT_EQ(manager_->applyDeviceChanges(changed, newKeys), BridgeStatus::Success);
    EXPECT_EQ(standIn_.device(kEui)->name(), "hall");
    EXPECT_EQ(standIn_.deviceKeys(kEui)->nwk_key(), kSecondKey);
    // One flush over the creation and the change together. A join whose DevNonce was already used
    // is refused, so without the flush a device that starts its nonces again with the new key
    // could be kept out.
    EXPECT_EQ(standIn_.devNonceFlushes(kEui), 1);

    // The keys are not touched when the device could not be written.
    standIn_.injectStatus("/api.DeviceService/Update", StatusCode::INTERNAL, "no", 1);
    EXPECT_EQ(manager_->applyDeviceChanges(changed, keys(kEui)), BridgeStatus::Internal);
    EXPECT_EQ(standIn_.deviceKeys(kEui)->nwk_key(), kSecondKey);
    const std::string& log = output();
    EXPECT_NE(
        log.find(
            "[ERROR] [bridge/chirp] A problem occurred when tried to get device in ChirpStack with devEui: "
            "0102030405060708, cannot update it.\n"),
        std::string::npos);
    EXPECT_NE(log.find("[ERROR] [bridge/chirp] Failed to apply device changes to ChirpStack for device: "
                       "0102030405060708\n"),
              std::string::npos);
    EXPECT_TRUE(ContainsNoPartOf(log, kSecondKey));
}

// The use of a profile is found by listing its devices. A profile with devices is refused with
// FAILED_PRECONDITION and stays, and one without is deleted. Unlike most of the manager's
// operations tested here, this one returns a gRPC code, not a BridgeStatus.
TEST_F(BridgeChirpTest, AProfileInUseIsNotDeleted) {
    const std::vector<std::string> euis = {"0000000000000001", "0000000000000002", "0000000000000003"};
    for (const auto& eui : euis) {
        addDevice(eui, profileId_, appId_);
    }
    EXPECT_EQ(manager_->countDevicesUsingProfile(profileId_), std::optional<uint32_t>(3));
    EXPECT_EQ(manager_->isDeviceProfileInUse(profileId_), std::optional<bool>(true));
    EXPECT_EQ(manager_->deleteDeviceProfile(profileId_), StatusCode::FAILED_PRECONDITION);
    EXPECT_TRUE(standIn_.deviceProfile(profileId_));

    // With the listing down, the manager cannot know whether the profile is in use. It must then
    // not delete it, and it returns INTERNAL, not the UNAVAILABLE that the listing gave.
    standIn_.injectStatus("/api.DeviceService/List", StatusCode::UNAVAILABLE, "down", 1);
    EXPECT_EQ(manager_->deleteDeviceProfile(profileId_), StatusCode::INTERNAL);

    const std::string unused = addProfile("sensor-b");
    EXPECT_EQ(manager_->deleteDeviceProfile(unused), StatusCode::OK);
    EXPECT_FALSE(standIn_.deviceProfile(unused));
    const std::string& log = output();
    EXPECT_NE(log.find("[INFO] [bridge/chirp] Cannot delete device profile with id: " + profileId_ +
                       " - it is currently in use by 3 device(s)\n"),
              std::string::npos);
    EXPECT_NE(
        log.find(
            "[ERROR] [bridge/chirp] A problem occurred when checking if device profile is in use for id: " +
            profileId_ + ", cannot delete it.\n"),
        std::string::npos);
}

// While a device uses the profile, the name may change but the mapping in the description and the
// codec script may not. Each accepted update is announced once, and a refused one is not
// announced.
TEST_F(BridgeChirpTest, ProfileUpdatesGuardTheMappingAndCodec) {
    addDevice(kEui, profileId_, appId_);
    // Each case below starts from this copy, taken before the first one renames the stored
    // profile. The later cases thus also carry the old name, and finding "renamed" at the end
    // shows that a refused update writes nothing at all, not just that it leaves out the guarded
    // field.
    api::DeviceProfile current = *standIn_.deviceProfile(profileId_);

    struct Case {
        const char* name;
        std::function<void(api::DeviceProfile&)> change;
        BridgeStatus want;
    };
    const std::vector<Case> inUse = {
        {"name only", [](auto& p) { p.set_name("renamed"); }, BridgeStatus::Success},
        {"mapping", [](auto& p) { p.set_description("{\"mapping\":2}"); }, BridgeStatus::FailedPrecondition},
        {"codec", [](auto& p) { p.set_payload_codec_script("function x() {}"); },
         BridgeStatus::FailedPrecondition},
        {"empty id", [](auto& p) { p.clear_id(); }, BridgeStatus::InvalidArgument},
        {"unknown id", [](auto& p) { p.set_id("6a4b8c1d-2e3f-4a5b-8c7d-9e0f1a2b3c4d"); },
         BridgeStatus::NotFound},
    };
    for (const auto& c : inUse) {
        SCOPED_TRACE(c.name);
        api::DeviceProfile p = current;
        c.change(p);
        events_.published.clear();
        // Emptied for each case, so that the empty id can be shown to be refused before any call
        // goes out.
        standIn_.clearJournal();
        EXPECT_EQ(manager_->updateDeviceProfile(p), c.want);
        EXPECT_EQ(events_.published.size(), c.want == BridgeStatus::Success ? 1u : 0u);
        if (c.want == BridgeStatus::InvalidArgument) {
            EXPECT_TRUE(standIn_.journal().empty());
        }
    }
    EXPECT_EQ(standIn_.deviceProfile(profileId_)->name(), "renamed");
    EXPECT_EQ(standIn_.deviceProfile(profileId_)->description(), "{\"mapping\":1}");

    // Unused, the mapping changes and the codec becomes JavaScript.
    ASSERT_EQ(manager_->deleteDevice(kEui), BridgeStatus::Success);
    // Read again, because the stored profile now has the new name and the copy from the start does
    // not.
    api::DeviceProfile p = *standIn_.deviceProfile(profileId_);
    p.set_description("{\"mapping\":3}");
    // NONE is sent on purpose: the manager is expected to store JS whatever runtime the caller
    // gives.
    p.set_payload_codec_runtime(api::NONE);
    // A failed announcement does not undo or fail the update. ChirpStack already has the new
    // profile, so the result stays Success and only a WARN line tells of it.
    events_.succeed = false;
    EXPECT_EQ(manager_->updateDeviceProfile(p), BridgeStatus::Success);
    EXPECT_EQ(standIn_.deviceProfile(profileId_)->description(), "{\"mapping\":3}");
    EXPECT_EQ(standIn_.deviceProfile(profileId_)->payload_codec_runtime(), api::JS);
    // The last case of the loop emptied the list and announced nothing, so the single id here
    // comes from this update.
    EXPECT_EQ(events_.published, std::vector<std::string>{profileId_});
    const std::string& log = output();
    EXPECT_NE(
        log.find("[INFO] [bridge/chirp] Cannot update device profile with id: " + profileId_ +
                 " - it is currently used by devices, and some of the changes require it to be unused\n"),
        std::string::npos);
    EXPECT_NE(
        log.find("[ERROR] [bridge/chirp] Cannot update undefined device profile: profile ID is empty\n"),
        std::string::npos);
    EXPECT_NE(log.find("[WARN] [bridge/chirp] Failed to announce device profile update for id: " +
                       profileId_ + "\n"),
              std::string::npos);
}

// The profile "abcd" is there first, so a lookup that matched parts of names would take "abc" for
// a duplicate. Only an equal name counts: "abc" can be created once, and "ab" finds nothing
// although two names begin with it.
TEST_F(BridgeChirpTest, ProfileNamesAreUnique) {
    addProfile("abcd");
    api::DeviceProfile profile;
    profile.set_tenant_id(tenantId_);
    profile.set_name("abc");
    std::string id;
    EXPECT_EQ(manager_->createDeviceProfile(profile, id), BridgeStatus::Success);
    EXPECT_EQ(standIn_.deviceProfile(id)->name(), "abc");
    // A value the manager would not write, to show that a refused creation leaves the caller's id
    // as it was.
    std::string again = "untouched";
    EXPECT_EQ(manager_->createDeviceProfile(profile, again), BridgeStatus::AlreadyExists);
    EXPECT_EQ(again, "untouched");
    EXPECT_EQ(manager_->findDeviceProfileByName("abc")->id(), id);
    EXPECT_FALSE(manager_->findDeviceProfileByName("ab"));

    standIn_.injectStatus("/api.DeviceProfileService/Create", StatusCode::INTERNAL, "no", 1);
    // A new name, so that the request passes the duplicate check and gets as far as the injected
    // failure of Create.
    profile.set_name("other");
    EXPECT_EQ(manager_->createDeviceProfile(profile, again), BridgeStatus::Internal);
    EXPECT_NE(
        output().find("[WARN] [bridge/chirp] Device profile with name: abc already exists in ChirpStack, "
                      "cannot create it.\n"),
        std::string::npos);
}

TEST_F(BridgeChirpTest, ProfileOfADevice) {
    addDevice(kEui, profileId_, appId_);
    const auto profile = manager_->getDeviceProfileOfDevice(kEui);
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->id(), profileId_);
    EXPECT_FALSE(ChirpStackBridgeManager::isThirdPartyProfile(*profile));
    // The script that addProfile() stores with each profile, reached here through the device's
    // EUI.
    EXPECT_EQ(manager_->getCodecScriptOfDevice(kEui),
              std::optional<std::string>("function decodeUplink(input) { return {data: {}}; }"));
    EXPECT_FALSE(manager_->getDeviceProfileOfDevice("0000000000000009"));
    EXPECT_FALSE(manager_->getDeviceProfile("6a4b8c1d-2e3f-4a5b-8c7d-9e0f1a2b3c4d"));
}

// The EUIs count up from 0x1000. Of 501 devices the first 500 come back, so the last one is 0x1000
// + 499 = 0x11f3, and 0x11f4 is left out without any sign to the caller.
TEST_F(BridgeChirpTest, ListingByProfileReadsOnePageOf500) {
    for (int i = 0; i < 501; ++i) {
        // Sixteen hex digits and the terminating zero.
        char eui[17];
        std::snprintf(eui, sizeof(eui), "%016x", 0x1000 + i);
        addDevice(eui, profileId_, appId_);
    }
    const auto devices = manager_->listDevicesByProfile(profileId_);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 500u);
    EXPECT_EQ(devices->front().dev_eui(), "0000000000001000");
    EXPECT_EQ(devices->back().dev_eui(), "00000000000011f3");
    standIn_.injectStatus("/api.DeviceService/List", StatusCode::UNAVAILABLE, "down", 1);
    // A failed listing gives an empty optional, which a caller can tell from a profile without
    // devices.
    EXPECT_FALSE(manager_->listDevicesByProfile(profileId_));
}

// The last argument of enqueueDownlink() asks for the queue check. With true, an item is sent only
// if the device's queue is empty; with false, it is sent without looking.
TEST_F(BridgeChirpTest, DownlinksAreHeldBackOnlyWhenAskedTo) {
    addDevice(kEui, profileId_, appId_);
    api::DeviceQueueItem item;
    item.set_dev_eui(kEui);
    item.set_f_port(10);
    item.set_confirmed(true);

    api::DeviceQueueItem queued;
    EXPECT_EQ(manager_->enqueueDownlink(item, queued, true), BridgeStatus::Success);
    EXPECT_FALSE(queued.id().empty());
    EXPECT_EQ(queued.f_port(), 10u);
    EXPECT_TRUE(queued.confirmed());
    EXPECT_EQ(standIn_.queue(kEui).size(), 1u);

    api::DeviceQueueItem held;
    EXPECT_EQ(manager_->enqueueDownlink(item, held, true), BridgeStatus::Success);
    // A downlink that was held back also returns Success. The empty id is what tells the caller
    // that nothing was queued.
    EXPECT_TRUE(held.id().empty());
    EXPECT_EQ(standIn_.queue(kEui).size(), 1u);

    // From here the journal holds only later calls, so the count of zero below shows that an
    // enqueue without the check does not even read the queue.
    standIn_.clearJournal();
    api::DeviceQueueItem second;
    EXPECT_EQ(manager_->enqueueDownlink(item, second, false), BridgeStatus::Success);
    EXPECT_EQ(standIn_.queue(kEui).size(), 2u);
    EXPECT_EQ(standIn_.callCount("/api.DeviceService/GetQueue"), 0u);

    // A queue that cannot be read does not hold the downlink back.
    standIn_.injectStatus("/api.DeviceService/GetQueue", StatusCode::UNAVAILABLE, "down", 1);
    // Two items are queued at this point, yet the answer is false: after a failed read the manager
    // assumes an empty queue, so that a downlink is sent twice sooner than not at all.
    EXPECT_FALSE(manager_->hasQueuedDownlink(kEui));

    struct Case {
        const char* name;
        StatusCode injected;
        BridgeStatus want;
    };
    for (const Case& c : {Case{"not found", StatusCode::NOT_FOUND, BridgeStatus::NotFound},
                          Case{"unavailable", StatusCode::UNAVAILABLE, BridgeStatus::Unavailable},
                          Case{"invalid", StatusCode::INVALID_ARGUMENT, BridgeStatus::InvalidArgument}}) {
        SCOPED_TRACE(c.name);
        standIn_.injectStatus("/api.DeviceService/Enqueue", c.injected, "injected", 1);
        api::DeviceQueueItem none;
        EXPECT_EQ(manager_->enqueueDownlink(item, none, false), c.want);
        EXPECT_TRUE(none.id().empty());
    }
    const std::string& log = output();
    EXPECT_NE(log.find("[DEBUG] [bridge/chirp] Skipping downlink: a payload is already queued for device "
                       "0102030405060708\n"),
              std::string::npos);
    EXPECT_NE(log.find("[TRACE] [bridge/chirp] Device 0102030405060708 has 1 item(s) currently queued in "
                       "ChirpStack\nItem(s) details: "),
              std::string::npos);
    EXPECT_NE(
        log.find("[WARN] [bridge/chirp] Failed to get queue items for device 0102030405060708, assuming "
                 "payload is not queued\n"),
        std::string::npos);
    // Each refused enqueue is one line, written where ChirpStack's answer came in.
    EXPECT_NE(log.find("[ERROR] [chirp/deviceApi] [gRPC status: 14] Failed to enqueue device queue item: "
                       "injected\n"),
              std::string::npos);
    EXPECT_EQ(log.find("Failed to enqueue downlink"), std::string::npos);
    // Looks at the calls since the journal was emptied above.
    expectEveryCallAuthorized();
}

// The answer would take 5000 ms and the call may last 300 ms, so it ends with DEADLINE_EXCEEDED.
// That code has no result of its own and becomes OtherFailure, not Unavailable, and the caller's
// item stays without an id.
TEST_F(BridgeChirpTest, AHungEnqueueEndsAtTheDeadlineAsAFailure) {
    addDevice(kEui, profileId_, appId_);
    standIn_.injectDelay("/api.DeviceService/Enqueue", milliseconds(5000));
    // The fixture connected with the ordinary deadline; only the enqueue gets the short one.
    connection_->setCallTimeoutForTesting(milliseconds(300));
    api::DeviceQueueItem item;
    item.set_dev_eui(kEui);
    item.set_f_port(10);
    api::DeviceQueueItem queued;
    EXPECT_EQ(manager_->enqueueDownlink(item, queued, false), BridgeStatus::OtherFailure);
    EXPECT_TRUE(queued.id().empty());
    EXPECT_NE(
        output().find("[ERROR] [chirp/deviceApi] [gRPC status: 4] Failed to enqueue device queue item: "),
        std::string::npos);
}

}  // namespace
}  // namespace qim::bridge::core::testing
