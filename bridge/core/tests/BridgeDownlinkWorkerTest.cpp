#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/core/BridgeDownlinkWorker.h"
#include "bridge/core/tests/BridgeCoreFixture.h"
#include "foundation/logger/LogLevel.h"
#include "testing/ChildProcess.h"
#include "testing/WaitFor.h"

namespace qim::bridge::core::testing {
namespace {

using qim::testing::waitFor;
using std::chrono::seconds;

const std::string kEui = "0011223344556611";
constexpr const char* kEnqueue = "/api.DeviceService/Enqueue";

// A call deadline far beyond any stop this test accepts: a stop that waits for the call is seen.
class BridgeDownlinkWorkerTest : public BridgeCoreTest {
protected:
    BridgeDownlinkWorkerTest() { callTimeoutMs = 120000; }

    std::unique_ptr<BridgeDownlinkWorker> startWorker() {
        auto worker =
            std::make_unique<BridgeDownlinkWorker>(logs->manager, store(), bridge().getDownlinkService());
        EXPECT_TRUE(worker->start()) << logs->sink->all();
        return worker;
    }
    std::int64_t pendingRows() const { return queryInt("SELECT COUNT(*) FROM pending_config_downlinks"); }

    // The sensors' downlinks left waiting by an earlier run: recorded by a worker that never sent them.
    void leaveWaiting(const std::vector<std::string>& devEuis) {
        auto earlier =
            std::make_unique<BridgeDownlinkWorker>(logs->manager, store(), bridge().getDownlinkService());
        earlier->hold();
        ASSERT_TRUE(earlier->start()) << logs->sink->all();
        db::DevEuiRegIdsMap written;
        for (const auto& devEui : devEuis) {
            written[devEui] = {reg(devEui, "tx_period", true)->getId()};
        }
        ASSERT_TRUE(earlier->recordPending(written));
        earlier->stop();
        ASSERT_EQ(pendingRows(), static_cast<std::int64_t>(devEuis.size()));
    }

    // Another program on the same store, with a downlink worker of its own (released); its identity.
    std::string startSecondProgram(std::unique_ptr<qim::testing::ChildProcess>& program) {
        program = std::make_unique<qim::testing::ChildProcess>(
            std::vector<std::string>{BRIDGE_CORE_TEST_DOWNLINK_WORKER, standIn->target(), kBridgeToken,
                                     std::to_string(broker->port()), "100"});
        while (const auto line = program->readLine()) {
            if (line->starts_with("worker ")) {
                return line->substr(7);
            }
        }
        ADD_FAILURE() << "the second program did not start its worker";
        return {};
    }
};

// Whichever of the downlink's three ChirpStack calls hangs, a stop ends it at once, and the written
// sensor stays recorded for the next start, which sends its downlink once ChirpStack answers again.
TEST_F(BridgeDownlinkWorkerTest, AStopCancelsTheHungChirpStackCallAndKeepsTheDownlink) {
    ASSERT_EQ(createSensor(kEui, addProfile("own", kOwnBrandMapping, true)), BridgeStatus::Success);
    const std::int64_t tx = reg(kEui, "tx_period", true)->getId();
    const db::DevEuiRegIdsMap written{{kEui, {tx}}};
    const std::size_t queuedBefore = standIn->queue(kEui).size();

    for (const char* hung : {"/api.DeviceService/Get", "/api.DeviceProfileService/Get", kEnqueue}) {
        SCOPED_TRACE(hung);
        standIn->clearJournal();
        logs->sink->clear();
        standIn->injectDelay(hung, seconds(600));
        auto worker = startWorker();
        ASSERT_TRUE(worker->recordPending(written));
        worker->submit(written);
        ASSERT_TRUE(waitFor([&] { return standIn->callCount(hung) == 1U; })) << logs->sink->all();

        // The stop cancels the hung call rather than waiting for its deadline: the call ends as cancelled
        // (the INFO line below), which a call that ran to its deadline would not.
        worker->stop();
        const auto calls = standIn->journal();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().method, hung) << "no call after the cancelled one";
        EXPECT_TRUE(logs->sink->has(
            "[WARN] [downlink/worker] Stopping with 1 configuration downlink(s) not sent, kept for the next "
            "start: " +
            kEui))
            << logs->sink->all();
        EXPECT_EQ(logs->sink->all().find("trying again"), std::string::npos) << logs->sink->all();
        // The cancelled call is one INFO line; nothing says that the kept downlink will not be sent.
        EXPECT_EQ(logs->sink->countLevel(foundation::LogLevel::ERROR), 0) << logs->sink->all();
        int cancelled = 0;
        for (const auto& line : logs->sink->lines()) {
            cancelled += line.starts_with("[INFO]") && line.ends_with("cancelled by the stop") ? 1 : 0;
        }
        EXPECT_EQ(cancelled, 1) << logs->sink->all();
        EXPECT_EQ(logs->sink->all().find("will not be sent"), std::string::npos) << logs->sink->all();
        EXPECT_EQ(logs->sink->all().find("no configuration downlink"), std::string::npos)
            << logs->sink->all();
        EXPECT_EQ(pendingRows(), 1);
        EXPECT_EQ(standIn->queue(kEui).size(), queuedBefore);
        standIn->clearInjections();
    }

