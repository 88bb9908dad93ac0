/*
 * Tests the BACnet manager's device index guard, datalink choice, timers, loop life cycle and
 * frame dispatch. The loop tests give the manager a Recorder in place of the library: it feeds
 * queued frames to the loop, notes what the loop calls and supplies a clock that moves only when
 * the test steps it. The loop runs on its own thread, so tests poll with waitFor and read the
 * Recorder under its mutex. The calls point back into the Recorder, so the loop must be stopped
 * before the Recorder goes out of scope.
 */
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "apps/bacnet-gate/BacnetDatalinkIpService.h"
#include "apps/bacnet-gate/BacnetDatalinkMstpService.h"
#include "apps/bacnet-gate/BacnetLoopService.h"
#include "apps/bacnet-gate/BacnetModeObjectService.h"
#include "apps/bacnet-gate/BacnetObjectTable.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "apps/bacnet-gate/tests/BacnetGateTestSupport.h"
#include "bacnet/stack/Stack.h"
#include "bridge/core/ComActivityPublisher.h"
#include "foundation/base/Constants.h"
#include "testing/BusRecorder.h"
#include "testing/WaitFor.h"

namespace qim::bacnetgate::testing {
namespace {

using namespace std::chrono_literals;
using qim::testing::waitFor;
using Clock = BacnetStackCalls::Clock;

// What the loop handed to the library, and a clock the test steps.
struct Recorder {
    // Guards every field below: the loop thread writes them through calls() while the test reads
    // or changes them.
    std::mutex mutex;
    Clock::time_point now = Clock::time_point(100h);
    std::deque<std::vector<std::uint8_t>> toReceive;
    int npduFrames = 0;
    int routedFrames = 0;
    std::vector<int> routedNetworks;
    // One entry for each call, so the size gives the number of runs and the sum the time handed
    // over.
    std::vector<long long> seconds[4];       // datalink, DCC, dlenv, COV
    std::vector<long long> milliseconds[2];  // Device, TSM
    bool throwOnReceive = false;
    std::vector<unsigned> waits;  // of each receive
    int wakes = 0;
    bool roundDue = false;

