/*
 * Builds a BACnet manager with real collaborators, joins it to an in-memory link and reads back
 * what it sends. SetUp makes the collaborators first, since the manager takes references to them;
 * initManager puts in the library calls and factories before init(); TearDown stops the manager,
 * then MQTT, and frees them in reverse order. The stack context is shared by the whole process, so
 * it is reset at both ends of a test.
 */
#include "apps/bacnet-gate/tests/BacnetGateTestSupport.h"

#include <span>
#include <variant>

#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "apps/bacnet-gate/IBacnetManagerHolder.h"
#include "apps/core-gate/frame/GlobalManager.h"
#include "bacnet/stack/Stack.h"
#include "bacnet/stack/codec/Codec.h"

namespace qim::bacnetgate::testing {

std::vector<HeardNotification> TakeCovNotifications(bacnet::MemoryDatalink& link,
                                                    std::chrono::milliseconds wait) {
    using namespace bacnet;
    std::vector<HeardNotification> out;
    MemoryDatalink::Frame frame;
    // The wait starts anew for each frame, so a steady stream can keep this going longer than
    // wait; the first silence of that length ends it.
    while (link.takeFrame(frame, wait)) {
        BACNET_NPDU_DATA npdu;
        const int h = bacnet_npdu_decode(frame.npdu.data(), static_cast<std::uint16_t>(frame.npdu.size()),
                                         nullptr, nullptr, &npdu);
        // Besides a failed decode, this drops a frame too short for the two octets read below:
        // after a 2-octet header it takes at least 4.
        if (h < 0 || frame.npdu.size() < static_cast<std::size_t>(h) + 2) continue;
        std::span<const std::uint8_t> apdu(frame.npdu.data() + h,
                                           frame.npdu.size() - static_cast<std::size_t>(h));
        if (apdu[0] != 0x10 || apdu[1] != SERVICE_UNCONFIRMED_COV_NOTIFICATION) continue;
        Reader r(apdu.subspan(2));
        const auto pid = decodeCtx<std::uint64_t>(r, 0);
        const auto device = pid ? decodeCtx<ObjectId>(r, 1) : std::nullopt;
        // Each decode moves the reader on, so these terms must stay in wire order: device, object,
        // time remaining, then the list of values, of which only the first entry is read. A device
        // implies a process identifier, so *pid is valid further down.
        if (!device || !decodeCtx<ObjectId>(r, 2) || !decodeCtx<std::uint64_t>(r, 3) || !r.readOpening(4) ||
            !decodeCtx<Enumerated>(r, 0) || !r.readOpening(2)) {
            continue;
        }
        const auto value = decodeAppValue(r);
        if (value && std::holds_alternative<float>(*value)) {
            out.push_back(HeardNotification{device->instance, static_cast<std::uint32_t>(*pid),
                                            std::get<float>(*value)});
        }
    }
    return out;
}

namespace {

// A program that makes nothing and only hands out the test's manager.
class ManagerHolderProgram : public app::GlobalManager, public IBacnetManagerHolder {
public:
    static inline BacnetManager* held = nullptr;
    BacnetManager* getBacnetManager() const override { return held; }

protected:
    bool init() override { return true; }
};

}  // namespace

RunningManagerScope::RunningManagerScope(BacnetManager& manager) {
    // Set before the instance is created and cleared after it is destroyed. The pointer is static
    // and not owned, so two scopes alive at once would share it.
    ManagerHolderProgram::held = &manager;
    app::GlobalManager::CreateInstance<ManagerHolderProgram>();
}

RunningManagerScope::~RunningManagerScope() {
    app::GlobalManager::DestroyInstance();
    ManagerHolderProgram::held = nullptr;
}

bool StandInViewMode::setup() {
    // Index 0 stays selected while the gateway device is set up; if it cannot be selected, nothing
    // is set up.
    DeviceIndexGuard guard(manager_, 0);
    return guard && setupGatewayDevice();
}

bool MemoryDatalinkService::setup() {
    DeviceIndexGuard guard(manager_, 0);
    if (!guard) {
        return false;
    }
    bacnet::datalink_set(node_);
    return true;
}

void BacnetManagerTest::SetUp() {
    bacnet::StackContext::Instance().reset();
    bacnet::debug_sink_set([](std::string_view) {});
    root = std::make_unique<qim::testing::TempRoot>();
    logs = std::make_unique<qim::testing::RecordingLoggerManager>();
    broker = std::make_unique<qim::testing::MosquittoBroker>();
    conf = std::make_unique<foundation::ConfManager>(logs->manager);
    // A failed ASSERT returns from SetUp and leaves the later members null; TearDown still runs,
    // hence its null checks.
    ASSERT_TRUE(conf->init()) << logs->sink->all();
    bridge::core::ChirpStackSettings settings;
    settings.uri = "127.0.0.1:1";
    settings.apiToken = "bacnet-gate-unit-token";
    chirp = std::make_unique<bridge::core::ChirpStackManager>(logs->manager, settings);
    mqtt = std::make_unique<foundation::MqttManager>(foundation::MqttSettings{"127.0.0.1", broker->port(), 2},
                                                     logs->manager, "bacnet-gate-unit");
    events = std::make_unique<bridge::core::BridgeEventManager>(logs->manager, *mqtt);
    chirpBridge = std::make_unique<bridge::core::ChirpStackBridgeManager>(logs->manager, *chirp, *events);
    core = std::make_unique<bridge::core::BridgeCoreManager>(logs->manager, *events, *chirpBridge);
    ASSERT_TRUE(core->init()) << logs->sink->all();
    ASSERT_TRUE(mqtt->init() && mqtt->start());
    manager = std::make_unique<BacnetManager>(*conf, core->getBridgeDbManager(), core->getBridgeManager(),
                                              *events, *chirpBridge, logs->manager);
}

void BacnetManagerTest::initManager(std::optional<std::uint16_t> virtualNetwork, BacnetStackCalls calls) {
    // Each call makes a new link and replaces client, so the frames of two managers in one test do
    // not mix.
    auto [node, peer] = bacnet::MemoryDatalink::CreatePair(1, 2);
    client = peer;
    manager->setStackCalls(std::move(calls));
    manager->setViewModeFactory(
        [virtualNetwork](BacnetManager& m) { return std::make_unique<StandInViewMode>(m, virtualNetwork); });
    manager->setDatalinkFactory(
        [node = node](BacnetManager& m) { return std::make_unique<MemoryDatalinkService>(m, node); });
    ASSERT_TRUE(manager->init()) << logs->sink->all();
}

void BacnetManagerTest::TearDown() {
    if (manager) {
        manager->stop();
    }
    // The object service's bus handlers reach the manager: the MQTT thread stops before it goes.
    if (mqtt) {
        mqtt->stop();
    }
    // The reverse of construction: core refers to chirpBridge and events, and events to mqtt.
    manager.reset();
    core.reset();
    chirpBridge.reset();
    events.reset();
    mqtt.reset();
    chirp.reset();
    conf.reset();
    bacnet::StackContext::Instance().reset();
    bacnet::debug_sink_set({});
}

}  // namespace qim::bacnetgate::testing
