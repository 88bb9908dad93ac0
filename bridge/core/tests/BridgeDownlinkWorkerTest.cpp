#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/core/BridgeDownlinkWorker.h"
#include "bridge/core/tests/BridgeCoreFixture.h"
#include "foundation/logger/LogLevel.h"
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

}  // namespace
}  // namespace qim::bridge::core::testing
