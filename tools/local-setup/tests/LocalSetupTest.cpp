// gw-local-setup as the local run calls it: settings into the configuration store, ChirpStack's sensors
// with their registers into the register store, and nothing twice.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base/Constants.h"
#include "testing/TempRoot.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

namespace {

constexpr const char* kToken = "local-setup-test-token";

// One field in each of three sections, so a device with this profile is expected to give three
// register rows: temperature, rssi and tx_period. Adding or removing a field changes the rows and
// the total that the first test compares.
const char* const kMapping = R"({
  "uplink": {"fields": [
    {"name": "temperature", "description": "Temperature", "data_type": "NUMBER", "numeric_type": "INT16",
     "access_mode": "R", "protocol_specific": {"modbus": {"register_type": "input", "offset": 1}}}
  ]},
  "lns_metadata": {"fields": [
    {"name": "rssi", "description": "RSSI", "data_type": "NUMBER", "numeric_type": "INT16", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 10}}}
  ]},
  "config": {"fields": [
    {"name": "tx_period", "description": "Transmission period", "data_type": "NUMBER", "numeric_type": "UINT16",
     "access_mode": "R/W", "default_value": 15,
     "protocol_specific": {"modbus": {"register_type": "holding", "offset": 1}}}
  ]}
})";

// A third-party sensor's fields, laid out by the bridge (no offsets of their own).
const char* const kThirdPartyMapping = R"({
  "uplink": {"fields": [
    {"name": "co2", "description": "CO2", "data_type": "NUMBER", "numeric_type": "UINT16",
     "access_mode": "R", "protocol_specific": {"modbus": {"register_type": "input"}}}
  ]}
})";

// A status of -1 means the child did not exit by itself, for example because a signal ended it;
// otherwise this is its exit code.
struct SetupRun {
    int status = -1;
    std::string output;
};

// Runs the real binary as a child process and blocks until it ends. Both output streams go to one
// log file under root, which is truncated on each call, so a second run's output holds nothing
// from the first.
SetupRun RunSetup(const qim::testing::TempRoot& root, const std::vector<std::string>& args) {
    const std::string logFile = (root.path() / "setup.log").string();
    // These pointers refer to the buffers of program and args, which must stay alive and unchanged
    // until execv has run. The casts are there because execv takes pointers to non-const char.
    std::vector<char*> argv;
    const std::string program = GW_LOCAL_SETUP_BIN;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // The argument list is finished before the fork, so the child makes only plain system calls.
    // Allocating there could deadlock if another thread of the test process held the heap lock at
    // the time of the fork.
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        // Both streams share one descriptor's file offset, so their texts follow each other
        // instead of overwriting.
        dup2(fd, STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit ends the child without running the test process's
        // exit handlers or flushing its copied stdio buffers, and 127 differs from the codes 0, 1
        // and 2 the tests expect.
        _exit(127);
    }
    SetupRun run;
    int status = 0;
    // The log is complete only once the child has ended, so the wait has to come before the read.
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    run.output = text.str();
    return run;
}

// Turns a result into text that one comparison can check: columns joined by "|", a newline after
// every row, and an empty string for no rows. Opening read-only means a missing database throws
// instead of being created empty.
std::string Query(const std::string& file, const std::string& sql) {
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    SQLite::Statement query(db, sql);
    std::string out;
    while (query.executeStep()) {
        for (int i = 0; i < query.getColumnCount(); ++i) {
            out += (i ? "|" : "") + query.getColumn(i).getString();
        }
        out += "\n";
    }
    return out;
}

