// The real bacnet-gate program on MS/TP: a pty at the rooted serial device, a scripted master station
// on its other side, a real broker and the stand-in ChirpStack.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <SQLiteCpp/Database.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "bacnet/stack/tests/Hex.h"
#include "bacnet/stack/tests/MstpStation.h"
#include "bacnet/stack/tests/MstpTestSupport.h"
#include "foundation/base/Constants.h"
#include "foundation/conf/ConfManager.h"
#include "testing/ChildProcess.h"
#include "testing/MosquittoBroker.h"
#include "testing/ProcessThreads.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/WaitFor.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

namespace qim::bacnetgate::testing {
namespace {

using namespace std::chrono_literals;
using bacnet::testing::hex;
using bacnet::testing::toHex;
using qim::testing::waitFor;

constexpr const char* kToken = "bacnet-gate-mstp-token-Hs2";
constexpr std::uint8_t kDataExpectingReply = 5;
constexpr std::uint8_t kDataNotExpectingReply = 6;

class BacnetGateMstpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        root = std::make_unique<qim::testing::TempRoot>();
        broker = std::make_unique<qim::testing::MosquittoBroker>();
        standIn = std::make_unique<qim::testing::ChirpStackStandIn>(kToken);
        ASSERT_TRUE(standIn->start());
        api::Tenant tenant;
        tenant.set_name("ChirpStack");
        standIn->addTenant(tenant);
        {
            foundation::ConfManager conf(logs.manager);
            ASSERT_TRUE(conf.init()) << logs.sink->all();
            ASSERT_TRUE(conf.db().setValue<std::string>("chirpstack.grpc.uri", standIn->target()));
            ASSERT_TRUE(conf.db().setValue<std::string>("chirpstack.api.token", kToken));
            ASSERT_TRUE(conf.db().setValue<std::string>("chirpstack.mqtt.host", "127.0.0.1"));
            ASSERT_TRUE(conf.db().setValue<int>("chirpstack.mqtt.port", broker->port()));
            ASSERT_TRUE(conf.db().setValue<int>("product.variant", 1));
            ASSERT_TRUE(conf.db().setValue<int>("bacnet.ip.enabled", 0));
            ASSERT_TRUE(conf.db().setValue<int>("bacnet.mstp.enabled", 1));
        }
        // The MS/TP settings are missing: the program takes its defaults.
        SQLite::Database db(foundation::constants::ConfDbFolder() + "/configuration.db",
                            SQLite::OPEN_READWRITE);
        db.exec(
            "DELETE FROM settings WHERE key IN ('rs485.baudrate', 'bacnet.mstp.address', "
            "'bacnet.mstp.max-master', 'bacnet.mstp.max-tx-per-token')");
        const std::filesystem::path device = foundation::constants::SerialDevice();
        std::filesystem::create_directories(device.parent_path());
        std::filesystem::create_symlink(pty.slaveName(), device);
    }
    void TearDown() override {
        station.stop();
        if (gate && gate->running()) {
            gate->signal(SIGKILL);
            gate->waitExit(5s);
        }
        if (HasFailure() && gate) {
            std::cerr << "---- bacnet-gate output ----\n" << gate->output() << std::endl;
        }
        if (standIn) {
            standIn->stop();
        }
    }

    bacnet::testing::PtyPair pty;
    // Station 0 on the line; the program is station 1.
    bacnet::testing::ScriptedStation station{pty.master(), 0, 1};
    qim::testing::RecordingLoggerManager logs;
    std::unique_ptr<qim::testing::TempRoot> root;
    std::unique_ptr<qim::testing::MosquittoBroker> broker;
    std::unique_ptr<qim::testing::ChirpStackStandIn> standIn;
    std::unique_ptr<qim::testing::ChildProcess> gate;
};

