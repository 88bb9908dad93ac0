// The background lookup of ChirpStack's tenant and application against the stand-in over loopback: what
// it says while it waits, the step it runs once ChirpStack answers, the ids it keeps, and its stop.
#include "bridge/core/ChirpStackLookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "bridge/core/tests/ChirpStackFixture.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/LogLevel.h"
#include "testing/RecordingLogger.h"
#include "testing/WaitFor.h"

namespace qim::bridge::core::testing {
namespace {

using qim::testing::waitFor;
using std::chrono::milliseconds;

constexpr const char* kLookupCall = "/api.TenantService/List";

// A lookup with short pauses and a reminder clock the test moves, on a connection opened (not
// resolved) with a short reconnection pause, and the configuration store on the test's root.
class ChirpStackLookupTest : public ChirpStackTest {
protected:
    void SetUp() override {
        ChirpStackTest::SetUp();
        conf = std::make_unique<foundation::ConfManager>(loggers_);
        ASSERT_TRUE(conf->init());
    }
    ChirpStackManager& open() {
        connection = std::make_unique<ChirpStackManager>(loggers_, settings());
        connection->setMaxReconnectBackoff(milliseconds(200));
        connection->open();
        return *connection;
    }
    std::unique_ptr<ChirpStackLookup> lookUp() {
        ChirpStackLookup::Settings s;
        s.firstPause = milliseconds(10);
        s.longestPause = milliseconds(50);
        s.reminderInterval = std::chrono::minutes(10);
        s.clock = [this] {
            return std::chrono::steady_clock::time_point{} + std::chrono::minutes(minutes.load());
        };
        auto lookup = std::make_unique<ChirpStackLookup>(log, *connection, &conf->db(), s);
        lookup->start([this] { ++answered; });
        return lookup;
    }
    bool logged(const std::string& start) const {
        for (const auto& line : log.lines()) {
            if (line.starts_with(start)) {
                return true;
            }
        }
        return false;
    }
    int countStarting(const std::string& start) const {
        int n = 0;
        for (const auto& line : log.lines()) {
            n += line.starts_with(start) ? 1 : 0;
        }
        return n;
    }

    qim::testing::RecordingLogger log;
    std::unique_ptr<foundation::ConfManager> conf;
    std::unique_ptr<ChirpStackManager> connection;
    std::atomic<int> minutes{0};
    std::atomic<int> answered{0};
};

// Away or refusing the token: one line saying what it waits for, a reminder once its interval is over,
// never an ERROR or FATAL line; once ChirpStack answers, one line, the ids kept and the step run once.
TEST_F(ChirpStackLookupTest, WaitsWithOneLineAndAReminderUntilChirpStackAnswersThenRunsTheStepOnce) {
    struct Case {
        const char* name;
        std::function<void()> away;
        std::function<void()> back;
        std::string waiting;
    };
    const Case cases[] = {
        {"away", [&] { standIn_.stop(); }, [&] { ASSERT_TRUE(standIn_.start()); },
         "ChirpStack could not be reached at " + standIn_.target() + " [gRPC status: 14]: "},
        {"token refused", [&] { standIn_.setToken("another-token"); }, [&] { standIn_.setToken(kToken); },
         "ChirpStack refused to list its tenants [gRPC status: 16]: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        minutes = 0;
        answered = 0;
        c.away();
        open();
        auto lookup = lookUp();
        ASSERT_TRUE(waitFor([&] { return logged("[WARN] [chirp] Waiting for ChirpStack: " + c.waiting); }))
            << log.all();
        minutes = 11;
        ASSERT_TRUE(waitFor([&] {
            return logged("[WARN] [chirp] Still waiting for ChirpStack: " + c.waiting);
        })) << log.all();
        EXPECT_FALSE(lookup->answered());
        EXPECT_EQ(answered.load(), 0);
        c.back();
        ASSERT_TRUE(waitFor([&] { return answered.load() == 1; }, std::chrono::seconds(60))) << log.all();
        EXPECT_TRUE(lookup->answered());
        EXPECT_EQ(connection->getTenantId(), tenantId_);
        EXPECT_EQ(conf->db().findText(ChirpStackLookup::kTenantIdKey), tenantId_);
        EXPECT_EQ(conf->db().findText(ChirpStackLookup::kApplicationIdKey), connection->getApplicationId());
        lookup->stop();
        EXPECT_EQ(answered.load(), 1);
        EXPECT_EQ(countStarting("[WARN] [chirp] Waiting for ChirpStack: "), 1) << log.all();
        EXPECT_EQ(countStarting("[WARN] [chirp] Still waiting for ChirpStack: "), 1) << log.all();
        EXPECT_TRUE(
            log.has("[INFO] [chirp] ChirpStack answers: its tenant and application are known, what "
                    "waited for it is done now"))
            << log.all();
        EXPECT_EQ(log.countLevel(foundation::LogLevel::ERROR) + log.countLevel(foundation::LogLevel::FATAL),
                  0)
            << log.all();
    }
    EXPECT_TRUE(ContainsNoPartOf(log.all(), kToken));
}

// The ids an earlier run kept serve the calls that need them until ChirpStack answers with its own.
TEST_F(ChirpStackLookupTest, TheKeptIdsAreUsedUntilChirpStackAnswers) {
    ASSERT_TRUE(conf->db().putValue(ChirpStackLookup::kTenantIdKey, std::string("kept-tenant")));
    ASSERT_TRUE(conf->db().putValue(ChirpStackLookup::kApplicationIdKey, std::string("kept-application")));
    standIn_.stop();
    open();
    auto lookup = lookUp();
    EXPECT_EQ(connection->getTenantId(), "kept-tenant");
    EXPECT_EQ(connection->getApplicationId(), "kept-application");
    ASSERT_TRUE(waitFor([&] { return logged("[WARN] [chirp] Waiting for ChirpStack: "); })) << log.all();
    ASSERT_TRUE(standIn_.start());
    ASSERT_TRUE(waitFor([&] { return answered.load() == 1; }, std::chrono::seconds(60))) << log.all();
    EXPECT_EQ(connection->getTenantId(), tenantId_);
    EXPECT_NE(connection->getApplicationId(), "kept-application");
    EXPECT_EQ(conf->db().findText(ChirpStackLookup::kTenantIdKey), tenantId_);
    EXPECT_EQ(conf->db().findText(ChirpStackLookup::kApplicationIdKey), connection->getApplicationId());
}

// A stop does not wait out a ChirpStack that takes the call and never answers: the call is cancelled,
// and neither a waiting line nor the step follows.
TEST_F(ChirpStackLookupTest, AStopCancelsTheTryInFlight) {
    standIn_.injectDelay(kLookupCall, milliseconds(600000));
    connection = std::make_unique<ChirpStackManager>(loggers_, settings(600000));
    connection->open();
    auto lookup = lookUp();
    ASSERT_TRUE(waitFor([&] { return standIn_.callCount(kLookupCall) == 1U; }));
    lookup->stop();
    EXPECT_FALSE(lookup->answered());
    EXPECT_EQ(answered.load(), 0);
    EXPECT_EQ(log.all(), "");
    standIn_.clearInjections();
}

}  // namespace
}  // namespace qim::bridge::core::testing