TEST(LocalSetup, StoresTheSettingsAndEverySensorOnceWithItsRegisters) {
    qim::testing::TempRoot root;
    qim::testing::ChirpStackStandIn chirp(kToken);
    ASSERT_TRUE(chirp.start());
    api::Tenant tenant;
    tenant.set_name("ChirpStack");
    const std::string tenantId = chirp.addTenant(tenant);
    api::Application application;
    application.set_name("KESTO LoRaWAN Application");
    application.set_tenant_id(tenantId);
    const std::string applicationId = chirp.addApplication(application);
    api::DeviceProfile profile;
    profile.set_name("th-sensor");
    profile.set_tenant_id(tenantId);
    profile.set_description(kMapping);
    (*profile.mutable_tags())["BRAND"] = "TAVRIN";
    const std::string profileId = chirp.addDeviceProfile(profile);
    // Added in descending order; the register query below sorts by dev_eui, so its expected text
    // does not depend on this order.
    for (const char* devEui : {"70b3d57ed0000002", "70b3d57ed0000001"}) {
        api::Device device;
        device.set_dev_eui(devEui);
        device.set_name(std::string("sensor ") + devEui);
        device.set_application_id(applicationId);
        device.set_device_profile_id(profileId);
        chirp.addDevice(device);
    }
    const std::vector<std::string> args = {"--chirpstack", chirp.target(), "--token",     kToken,
                                           "--mqtt-host",  "127.0.0.1",    "--mqtt-port", "18883"};

    const SetupRun first = RunSetup(root, args);
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_NE(
        first.output.find("sensor 70b3d57ed0000001 (sensor 70b3d57ed0000001, profile th-sensor) stored with "
                          "its registers"),
        std::string::npos)
        << first.output;
    EXPECT_EQ(first.output.find(kToken), std::string::npos) << "the token reached the output";

    // The child writes this file and the test process reads it, so both must resolve the folder to
    // the same place.
    const std::string conf = qim::foundation::constants::ConfDbFolder() + "/configuration.db";
    EXPECT_EQ(
        Query(conf,
              "SELECT key, value FROM settings WHERE key IN ('chirpstack.grpc.uri', 'chirpstack.api.token', "
              "'chirpstack.mqtt.host', 'chirpstack.mqtt.port') ORDER BY key"),
        "chirpstack.api.token|" + std::string(kToken) + "\nchirpstack.grpc.uri|" + chirp.target() +
            "\nchirpstack.mqtt.host|127.0.0.1\nchirpstack.mqtt.port|18883\n");
    // The comparison above sees every value as text, so a port stored as the string "18883" would
    // pass it; typeof tells the two apart.
    EXPECT_EQ(Query(conf, "SELECT typeof(value) FROM settings WHERE key = 'chirpstack.mqtt.port'"),
              "integer\n");
    const std::string bridge = qim::foundation::constants::BridgeDbFolder() + "/core-gate.db";
    // Two devices with three fields each give six rows, and only tx_period, from the config
    // section, has is_config set to 1.
    EXPECT_EQ(Query(bridge, "SELECT dev_eui, codec_key, is_config FROM regs ORDER BY dev_eui, codec_key"),
              "70b3d57ed0000001|rssi|0\n70b3d57ed0000001|temperature|0\n70b3d57ed0000001|tx_period|1\n"
              "70b3d57ed0000002|rssi|0\n70b3d57ed0000002|temperature|0\n70b3d57ed0000002|tx_period|1\n");

    const SetupRun second = RunSetup(root, args);
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_NE(second.output.find("sensor 70b3d57ed0000002 (sensor 70b3d57ed0000002) is stored already"),
              std::string::npos)
        << second.output;
    // Still 2 x 3 = 6 rows; a run that stored the sensors again would give 12.
    EXPECT_EQ(Query(bridge, "SELECT COUNT(*) FROM regs"), "6\n");
    chirp.stop();
}

// More devices than one listing gives (both brands' room together): every one is stored.
TEST(LocalSetup, StoresEveryDevicePastTheFirstListings) {
    qim::testing::TempRoot root;
    qim::testing::ChirpStackStandIn chirp(kToken);
    ASSERT_TRUE(chirp.start());
    api::Tenant tenant;
    tenant.set_name("ChirpStack");
    const std::string tenantId = chirp.addTenant(tenant);
    api::Application application;
    application.set_name("KESTO LoRaWAN Application");
    application.set_tenant_id(tenantId);
    const std::string applicationId = chirp.addApplication(application);
    std::size_t devices = 0;
    // The first pass adds 300 devices with the TAVRIN tag and kMapping, the second 250 with the
    // THIRD tag and the mapping without offsets.
    for (const bool ownBrand : {true, false}) {
        api::DeviceProfile profile;
        profile.set_name(ownBrand ? "own" : "third");
        profile.set_tenant_id(tenantId);
        profile.set_description(ownBrand ? kMapping : kThirdPartyMapping);
        (*profile.mutable_tags())["BRAND"] = ownBrand ? "TAVRIN" : "THIRD";
        const std::string profileId = chirp.addDeviceProfile(profile);
        devices += chirp
                       .addDevices(applicationId, profileId, ownBrand ? 300 : 250,
                                   ownBrand ? 0x70b3d57ed0000000ULL : 0x80b3d57ed0000000ULL)
                       .size();
    }
    ASSERT_EQ(devices, 550u);
    const SetupRun run = RunSetup(root, {"--chirpstack", chirp.target(), "--token", kToken, "--mqtt-host",
                                         "127.0.0.1", "--mqtt-port", "18883"});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string bridge = qim::foundation::constants::BridgeDbFolder() + "/core-gate.db";
    // Counting per brand rather than in total shows which batch is short if a listing is cut off.
    EXPECT_EQ(Query(bridge, "SELECT is_tavrin, COUNT(*) FROM devices GROUP BY is_tavrin ORDER BY is_tavrin"),
              "0|250\n1|300\n");
    chirp.stop();
}

TEST(LocalSetup, ChirpStackThatCannotBeUsedIsAFailure) {
    qim::testing::TempRoot root;
    qim::testing::ChirpStackStandIn chirp(kToken);
    ASSERT_TRUE(chirp.start());
    api::Tenant tenant;
    tenant.set_name("ChirpStack");
    chirp.addTenant(tenant);
    const SetupRun run = RunSetup(root, {"--chirpstack", chirp.target(), "--token", "wrong-token",
                                         "--mqtt-host", "127.0.0.1", "--mqtt-port", "18883"});
    EXPECT_EQ(run.status, 1) << run.output;
    // Only the server address is given here, without the token and the MQTT host and port.
    const SetupRun usage = RunSetup(root, {"--chirpstack", chirp.target()});
    EXPECT_EQ(usage.status, 2) << usage.output;
    chirp.stop();
}

}  // namespace