TEST_F(BacnetGateMstpTest, AnswersWhoIsAndReadPropertyWithTheDefaultSettings) {
    gate = std::make_unique<qim::testing::ChildProcess>(std::vector<std::string>{BACNET_GATE_BIN},
                                                        root->path() / "bacnet-gate.log");
    ASSERT_TRUE(gate->waitForOutput("[INFO] BACnet bridge started"));
    const std::string output = gate->output();
    for (const char* key : {"rs485.baudrate", "bacnet.mstp.address", "bacnet.mstp.max-master",
                            "bacnet.mstp.max-tx-per-token"}) {
        EXPECT_NE(output.find(std::string("Configuration item missing:") + key + ", using default value"),
                  std::string::npos)
            << key;
    }
    const std::string setupLine =
        "[INFO] [bridge/bacnet/mstp] Setting up BACnet MS/TP: 38400 bps, address 1, 127 max masters, 1 max "
        "TX per "
        "token";
    ASSERT_NE(output.find(setupLine), std::string::npos);
    EXPECT_LT(output.rfind("Configuration item missing:bacnet.mstp.max-tx-per-token"),
              output.find(setupLine));

    station.start();
    // A global Who-Is; ReadProperty of the Device's Object_Identifier and of the Network Port's Link_Speed.
    station.queue(kDataNotExpectingReply, 255, hex("0120ffff00ff 1008"));
    station.queue(kDataExpectingReply, 1, hex("0104 0275000c 0c02002710 194b"));
    station.queue(kDataExpectingReply, 1, hex("0104 0275010c 0c0e000001 1a01a4"));
    ASSERT_TRUE(waitFor([&] { return station.dataFromPeer().size() >= 4; }));
    std::vector<std::string> toStation;
    bool iAm = false;
    for (const auto& f : station.dataFromPeer()) {
        const std::string data = toHex(f.data);
        if (f.dest == 255) {
            // The start announcement and the answer to the Who-Is: the I-Am of device 10000.
            iAm = iAm || data.rfind(toHex(hex("0120ffff00ff 1000 c402002710")), 0) == 0;
        } else {
            toStation.push_back(data);
        }
    }
    EXPECT_TRUE(iAm);
    // Link_Speed: 38400.0 as a REAL.
    EXPECT_EQ(toStation,
              (std::vector<std::string>{toHex(hex("0100 30000c 0c02002710 194b 3e c402002710 3f")),
                                        toHex(hex("0100 30010c 0c0e000001 1a01a4 3e 4447160000 3f"))}));

    gate->signal(SIGTERM);
    const auto status = gate->waitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_NE(gate->output().find("[INFO] BACnet bridge stopped"), std::string::npos);
}

TEST_F(BacnetGateMstpTest, ALineThatGoesAwayIsOpenedAgainWhenItIsBack) {
    gate = std::make_unique<qim::testing::ChildProcess>(std::vector<std::string>{BACNET_GATE_BIN},
                                                        root->path() / "bacnet-gate.log");
    ASSERT_TRUE(gate->waitForOutput("[INFO] BACnet bridge started"));
    const auto readObjectId = hex("0104 0275000c 0c02002710 194b");
    const auto answered = [](const bacnet::testing::ScriptedStation& s) {
        const auto answer = hex("0100 30000c 0c02002710 194b 3e c402002710 3f");
        for (const auto& f : s.dataFromPeer()) {
            if (f.dest != 255 && f.data == answer) {
                return true;
            }
        }
        return false;
    };
    station.start();
    station.queue(kDataExpectingReply, 1, readObjectId);
    ASSERT_TRUE(waitFor([&] { return answered(station); }, 30s));
    station.stop();

    // The adapter unplugged: one line, and the loop sleeps its waits while the line is gone.
    pty.closeMaster();
    const std::string device = foundation::constants::SerialDevice();
    ASSERT_TRUE(gate->waitForOutput("MS/TP: the serial line " + device + " failed", 30s));
    const auto before = qim::testing::ReadThreadCosts(gate->pid());
    std::this_thread::sleep_for(4s);
    const auto spent = qim::testing::ThreadCostsBetween(before, qim::testing::ReadThreadCosts(gate->pid()));
    const auto loop =
        std::find_if(spent.begin(), spent.end(), [](const auto& t) { return t.name == "bacnet-loop"; });
    ASSERT_NE(loop, spent.end());
    std::cout << "while the line was gone, the loop in 4 s: " << loop->voluntarySwitches << " wake-ups, "
              << loop->cpuSeconds * 1000 << " ms of CPU" << std::endl;
    EXPECT_TRUE(gate->running());
    // The first reopenings (after 1, 2 s...) failed without a line.
    const std::string output = gate->output();
    EXPECT_EQ(output.find("MS/TP: the serial line " + device + " failed"),
              output.rfind("MS/TP: the serial line " + device + " failed"));
    EXPECT_EQ(output.find("cannot open"), std::string::npos);

    // Plugged in again under the same name: the program answers on the line again.
    bacnet::testing::PtyPair second;
    ASSERT_TRUE(second.ok());
    std::filesystem::remove(device);
    std::filesystem::create_symlink(second.slaveName(), device);
    bacnet::testing::ScriptedStation again{second.master(), 0, 1};
    again.start();
    ASSERT_TRUE(gate->waitForOutput("MS/TP: the serial line " + device + " is back after", 60s));
    again.queue(kDataExpectingReply, 1, readObjectId);
    ASSERT_TRUE(waitFor([&] { return answered(again); }, 30s));
    again.stop();
    gate->signal(SIGTERM);
    const auto status = gate->waitExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

struct StartFailureCase {
    const char* name;
    const char* sql;  // run on the configuration database before the start
    bool withDevice;
};

TEST_F(BacnetGateMstpTest, ALineThatCannotBeOpenedFailsTheStart) {
    const StartFailureCase cases[] = {
        {"no serial device", "SELECT 1", false},
    };
    const std::filesystem::path device = foundation::constants::SerialDevice();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SQLite::Database db(foundation::constants::ConfDbFolder() + "/configuration.db",
                            SQLite::OPEN_READWRITE);
        db.exec(c.sql);
        if (!c.withDevice) {
            std::filesystem::remove(device);
        } else if (!std::filesystem::is_symlink(device)) {
            std::filesystem::create_symlink(pty.slaveName(), device);
        }
        gate = std::make_unique<qim::testing::ChildProcess>(std::vector<std::string>{BACNET_GATE_BIN},
                                                            root->path() / "bacnet-gate.log");
        EXPECT_EQ(gate->exitCode(std::chrono::seconds(30)), 1);
        EXPECT_NE(gate->output().find("[ERROR] BACnet manager start failed - aborting"), std::string::npos);
        EXPECT_EQ(gate->output().find("BACnet bridge started"), std::string::npos);
    }
}