    // ChirpStack answers again: the next start sends what the stops kept.
    auto worker = startWorker();
    EXPECT_TRUE(waitFor([&] {
        return standIn->queue(kEui).size() == queuedBefore + 1 && pendingRows() == 0;
    })) << logs->sink->all();
    worker->stop();
}

// Held while ChirpStack has not answered, the worker sends nothing: a write stays recorded through a
// stop; the next start, held again, queues it, and released it goes out as one downlink.
TEST_F(BridgeDownlinkWorkerTest, AHeldWorkerSendsNothingUntilReleased) {
    ASSERT_EQ(createSensor(kEui, addProfile("own", kOwnBrandMapping, true)), BridgeStatus::Success);
    const std::int64_t tx = reg(kEui, "tx_period", true)->getId();
    const db::DevEuiRegIdsMap written{{kEui, {tx}}};
    const std::size_t queuedBefore = standIn->queue(kEui).size();
    standIn->clearJournal();

    auto held = std::make_unique<BridgeDownlinkWorker>(logs->manager, store(), bridge().getDownlinkService());
    held->hold();
    ASSERT_TRUE(held->start()) << logs->sink->all();
    ASSERT_TRUE(held->recordPending(written));
    held->submit(written);
    held->stop();
    EXPECT_TRUE(
        logs->sink->has("[WARN] [downlink/worker] Stopping with 1 configuration downlink(s) not sent, kept "
                        "for the next start: " +
                        kEui))
        << logs->sink->all();
    EXPECT_TRUE(standIn->journal().empty());
    EXPECT_EQ(pendingRows(), 1);

    auto next = std::make_unique<BridgeDownlinkWorker>(logs->manager, store(), bridge().getDownlinkService());
    next->hold();
    ASSERT_TRUE(next->start()) << logs->sink->all();
    EXPECT_TRUE(
        logs->sink->has("[INFO] [downlink/worker] Sending the configuration downlinks of 1 sensor(s) left "
                        "waiting by the last run once ChirpStack answers"))
        << logs->sink->all();
    EXPECT_TRUE(standIn->journal().empty());
    next->release();
    EXPECT_TRUE(waitFor([&] {
        return standIn->queue(kEui).size() == queuedBefore + 1 && pendingRows() == 0;
    })) << logs->sink->all();
    EXPECT_EQ(standIn->callCount(kEnqueue), 1U);
    next->stop();
}

// Two programs start on a store with downlinks left waiting, ChirpStack answering: each sensor gets
// exactly one, from whichever program claimed its row first.
TEST_F(BridgeDownlinkWorkerTest, EachDownlinkLeftWaitingIsSentByOneOfTwoPrograms) {
    const std::string profile = addProfile("own", kOwnBrandMapping, true);
    const std::vector<std::string> sensors = {"0011223344556621", "0011223344556622", "0011223344556623"};
    std::vector<std::size_t> queuedBefore;
    for (const auto& devEui : sensors) {
        ASSERT_EQ(createSensor(devEui, profile), BridgeStatus::Success);
        queuedBefore.push_back(standIn->queue(devEui).size());
    }
    leaveWaiting(sensors);
    standIn->clearJournal();

    std::unique_ptr<qim::testing::ChildProcess> second;
    BridgeDownlinkWorker::Settings settings;
    settings.watchInterval = std::chrono::milliseconds(100);
    auto here = std::make_unique<BridgeDownlinkWorker>(logs->manager, store(), bridge().getDownlinkService(),
                                                       settings);
    // Both at once: the second program's worker starts claiming while this one does.
    here->hold();
    ASSERT_TRUE(here->start()) << logs->sink->all();
    ASSERT_FALSE(startSecondProgram(second).empty());
    here->release();
    ASSERT_TRUE(waitFor([&] { return pendingRows() == 0; })) << logs->sink->all();
    // Both stopped: nothing can be sent any more.
    here->stop();
    second->writeLine("stop");
    const auto status = second->wait();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(standIn->callCount(kEnqueue), sensors.size());
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        EXPECT_EQ(standIn->queue(sensors[i]).size(), queuedBefore[i] + 1) << sensors[i];
    }
}

