// The real panel-server with the operating system's commands held (stubs that wait until released):
// the routes that run one hold no server thread, so ping, login and global info are answered
// meanwhile; a command past its limit is stopped and answered 504 with its name; nothing of a command
// is left after a stop or a kill -9; the logs downloads that wait for the bundle hold no route worker.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/panel-server/tests/PanelServerFixture.h"
#include "foundation/base/Constants.h"
#include "testing/CommandStub.h"
#include "testing/WaitFor.h"

namespace qim::panel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qim::testing::CommandStub;
using qim::testing::waitFor;

constexpr const char* kLimitVariable = "GW_COMMAND_TIME_LIMIT_MS";

std::string LogsFolder() { return foundation::constants::DataDirectory() + "/sys_logs_export"; }
bool IsEmptyFolder(const std::string& path) { return !fs::exists(path) || fs::is_empty(path); }

class CommandsProgramTest : public PanelServerTest {
protected:
    void SetUp() override {
        PanelServerTest::SetUp();
        timedatectl = std::make_unique<CommandStub>(*root, "timedatectl");
        timedatectl->setOutput("Europe/Paris\n");
        zones = std::make_unique<CommandStub>(*root, "datetime-tz-list-detail-json.sh");
        bundler = std::make_unique<CommandStub>(*root, "kesto-lorawan-logs-bundler.sh");
        bundler->writeToLastArgument("the bundle");
        // With the DEBUG lines, which tell when a download waits for the bundle being made.
        setConf("logs.console.verbosity", 1);
    }
    void TearDown() override {
        ::unsetenv(kLimitVariable);
        PanelServerTest::TearDown();
    }
    // Every command's limit at most this (the program reads it at its start).
    void limitCommands(std::chrono::milliseconds limit) {
        ::setenv(kLimitVariable, std::to_string(limit.count()).c_str(), 1);
    }
    std::future<HttpReply> later(const std::string& method, const std::string& path,
                                 const std::string& with) {
        return std::async(std::launch::async, [this, method, path, with] {
            return httpTyped(method, path, {Bearer(with)}, "", std::nullopt, std::chrono::seconds(90));
        });
    }
    static bool Ready(std::future<HttpReply>& reply) {
        return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Whether every call of the stub has ended, with what it started.
    static bool AllEnded(const CommandStub& stub) {
        for (const pid_t pid : stub.pids()) {
            if (stub.runs(pid)) {
                return false;
            }
        }
        return !stub.pids().empty();
    }

    std::unique_ptr<CommandStub> timedatectl;
    std::unique_ptr<CommandStub> zones;
    std::unique_ptr<CommandStub> bundler;
};

// Eight GET /time at once while the time command hangs: ping, login and global info are answered while
// it still holds (no time answer can have left), as fast as when idle (printed); once it answers, each
// GET /time gets its zone, or 503 when it found no route worker of its token's share in its turn.
TEST_F(CommandsProgramTest, AHungTimeCommandHoldsNoOtherRoute) {
    startServer(false);
    const std::string token = login();
    const auto idle = quickRoutes(token);
    timedatectl->hold();
    std::vector<std::future<HttpReply>> times;
    for (int i = 0; i < 8; ++i) {
        times.push_back(later("GET", "/api/v1/time", token));
    }
    ASSERT_TRUE(waitFor([&] { return timedatectl->started(); }));
    const auto busy = quickRoutes(token);
    // The command still holds: none of the eight has its zone yet.
    EXPECT_EQ(timedatectl->calls().size(), 1u);
    for (auto& reply : times) {
        EXPECT_FALSE(Ready(reply) && reply.get().status == 200);
    }
    for (std::size_t i = 0; i < busy.size(); ++i) {
        EXPECT_EQ(busy[i].status, 200) << busy[i].name;
        std::printf("== %s: %.3f s idle, %.3f s with 8 GET /time on a hung time command\n", busy[i].name,
                    idle[i].seconds, busy[i].seconds);
    }
    timedatectl->release();
    int answered = 0;
    for (auto& reply : times) {
        const HttpReply done = reply.get();
        if (done.status == 200) {
            ++answered;
            EXPECT_EQ(Body(done)["timezone"], "Europe/Paris");
        } else {
            EXPECT_EQ(done.status, 503) << done.body;
        }
    }
    EXPECT_GE(answered, 3);
}

// Every command held past its (shortened) limit: GET /time, the zone list and a logs download that
// waits for its bundle are answered 504 with the command's name once its limit is over, the command's
// processes are gone and nothing of the bundle is on disk. The zone list, once read, is not read again.
TEST_F(CommandsProgramTest, ACommandPastItsLimitIsStoppedAndNamed) {
    limitCommands(std::chrono::milliseconds(1500));
    startServer(false);
    const std::string token = login();
    timedatectl->hold();
    zones->hold();
    bundler->hold();
    auto time = later("GET", "/api/v1/time", token);
    auto list = later("GET", "/api/v1/time/timezones", token);
    std::vector<std::future<HttpReply>> downloads;
    for (int i = 0; i < 3; ++i) {
        downloads.push_back(later("GET", "/api/v1/logs", token));
    }
    const struct {
        const char* name;
        std::future<HttpReply>* reply;
        const char* message;
    } kCases[] = {
        {"time", &time, "The command timedatectl did not end within 1.5 s and was stopped"},
        {"zone list", &list,
         "The command datetime-tz-list-detail-json.sh did not end within 1.5 s and was stopped"},
        {"download", &downloads[0],
         "The command kesto-lorawan-logs-bundler.sh did not end within 1.5 s and was stopped: no logs bundle "
         "was made"},
        {"download", &downloads[1],
         "The command kesto-lorawan-logs-bundler.sh did not end within 1.5 s and was stopped: no logs bundle "
         "was made"},
        {"download", &downloads[2],
         "The command kesto-lorawan-logs-bundler.sh did not end within 1.5 s and was stopped: no logs bundle "
         "was made"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = c.reply->get();
        EXPECT_EQ(reply.status, 504) << reply.body;
        EXPECT_EQ(Body(reply).value("message", ""), c.message) << reply.body;
        ExpectCors(reply);
    }
    for (const CommandStub* stub : {timedatectl.get(), zones.get(), bundler.get()}) {
        EXPECT_TRUE(waitFor([&] { return AllEnded(*stub); })) << stub->program();
    }
    EXPECT_EQ(bundler->calls().size(), 1u) << "one bundle for the three downloads";
    EXPECT_TRUE(IsEmptyFolder(LogsFolder()));

    zones->release();
    zones->setOutput("[\"UTC\"]\n");
    for (int i = 0; i < 2; ++i) {
        const HttpReply listed = http("GET", "/api/v1/time/timezones", {Bearer(token)});
        EXPECT_EQ(listed.status, 200) << listed.body;
        EXPECT_EQ(Body(listed).value("timezones", ""), "[\"UTC\"]\n");
    }
    EXPECT_EQ(zones->calls().size(), 2u) << "the held read, then one read kept";
}

// A stop while commands run: the program ends at once, and nothing of them is left running.
TEST_F(CommandsProgramTest, NoCommandIsLeftAfterAStop) {
    startServer(false);
    const std::string token = login();
    timedatectl->hold();
    bundler->hold();
    auto time = later("GET", "/api/v1/time", token);
    auto download = later("GET", "/api/v1/logs", token);
    ASSERT_TRUE(waitFor([&] { return timedatectl->started() && bundler->started(); }));
    const auto before = Clock::now();
    EXPECT_EQ(stopServer(), 0) << log();
    std::printf("== a stop with a hung time command and bundler: %.2f s\n",
                std::chrono::duration<double>(Clock::now() - before).count());
    for (const CommandStub* stub : {timedatectl.get(), bundler.get()}) {
        EXPECT_TRUE(waitFor([&] { return AllEnded(*stub); })) << stub->program();
    }
    time.wait();
    download.wait();
}

// A kill -9 of the program while the bundler runs: the bundler is killed with it (it writes nothing
// afterwards), and after the restart nothing of that bundle is on disk.
TEST_F(CommandsProgramTest, NothingOfABundleOutlivesAKill) {
    startServer(false);
    const std::string token = login();
    bundler->hold();
    auto download = later("GET", "/api/v1/logs", token);
    ASSERT_TRUE(waitFor([&] { return bundler->started(); }));
    server->signal(SIGKILL);
    EXPECT_TRUE(waitFor([&] { return AllEnded(*bundler); })) << "the bundler outlived the program";
    // Released now, a bundler still alive would write its archive at once.
    bundler->release();
    EXPECT_EQ(download.get().status, -1);
    startServer(false);
    EXPECT_TRUE(IsEmptyFolder(LogsFolder()));
    EXPECT_TRUE(AllEnded(*bundler));
    EXPECT_EQ(bundler->calls().size(), 1u);
}

// Six downloads from two tokens waiting for a slow bundle hold no route worker: a third token's
// sensor list, sensor, time, global info and ping are all answered while the bundle is still being
// made, and then every download gets the same bundle, made once.
TEST_F(CommandsProgramTest, DownloadsWaitingForTheBundleHoldNoWorker) {
    startServer();
    std::vector<std::string> tokens;
    for (int i = 0; i < 3; ++i) {
        tokens.push_back(login());
    }
    bundler->hold();
    std::vector<std::future<HttpReply>> downloads;
    for (int i = 0; i < 6; ++i) {
        downloads.push_back(later("GET", "/api/v1/logs", tokens[i % 2]));
    }
    ASSERT_TRUE(waitFor([&] { return bundler->started(); }));
    ASSERT_TRUE(waitFor([&] {
        const std::string text = log();
        std::size_t waits = 0;
        for (auto at = text.find("waits for the bundle being made"); at != std::string::npos;
             at = text.find("waits for the bundle being made", at + 1)) {
            ++waits;
        }
        return waits >= 5;
    })) << log();
    const std::string& other = tokens[2];
    // Each of the third token's routes, and how long it took beside the six waiting downloads.
    const struct {
        const char* method;
        std::string path;
        int status;
    } kRoutes[] = {
        {"GET", "/api/v1/sensors", 200}, {"GET", "/api/v1/sensors/" + std::string(kUnknown), 404},
        {"GET", "/api/v1/time", 200},    {"GET", "/api/v1/global-info", 200},
        {"HEAD", "/api/v1/ping", 200},
    };
    for (const auto& route : kRoutes) {
        const auto start = Clock::now();
        EXPECT_EQ(http(route.method, route.path, {Bearer(other)}).status, route.status) << route.path;
        std::printf("== %s %s: %.3f s beside 6 downloads waiting for a bundle\n", route.method,
                    route.path.c_str(), std::chrono::duration<double>(Clock::now() - start).count());
    }
    // As many of the worker routes at once as the token's share: none of the workers is held by a download.
    std::vector<std::future<HttpReply>> lists;
    for (int i = 0; i < 3; ++i) {
        lists.push_back(later("GET", "/api/v1/sensors", other));
    }
    for (auto& list : lists) {
        EXPECT_EQ(list.get().status, 200);
    }
    // The bundle still being made: no download has its answer.
    for (auto& reply : downloads) {
        EXPECT_FALSE(Ready(reply));
    }
    bundler->release();
    for (auto& reply : downloads) {
        const HttpReply done = reply.get();
        EXPECT_EQ(done.status, 200) << done.body;
        EXPECT_EQ(done.body, "the bundle");
    }
    EXPECT_EQ(bundler->calls().size(), 1u);
}

}  // namespace
}  // namespace qim::panel::testing