// The MS/TP settings as stored, written by hand or restored from elsewhere.
struct StoredLine {
    std::string rate = "38400";
    std::string address = "1";
    std::string maxMaster = "127";
    std::string maxTx = "1";
};

void StoreLine(const StoredLine& line) {
    SQLite::Database db(foundation::constants::ConfDbFolder() + "/configuration.db", SQLite::OPEN_READWRITE);
    db.exec("INSERT OR REPLACE INTO settings (key, value) VALUES ('rs485.baudrate', " + line.rate +
            "), ('bacnet.mstp.address', " + line.address + "), ('bacnet.mstp.max-master', " + line.maxMaster +
            "), ('bacnet.mstp.max-tx-per-token', " + line.maxTx + ")");
}

std::vector<std::string> ErrorLines(const std::string& output) {
    std::vector<std::string> errors;
    std::size_t at = 0;
    while ((at = output.find("[ERROR]", at)) != std::string::npos) {
        errors.push_back(output.substr(at, output.find('\n', at) - at));
        ++at;
    }
    return errors;
}

// Whether the process holds the line's device open.
bool HoldsTheLine(pid_t pid, const std::string& device) {
    std::error_code ec;
    const std::filesystem::path line = std::filesystem::canonical(device, ec);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code readError;
        if (std::filesystem::read_symlink(fd.path(), readError) == line) {
            return true;
        }
    }
    return false;
}

bool HasThread(pid_t pid, const std::string& name) {
    const auto threads = qim::testing::ReadThreadCosts(pid);
    return std::any_of(threads.begin(), threads.end(), [&](const auto& t) { return t.name == name; });
}

