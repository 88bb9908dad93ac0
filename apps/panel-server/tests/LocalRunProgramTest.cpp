// The local run as a new user meets it: the stand-in ChirpStack seeded from scripts/local/seed.json, the
// sensors stored by gw-local-setup, and the real panel-server on the project's shipped profiles, which
// lists and reads every seeded sensor and starts without a stale or second profile.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/panel-server/tests/LocalRunRoot.h"
#include "testing/TempRoot.h"

namespace qim::panel::testing {
namespace {

using nlohmann::json;

class LocalRunTest : public LocalRunRoot {
protected:
    void SetUp() override {
        LocalRunRoot::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        startServer();
        auth = {"Authorization: Bearer " + login()};
    }

    std::vector<std::string> auth;
};

TEST_F(LocalRunTest, TheSeededSensorsAreListedAndReadAfterACleanStart) {
    ASSERT_EQ(seeded.size(), 3u);
    const HttpReply list = http("GET", "/api/v1/sensors", auth);
    ASSERT_EQ(list.status, 200) << list.body;
    const json sensors = json::parse(list.body, nullptr, false);
    ASSERT_TRUE(sensors.is_array()) << list.body;
    std::vector<std::string> listed;
    for (const auto& sensor : sensors) {
        listed.push_back(sensor.value("deveui", ""));
    }
    EXPECT_EQ(listed, seeded) << log();
    for (const auto& eui : seeded) {
        SCOPED_TRACE(eui);
        const HttpReply one = http("GET", "/api/v1/sensors/" + eui, auth);
        EXPECT_EQ(one.status, 200) << one.body;
        EXPECT_EQ(json::parse(one.body, nullptr, false).value("deveui", ""), eui);
    }

    // The seed's own-brand profile is the shipped example's: refreshed, not replaced by a second one.
    EXPECT_EQ(log().find("Cannot remove stale profile"), std::string::npos) << log();
    std::vector<std::string> names;
    for (const auto& profile : standIn->deviceProfiles()) {
        names.push_back(profile.name());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"door-contact", "example-th-sensor"}));
}

// The local run's panel-server hook puts the stand-in of the operating system's logs bundler where the
// appliance has its own: GET /api/v1/logs answers the run's program logs as a gzip'ed tar archive, also
// while a program writes its log.
TEST_F(LocalRunTest, TheLogExportGivesTheRunsLogs) {
    const auto runLogs = root->path() / "logs";
    std::filesystem::create_directories(runLogs);
    std::ofstream(runLogs / "core-gate.log") << "core-gate | a line of the run\n";
    // The hook's settings (the local run's password) are left out: the test's token stays good.
    const std::string hook = runPanelServerHook(false);
    ASSERT_NE(hook.find("exit 0"), std::string::npos) << hook;

    // Another program writes its log all the while.
    std::atomic<bool> answered{false};
    std::thread writer([&] {
        std::ofstream growing(runLogs / "modbus-gate.log");
        for (int i = 0; !answered; ++i) {
            growing << "modbus-gate | line " << i << "\n" << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const HttpReply reply = http("GET", "/api/v1/logs", auth);
    answered = true;
    writer.join();
    ASSERT_EQ(reply.status, 200) << reply.body << log();
    EXPECT_EQ(reply.header("content-type"), "application/gzip");
    EXPECT_NE(reply.header("content-disposition").find("_system_logs_export.tgz"), std::string::npos);
    const auto archive = root->path() / "export.tgz";
    std::ofstream(archive, std::ios::binary) << reply.body;
    EXPECT_EQ(Shell("tar -xzOf " + Quote(archive.string()) + " logs/core-gate.log"),
              "core-gate | a line of the run\n");
    EXPECT_NE(Shell("tar -tzf " + Quote(archive.string())).find("logs/modbus-gate.log"), std::string::npos);
}

}  // namespace
}  // namespace qim::panel::testing