// The program that claimed a waiting downlink is killed before its downlink went out: the other program
// takes the claim over while it runs, and the sensor still gets one downlink, from it.
TEST_F(BridgeDownlinkWorkerTest, AClaimOfAKilledProgramIsTakenOverByAnother) {
    ASSERT_EQ(createSensor(kEui, addProfile("own", kOwnBrandMapping, true)), BridgeStatus::Success);
    const std::size_t queuedBefore = standIn->queue(kEui).size();
    leaveWaiting({kEui});
    standIn->clearJournal();
    // The first look-up of the sensor is held until the test lets it go: the second program has claimed
    // the row and is on its way to ChirpStack. Let go at the latest when the test ends.
    struct Gate {
        explicit Gate(qim::testing::ChirpStackStandIn& s) : standIn(s) {}
        qim::testing::ChirpStackStandIn& standIn;
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
        void letGo() {
            std::lock_guard lock(mutex);
            open = true;
            changed.notify_all();
        }
        ~Gate() {
            letGo();
            standIn.clearInjections();
        }
    } gate(*standIn);
    standIn->onServed("/api.DeviceService/Get", [&gate](const qim::testing::StandInCall&) {
        std::unique_lock lock(gate.mutex);
        if (gate.entered) {
            return;
        }
        gate.entered = true;
        gate.changed.notify_all();
        gate.changed.wait(lock, [&] { return gate.open; });
    });
    std::unique_ptr<qim::testing::ChildProcess> second;
    const std::string owner = startSecondProgram(second);
    ASSERT_FALSE(owner.empty());
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate.entered; }));
    }
    EXPECT_EQ(queryText("SELECT owner FROM pending_config_downlinks"), owner);

    BridgeDownlinkWorker::Settings settings;
    settings.watchInterval = std::chrono::milliseconds(100);
    auto here = std::make_unique<BridgeDownlinkWorker>(logs->manager, store(), bridge().getDownlinkService(),
                                                       settings);
    ASSERT_TRUE(here->start()) << logs->sink->all();
    // Claimed by a program that runs: left to it.
    EXPECT_EQ(here->waiting(), 0U);
    second->signal(SIGKILL);
    const auto status = second->wait();
    ASSERT_TRUE(status && WIFSIGNALED(*status));
    gate.letGo();

    ASSERT_TRUE(waitFor([&] { return pendingRows() == 0; })) << logs->sink->all();
    EXPECT_TRUE(logs->sink->has("[INFO] [downlink/worker] The configuration downlinks claimed by " + owner +
                                ", which no longer runs, are taken over"))
        << logs->sink->all();
    here->stop();
    EXPECT_EQ(standIn->callCount(kEnqueue), 1U);
    EXPECT_EQ(standIn->queue(kEui).size(), queuedBefore + 1);
}

}  // namespace
}  // namespace qim::bridge::core::testing