// A stored setting that MS/TP cannot run with (a rate Modbus RTU has, a station number outside 0..127,
// never wrapped into one inside) stops no start: the program runs, off the line, and says so once, with
// the key and the value; nothing it does restarts it, and it says nowhere that the bridge started.
TEST_F(BacnetGateMstpTest, ASettingTheLineCannotRunLeavesTheProgramRunningOffTheLine) {
    struct Case {
        StoredLine line;
        std::string error;  // after "[ERROR] [bridge/bacnet/mstp] MS/TP cannot run "
    };
    std::vector<Case> cases;
    for (const char* rate : {"2400", "12345"}) {
        cases.push_back({{.rate = rate},
                         std::string("at rs485.baudrate ") + rate +
                             " (only at 9600, 19200, 38400, 57600, 76800 or 115200)"});
    }
    for (const char* number : {"-1", "128", "255", "256", "300"}) {
        cases.push_back(
            {{.address = number},
             std::string("as bacnet.mstp.address ") + number + " (a master station is 0 to 127)"});
        cases.push_back({{.maxMaster = number},
                         std::string("with bacnet.mstp.max-master ") + number +
                             " (the highest master address is 0 to 127)"});
    }
    // Max_Master is the highest address a master may have.
    cases.push_back({{.maxMaster = "0"},
                     "as bacnet.mstp.address 1 above bacnet.mstp.max-master 0 (the highest address a master "
                     "may have)"});
    cases.push_back({{.maxTx = "0"}, "with bacnet.mstp.max-tx-per-token 0 (1 to 127 frames per token)"});
    const std::string device = foundation::constants::SerialDevice();
    station.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        StoreLine(c.line);
        gate = std::make_unique<qim::testing::ChildProcess>(std::vector<std::string>{BACNET_GATE_BIN},
                                                            root->path() / "bacnet-gate.log");
        const std::string error = "[ERROR] [bridge/bacnet/mstp] MS/TP cannot run " + c.error +
                                  ": BACnet is off until the setting is changed";
        ASSERT_TRUE(gate->waitForOutput(error)) << gate->output();
        // The loop runs once the datalink's set-up is over: then the line was never opened.
        ASSERT_TRUE(waitFor([&] { return HasThread(gate->pid(), "bacnet-loop"); }));
        EXPECT_TRUE(gate->running());
        EXPECT_FALSE(HoldsTheLine(gate->pid(), device));
        EXPECT_FALSE(HasThread(gate->pid(), "mstp-port"));
        gate->signal(SIGTERM);
        const auto status = gate->waitExit(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        const std::string output = gate->output();
        EXPECT_EQ(ErrorLines(output), std::vector<std::string>{error});
        EXPECT_EQ(output.find("dlenv:"), std::string::npos);
        EXPECT_EQ(output.find("BACnet bridge started"), std::string::npos);
    }
    // Nothing came onto the line, not even a start's I-Am.
    EXPECT_TRUE(station.dataFromPeer().empty());
}