    BacnetStackCalls calls() {
        BacnetStackCalls c;
        c.now = [this] {
            std::lock_guard lock(mutex);
            return now;
        };
        c.receive = [this](bacnet::BACNET_ADDRESS* src, std::uint8_t* pdu, std::uint16_t max,
                           unsigned waitMs) -> std::uint16_t {
            std::unique_lock lock(mutex);
            waits.push_back(waitMs);
            if (throwOnReceive) {
                throw std::runtime_error("the datalink went away");
            }
            if (toReceive.empty()) {
                // Unlocked before the sleep, so that the test can step the clock or queue a change
                // meanwhile. The sleep is 2 ms whatever waitMs asks: the loop soon comes round
                // again and sees the change, without spinning.
                lock.unlock();
                std::this_thread::sleep_for(2ms);
                return 0;
            }
            const auto frame = toReceive.front();
            toReceive.pop_front();
            *src = bacnet::BACNET_ADDRESS{};
            src->mac_len = 1;
            src->mac[0] = 2;
            // A frame longer than the loop's buffer is cut to max rather than written past its
            // end.
            const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(frame.size(), max));
            std::copy_n(frame.begin(), n, pdu);
            return n;
        };
        c.npduHandler = [this](bacnet::BACNET_ADDRESS*, std::uint8_t*, std::uint16_t) {
            std::lock_guard lock(mutex);
            ++npduFrames;
        };
        c.routingNpduHandler = [this](bacnet::BACNET_ADDRESS*, const int* dnets, std::uint8_t*,
                                      std::uint16_t) {
            std::lock_guard lock(mutex);
            ++routedFrames;
            // Copies exactly two entries, a network and the end mark, so the caller's list must
            // have at least two.
            routedNetworks.assign(dnets, dnets + 2);
        };
        auto record = [this](std::vector<long long>& into) {
            // The lambda refers to the member vector itself, not to a copy. Its parameter is auto
            // because the timers it is assigned to need not share an argument type.
            return [this, &into](auto value) {
                std::lock_guard lock(mutex);
                into.push_back(static_cast<long long>(value));
            };
        };
        c.wake = [this] {
            std::lock_guard lock(mutex);
            ++wakes;
        };
        c.covRoundDue = [this] {
            std::lock_guard lock(mutex);
            return roundDue;
        };
        c.datalinkMaintenanceTimer = record(seconds[0]);
        c.dccTimerSeconds = record(seconds[1]);
        c.dlenvMaintenanceTimer = record(seconds[2]);
        c.covTimerSeconds = record(seconds[3]);
        c.deviceTimer = record(milliseconds[0]);
        c.tsmTimerMilliseconds = record(milliseconds[1]);
        return c;
    }
    void advance(Clock::duration d) {
        std::lock_guard lock(mutex);
        now += d;
    }
    // Takes a reference so that the field is read here, under the lock; passed by value it would
    // be read by the caller before the lock is taken.
    int count(const int& field) {
        std::lock_guard lock(mutex);
        return field;
    }
};

long long sum(const std::vector<long long>& values) {
    long long total = 0;
    for (const long long v : values) total += v;
    return total;
}

TEST_F(BacnetManagerTest, GuardRestoresTheIndexWhenTheWorkThrows) {
    ASSERT_TRUE(bacnet::Set_Routed_Device_Object_Index(3));
    try {
        // The throw destroys this guard before the handler is entered, so index 3 must be back by
        // the last check.
        DeviceIndexGuard guard(*manager, 7);
        ASSERT_TRUE(guard);
        EXPECT_EQ(bacnet::Get_Routed_Device_Object_Index(), 7);
        throw std::runtime_error("work failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(bacnet::Get_Routed_Device_Object_Index(), 3);
}

TEST_F(BacnetManagerTest, GuardsNestAndEachRestoresItsOwn) {
    ASSERT_TRUE(bacnet::Set_Routed_Device_Object_Index(1));
    {
        DeviceIndexGuard outer(*manager, 2);
        ASSERT_TRUE(outer);
        {
            // Taken on the thread where the outer guard is still alive, so the stack mutex must
            // let its holder in again.
            DeviceIndexGuard inner(*manager, 5);
            ASSERT_TRUE(inner);
            EXPECT_EQ(bacnet::Get_Routed_Device_Object_Index(), 5);
        }
        EXPECT_EQ(bacnet::Get_Routed_Device_Object_Index(), 2);
    }
    EXPECT_EQ(bacnet::Get_Routed_Device_Object_Index(), 1);
}

TEST_F(BacnetManagerTest, GuardThatCannotSelectHoldsNothing) {
    {
        DeviceIndexGuard guard(*manager, 501);
        EXPECT_FALSE(guard);
        // Another thread can take the stack mutex: the failed guard released it.
        std::thread other([&] {
            // Tried from a second thread because the test's own thread could re-enter the mutex
            // even if the guard still held it.
            EXPECT_TRUE(manager->stackMutex().try_lock());
            manager->stackMutex().unlock();
        });
        other.join();
    }
    EXPECT_EQ(bacnet::Get_Routed_Device_Object_Index(), 0);
    EXPECT_TRUE(logs->sink->has("[ERROR] [bridge/bacnet] Failed to select BACnet stack device index 501"));
}

TEST_F(BacnetManagerTest, ObjectTableHoldsTheTenTypesDeviceFirst) {
    const auto table = buildBacnetObjectTable(logs->manager);
    ASSERT_TRUE(table);
    // The comparison covers the order as well as the content; 8 is the Device type.
    const std::vector<int> want = {8, 56, 0, 1, 2, 3, 4, 5, 23, 40, 1024};
    std::vector<int> types;
    for (const auto& record : *table) types.push_back(record.Object_Type);
    EXPECT_EQ(types, want);
}

struct DatalinkChoiceCase {
    const char* name;
    std::optional<int> ip;  // none: no value stored
    std::optional<int> mstp;
    bool wantIp;
};

TEST_F(BacnetManagerTest, TheFirstSelectedDatalinkFlagWins) {
    // IP is the choice unless MS/TP alone is set: 0/0, 1/1 and two nulls give IP, and only 0/1
    // gives MS/TP.
    const DatalinkChoiceCase cases[] = {
        {"neither set", 0, 0, true},
        {"both set", 1, 1, true},
        {"MS/TP only", 0, 1, false},
        {"no values", std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = [&](const char* key, std::optional<int> value) {
            if (value) {
                ASSERT_TRUE(conf->db().setValue<int>(key, *value));
            } else {
                // setValue<int> can store only a number, so the null is written by SQL on a second
                // connection. UPDATE needs an existing row, and the earlier cases have stored both
                // keys.
                SQLite::Database db(foundation::constants::ConfDbFolder() + "/configuration.db",
                                    SQLite::OPEN_READWRITE);
                SQLite::Statement update(db, "UPDATE settings SET value = NULL WHERE key = ?");
                update.bind(1, key);
                update.exec();
            }
        };
        store("bacnet.ip.enabled", c.ip);
        store("bacnet.mstp.enabled", c.mstp);
        // The same manager is initialised again for each case, so init() has to read the flags
        // afresh and replace the services it chose before.
        ASSERT_TRUE(manager->init());
        EXPECT_EQ(dynamic_cast<BacnetDatalinkIpService*>(manager->datalinkService()) != nullptr, c.wantIp);
        EXPECT_EQ(dynamic_cast<BacnetDatalinkMstpService*>(manager->datalinkService()) != nullptr, !c.wantIp);
        // Without a virtual-device mode yet, both view-mode flags give the gateway-only object mode.
        EXPECT_NE(dynamic_cast<BacnetModeObjectService*>(manager->viewModeService()), nullptr);
    }
}

struct TimerCase {
    const char* name;
    std::vector<std::chrono::milliseconds> gaps;  // the time before each pass
    int runs;
    long long seconds;
    long long milliseconds;
};

// The timers run once more than 1000 ms have passed since their last run. Millisecond timers get
// the whole gap; second timers get whole seconds and the rest is carried. In the 2.7 s case the
// first pass hands over 2 s and keeps 700 ms; 900 ms is too short; at 1100 ms the timers run, and
// 700 + 1100 = 1800 gives 1 s more. That makes 2 runs, 3 s and 2700 + 1100 = 3800 ms.
const TimerCase kTimerCases[] = {
    {"ten passes 1.4 s apart carry their fractions", std::vector<std::chrono::milliseconds>(10, 1400ms), 10,
     14, 14000},
    {"exactly one second is not yet more than one", {1000ms}, 0, 0, 0},
    {"the first pass after the second runs them", {1000ms, 1ms}, 1, 1, 1001},
    {"a long dispatch of 2.7 s, then the next interval counts from now", {2700ms, 900ms, 200ms}, 2, 3, 3800},
    {"passes of 0.6 s: every other one runs", std::vector<std::chrono::milliseconds>(6, 600ms), 3, 3, 3600},
};

TEST_F(BacnetManagerTest, TimersCarryTheirRemainders) {
    for (const auto& c : kTimerCases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        // A new manager for each case, so that no remainder or last run time is carried over from
        // the one before.
        manager = std::make_unique<BacnetManager>(*conf, core->getBridgeDbManager(), core->getBridgeManager(),
                                                  *events, *chirpBridge, logs->manager);
        initManager(std::nullopt, recorder.calls());
        for (const auto gap : c.gaps) {
            recorder.advance(gap);
            // The loop is not started here: the test makes each pass itself, holding the stack
            // mutex round it.
            std::lock_guard lock(manager->stackMutex());
            manager->loopService()->runTimers();
        }
        for (const auto& s : recorder.seconds) {
            EXPECT_EQ(static_cast<int>(s.size()), c.runs);
            EXPECT_EQ(sum(s), c.seconds);
        }
        for (const auto& ms : recorder.milliseconds) {
            EXPECT_EQ(static_cast<int>(ms.size()), c.runs);
            EXPECT_EQ(sum(ms), c.milliseconds);
        }
    }
}

TEST_F(BacnetManagerTest, TheLoopWaitsUntilSomethingIsDue) {
    Recorder recorder;
    initManager(std::nullopt, recorder.calls());
    ASSERT_TRUE(manager->start()) << logs->sink->all();
    // Gives 0 before the first receive, which matches none of the waits expected below.
    const auto lastWait = [&] {
        std::lock_guard lock(recorder.mutex);
        return recorder.waits.empty() ? 0U : recorder.waits.back();
    };
    // Idle, the timers having just run: until their next run, a second and a millisecond away.
    ASSERT_TRUE(waitFor([&] { return lastWait() == 1001; }));
    // 0.7 s on, the timers run in 0.3 s, once more than a second has passed.
    recorder.advance(700ms);
    // 1001 less the 700 ms already gone.
    ASSERT_TRUE(waitFor([&] { return lastWait() == 301; }));
    // They ran: their next run is a second away again.
    recorder.advance(400ms);
    ASSERT_TRUE(waitFor([&] { return lastWait() == 1001; }));
    {
        std::lock_guard lock(recorder.mutex);
        // 1100 ms had passed: one whole second is handed over and 100 ms carried. The carried part
        // does not bring the next run forward, so the wait was 1001 and not 901.
        EXPECT_EQ(recorder.seconds[1], std::vector<long long>{1});
    }
    // While a COV round is due: the rest of the burst at its pace.
    {
        std::lock_guard lock(recorder.mutex);
        recorder.roundDue = true;
    }
    ASSERT_TRUE(waitFor([&] { return lastWait() == bacnet::COV_BURST_WAIT_MS; }));
    {
        std::lock_guard lock(recorder.mutex);
        recorder.roundDue = false;
    }
    // The clock has not moved during the round, so the wait returns to the full interval.
    ASSERT_TRUE(waitFor([&] { return lastWait() == 1001; }));
    // A bridge event's round and a stop end the wait.
    manager->loopService()->wake();
    // Read without polling: wake() and stop() must each have called the library's wake once by the
    // time they return.
    EXPECT_EQ(recorder.count(recorder.wakes), 1);
    manager->stop();
    EXPECT_EQ(recorder.count(recorder.wakes), 2);
}

TEST_F(BacnetManagerTest, StopBeforeStartAndStartTwice) {
    Recorder recorder;
    // The manager is not even initialised yet; stop() must only log and return.
    manager->stop();
    EXPECT_TRUE(logs->sink->has("[DEBUG] [bridge/bacnet] BACnet manager not running, ignoring stop call"));
    initManager(std::nullopt, recorder.calls());
    ASSERT_TRUE(manager->start()) << logs->sink->all();
    EXPECT_TRUE(manager->start());
    EXPECT_TRUE(logs->sink->has("[WARN] [bridge/bacnet] BACnet manager already running"));
    ASSERT_TRUE(waitFor([&] { return logs->sink->has("[DEBUG] [bridge/bacnet] Starting BACnet loop"); }));
    // A single line shows that the second start() returned true without starting another loop.
    EXPECT_EQ(logs->sink->count("[DEBUG] [bridge/bacnet] Starting BACnet loop"), 1);
    manager->stop();
    // Checked at once, without waitFor, so stop() must return only after the loop has ended and
    // logged it.
    EXPECT_FALSE(manager->isRunning());
    EXPECT_TRUE(logs->sink->has("[DEBUG] [bridge/bacnet/loop] BACnet loop is over"));
    // A stopped manager starts again.
    ASSERT_TRUE(manager->start());
    EXPECT_TRUE(manager->isRunning());
    // Before the recorder the loop calls goes away.
    manager->stop();
}

TEST_F(BacnetManagerTest, ALoopThatEndsByItselfWakesTheWaiter) {
    Recorder recorder;
    initManager(std::nullopt, recorder.calls());
    ASSERT_TRUE(manager->start());
    {
        std::lock_guard lock(recorder.mutex);
        recorder.throwOnReceive = true;
    }
    std::unique_lock lock(manager->waitMutex());
    // The predicate also covers a loop that died before the wait began, when the notification
    // would already have passed. The limit turns a missing wake into a failure instead of a hang.
    EXPECT_TRUE(manager->waitCondition().wait_for(lock, 10s, [&] { return !manager->isRunning(); }));
    lock.unlock();
    EXPECT_TRUE(logs->sink->has("[ERROR] [bridge/bacnet] BACnet loop died unexpectedly"));
    manager->stop();
}

TEST_F(BacnetManagerTest, AFrameBurstIsFoldedIntoAFewBusNotices) {
    qim::testing::BusRecorder bus;
    ASSERT_TRUE(mqtt->subscribe("bridge/com/rx", [&bus](const char* topic, const void* payload, int length) {
        bus.record(topic, payload, length);
    }));
    // The broker must know the subscription before the loop starts, or the first notice could be
    // lost.
    ASSERT_TRUE(waitFor([&] { return broker->subscribeCount("bacnet-gate-unit", "bridge/com/rx") > 0; }));
    Recorder recorder;
    constexpr int kFrames = 200;
    for (int i = 0; i < kFrames; ++i) {
        // A global Who-Is: version 1, a control octet announcing a destination, network 0xffff,
        // address length 0, hop count 255, then unconfirmed request, service 8.
        recorder.toReceive.push_back({0x01, 0x20, 0xff, 0xff, 0x00, 0xff, 0x10, 0x08});
    }
    initManager(std::nullopt, recorder.calls());
    // Taken before the loop starts, so that the elapsed time covers every window of the burst.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(manager->start()) << logs->sink->all();
    ASSERT_TRUE(waitFor([&] { return recorder.count(recorder.npduFrames) == kFrames; }));
    // The first notice at once, the rest folded into one at the end of each window: on a quiet machine
    // a handful for the 200 frames, never more than the windows the burst lasted.
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/com/rx") >= 1; }));
    // Leaves time for the notice that closes the last window, and for any surplus one, to reach
    // the bus before counting.
    std::this_thread::sleep_for(300ms);
    const std::size_t notices = bus.count("bridge/com/rx");
    EXPECT_LE(notices, qim::testing::FoldedNoticesAtMost(
                           std::chrono::steady_clock::now() - start,
                           std::chrono::milliseconds(bridge::core::ThrottledNotice::kWindowMs)));
    manager->stop();
}

struct ModeCase {
    const char* name;
    std::optional<std::uint16_t> virtualNetwork;
};

TEST_F(BacnetManagerTest, FramesReachTheRoutingHandlerOnlyWithAVirtualNetwork) {
    for (const ModeCase& c : {ModeCase{"object mode", std::nullopt}, ModeCase{"device mode", 7}}) {
        SCOPED_TRACE(c.name);
        // The stack is shared by the process, so devices and routing set up for the first mode
        // would otherwise still be there in the second.
        bacnet::StackContext::Instance().reset();
        Recorder recorder;
        // Three global Who-Is.
        for (int i = 0; i < 3; ++i)
            recorder.toReceive.push_back({0x01, 0x20, 0xff, 0xff, 0x00, 0xff, 0x10, 0x08});
        manager = std::make_unique<BacnetManager>(*conf, core->getBridgeDbManager(), core->getBridgeManager(),
                                                  *events, *chirpBridge, logs->manager);
        initManager(c.virtualNetwork, recorder.calls());
        ASSERT_TRUE(manager->start()) << logs->sink->all();
        const bool routed = c.virtualNetwork.has_value();
        ASSERT_TRUE(waitFor(
            [&] { return recorder.count(routed ? recorder.routedFrames : recorder.npduFrames) == 3; }));
        // A pass without a frame still runs the timers once a second has passed.
        recorder.advance(1500ms);
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard lock(recorder.mutex);
            return !recorder.seconds[1].empty();
        }));
        manager->stop();
        // The loop has ended, so a zero here is final and not merely a frame yet to come.
        EXPECT_EQ(recorder.count(routed ? recorder.npduFrames : recorder.routedFrames), 0);
        if (routed) {
            // The handler gets the virtual network's number followed by -1 as the end of the list.
            EXPECT_EQ(recorder.routedNetworks, (std::vector<int>{7, -1}));
        }

        // The announcements at start: the gateway's I-Am, and the router's in device mode only.
        bool iAm = false;
        bool router = false;
        bacnet::MemoryDatalink::Frame frame;
        while (client->takeFrame(frame, 200ms)) {
            // Version 1, control 0x80 for a network layer message, type 1 for
            // I-Am-Router-To-Network, then network 7 in two octets. The whole frame must match.
            const std::vector<std::uint8_t> routerToSeven = {0x01, 0x80, 0x01, 0x00, 0x07};
            router = router || frame.npdu == routerToSeven;
            // An unconfirmed I-Am (service 0) of device 10000 after the network header.
            const std::vector<std::uint8_t> iAmOf10000 = {0x10, 0x00, 0xc4, 0x02, 0x00, 0x27, 0x10};
            // Searched for, not compared, because a network header comes before it and more I-Am
            // fields after it. 0xc4 tags a 4-octet object identifier; 0x02002710 is type 8
            // (Device) shifted left by 22 bits plus instance 0x2710, which is 10000.
            iAm = iAm || std::search(frame.npdu.begin(), frame.npdu.end(), iAmOf10000.begin(),
                                     iAmOf10000.end()) != frame.npdu.end();
        }
        EXPECT_TRUE(iAm);
        // Fails both ways: on a missing router announcement in device mode and on one sent in
        // object mode.
        EXPECT_EQ(router, routed);
    }
}

}  // namespace
}  // namespace qim::bacnetgate::testing