// The ends of both ranges run: the program is that station on the line, and its start's I-Am goes out
// (with Max_Master 0 the one master there can be, at address 0).
TEST_F(BacnetGateMstpTest, TheEndsOfTheStationRangesRunOnTheLine) {
    struct Case {
        StoredLine line;
        std::uint8_t mac;
    };
    const Case cases[] = {
        {{.address = "0"}, 0},
        {{.address = "127"}, 127},
        {{.address = "0", .maxMaster = "0"}, 0},
        {{.maxMaster = "127"}, 1},
    };
    const auto iAm = toHex(hex("0120ffff00ff 1000 c402002710"));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("address ") + c.line.address + ", Max_Master " + c.line.maxMaster);
        StoreLine(c.line);
        bacnet::testing::PtyPair line;
        ASSERT_TRUE(line.ok());
        const std::string device = foundation::constants::SerialDevice();
        std::filesystem::remove(device);
        std::filesystem::create_symlink(line.slaveName(), device);
        // Another master on the line, at an address of its own, hands the program the token.
        bacnet::testing::ScriptedStation other{line.master(), static_cast<std::uint8_t>(c.mac == 5 ? 6 : 5),
                                               c.mac};
        other.start();
        gate = std::make_unique<qim::testing::ChildProcess>(std::vector<std::string>{BACNET_GATE_BIN},
                                                            root->path() / "bacnet-gate.log");
        ASSERT_TRUE(gate->waitForOutput("[INFO] BACnet bridge started")) << gate->output();
        const auto announced = [&] {
            for (const auto& bytes : other.line()) {
                const auto f = bacnet::decodeMstpFrame(bytes);
                if (f && f->src == c.mac && f->dest == 255 && toHex(f->data).rfind(iAm, 0) == 0) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(waitFor(announced, 30s));
        other.stop();
        gate->signal(SIGTERM);
        const auto status = gate->waitExit(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        EXPECT_TRUE(ErrorLines(gate->output()).empty());
    }
}

// The program at 5 on a line with another master at 2. Max_Master is written through the Device and
// through the Network Port, to 4 (below the program's own address), 5 (its address) and 127: 4 is refused
// with VALUE_OUT_OF_RANGE and changes nothing, the others are applied at once, read back through both
// objects, and kept over a restart. After each write, and after each start, the other master still gets
// the token: its Who-Is, sent once more than Npoll tokens have gone round, is answered.
TEST_F(BacnetGateMstpTest, AWriteOfMaxMasterIsRangeCheckedAppliedAndKept) {
    StoreLine({.address = "5"});
    struct Run {
        bacnet::testing::PtyPair line;
        std::unique_ptr<bacnet::testing::ScriptedStation> other;
    };
    std::unique_ptr<Run> run;
    const auto start = [&] {
        run = std::make_unique<Run>();
        ASSERT_TRUE(run->line.ok());
        const std::string device = foundation::constants::SerialDevice();
        std::filesystem::remove(device);
        std::filesystem::create_symlink(run->line.slaveName(), device);
        run->other = std::make_unique<bacnet::testing::ScriptedStation>(run->line.master(), 2, 5);
        run->other->start();
        gate = std::make_unique<qim::testing::ChildProcess>(std::vector<std::string>{BACNET_GATE_BIN},
                                                            root->path() / "bacnet-gate.log");
        ASSERT_TRUE(gate->waitForOutput("[INFO] BACnet bridge started")) << gate->output();
    };
    const auto stop = [&] {
        gate->signal(SIGTERM);
        const auto status = gate->waitExit(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        EXPECT_TRUE(ErrorLines(gate->output()).empty()) << gate->output();
        run->other->stop();
    };
    std::uint8_t invoke = 0;
    // The program's answer to a confirmed request from station 2.
    const auto ask = [&](const std::string& apdu) -> std::string {
        const std::uint8_t id = invoke++;
        char head[16];
        std::snprintf(head, sizeof head, "0104 0275%02x", id);
        const std::size_t from = run->other->dataFromPeer().size();
        run->other->queue(kDataExpectingReply, 5, hex(head + apdu));
        std::string answer;
        waitFor(
            [&] {
                const auto data = run->other->dataFromPeer();
                for (std::size_t i = from; i < data.size(); ++i) {
                    if (data[i].dest == 2 && data[i].data.size() > 3 && data[i].data[3] == id) {
                        answer = toHex(data[i].data);
                        return true;
                    }
                }
                return false;
            },
            30s);
        // Without the invoke id, which is the request's.
        return answer.size() > 8 ? answer.substr(0, 6) + answer.substr(8) : answer;
    };
    const std::string deviceId = "0c02002710";
    const std::string portId = "0c0e000001";
    const auto readMaxMaster = [&](const std::string& object) { return ask("0c " + object + " 1940"); };
    const auto readsBack = [&](const std::string& object, std::uint8_t value) {
        char want[64];
        std::snprintf(want, sizeof want, "0100300c%s19403e21%02x3f", object.c_str(), value);
        return toHex(hex(want));
    };
    const auto expectValue = [&](std::uint8_t value) {
        EXPECT_EQ(readMaxMaster(deviceId), readsBack(deviceId, value));
        EXPECT_EQ(readMaxMaster(portId), readsBack(portId, value));
    };
    // The other master keeps the token: after more than Npoll tokens, its global Who-Is is answered.
    const auto whoIsAnswered = [&] {
        const unsigned tokens = run->other->tokensPassed();
        ASSERT_TRUE(waitFor([&] { return run->other->tokensPassed() >= tokens + 60; }, 30s))
            << "the program passed the other master " << run->other->tokensPassed() - tokens << " tokens";
        const auto iAm = toHex(hex("0120ffff00ff 1000 c402002710"));
        const auto iAms = [&] {
            const auto data = run->other->dataFromPeer();
            return std::count_if(data.begin(), data.end(), [&](const auto& f) {
                return f.dest == 255 && toHex(f.data).rfind(iAm, 0) == 0;
            });
        };
        const auto before = iAms();
        run->other->queue(kDataNotExpectingReply, 255, hex("0120ffff00ff 1008"));
        EXPECT_TRUE(waitFor([&] { return iAms() > before; }, 30s));
    };
    const std::string simpleAck = toHex(hex("0100 20 0f"));
    const std::string outOfRange = toHex(hex("0100 50 0f 9102 9125"));
    start();
    whoIsAnswered();
    std::uint8_t value = 127;
    for (const auto& object : {deviceId, portId}) {
        for (const std::uint8_t written : {4, 5, 127}) {
            SCOPED_TRACE(::testing::Message() << (object == deviceId ? "Device" : "Network Port")
                                              << " Max_Master " << int(written));
            char apdu[64];
            std::snprintf(apdu, sizeof apdu, "0f %s 1940 3e 21%02x 3f", object.c_str(), written);
            const std::string answer = ask(apdu);
            if (written < 5) {
                EXPECT_EQ(answer, outOfRange);
            } else {
                EXPECT_EQ(answer, simpleAck);
                value = written;
            }
            expectValue(value);
            whoIsAnswered();
            if (written < 5) continue;
            // Kept over a restart, and stored as the setting of the line.
            stop();
            start();
            EXPECT_TRUE(gate->waitForOutput("address 5, " + std::to_string(value) + " max masters"));
            expectValue(value);
            whoIsAnswered();
        }
    }
    stop();
}

}  // namespace
}  // namespace qim::bacnetgate::testing
