/*
 * Runs ServeTransports and the transport base class behind it, without a broker or a register
 * database. Most tests use transports whose thread ends at once; the last one runs the real RTU
 * slave on a pseudo-terminal whose other end is closed under it. Each test sets the enabled keys
 * it needs in the configuration, builds its transports on the fixture's managers, and calls init()
 * before start() or ServeTransports. Results are read from return values and from the recorded log
 * lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/modbus-gate/AbsModbusTransportManager.h"
#include "apps/modbus-gate/ModbusGateMain.h"
#include "apps/modbus-gate/ModbusManager.h"
#include "apps/modbus-gate/ModbusMappingManager.h"
#include "apps/modbus-gate/ModbusRtuSlaveManager.h"
#include "apps/modbus-gate/tests/ModbusGateFixture.h"
#include "bridge/core/BridgeEventManager.h"
#include "foundation/mqtt/MqttManager.h"
#include "testing/WaitFor.h"

namespace qim::modbusgate::testing {
namespace {

// ModbusManager needs a store to be built; this one answers nullopt to both calls, and the tests
// here write no Modbus request that would ask it for a register.
class NoStore : public IModbusRegisterStore {
public:
    std::optional<std::vector<bridge::model::ModbusRegModel>> readRegistersByAddr(
        const std::vector<std::uint16_t>&) override {
        return std::nullopt;
    }
    std::optional<std::uint8_t> writeRegistersByAddr(
        const std::vector<bridge::db::ModbusAddressRegValuePair>&) override {
        return std::nullopt;
    }
};

// A transport whose thread ends at once, as when its socket broke; enabled by the given key.
class EndingTransport : public AbsModbusTransportManager {
public:
    EndingTransport(const logger::LoggerManager& loggers, const foundation::ConfManager& conf,
                    const foundation::RConfItem<bool>& enabled, ModbusManager& modbus,
                    ModbusMappingManager& mapping, bridge::core::BridgeEventManager& events)
        : AbsModbusTransportManager(loggers, "modbus/test", {"modbus", "test"}, conf, modbus, mapping,
                                    events),
          enabled_(enabled) {}
    EndingTransport(const EndingTransport&) = delete;
    EndingTransport& operator=(const EndingTransport&) = delete;
    ~EndingTransport() override {
        // The join belongs in this destructor: the thread may still be calling the overrides
        // below, and they are gone once the base destructor runs. A transport that was never
        // started has nothing to join.
        stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void stop() override { markStopped(); }

protected:
    const foundation::RConfItem<bool>& getEnabledConfItem() const override { return enabled_; }
    bool openTransport() override { return true; }
    // False is what ends the thread's loop, with no stop() called before it.
    bool runOnce() override { return false; }
    void cleanup() override {}

private:
    // A reference into the ConfManager, which therefore has to outlive the transport. The fixture
    // owns it, and the transports are locals of the test bodies.
    const foundation::RConfItem<bool>& enabled_;
};

class ModbusServeTest : public ::testing::Test {
protected:
    // The order follows the references: events is built on mqtt, and modbus on store. conf is
    // initialised first, as the tests write their keys through its db().
    void SetUp() override {
        conf = std::make_unique<foundation::ConfManager>(logs.manager);
        ASSERT_TRUE(conf->init());
        mqtt = std::make_unique<foundation::MqttManager>(
            foundation::MqttSettings{"127.0.0.1", noBroker.port(), 2}, logs.manager, "serve-test");
        events = std::make_unique<bridge::core::BridgeEventManager>(logs.manager, *mqtt);
        modbus = std::make_unique<ModbusManager>(logs.manager, store);
        mapping = std::make_unique<ModbusMappingManager>(logs.manager);
    }

    // Members are destroyed in reverse order, so the managers go before the store, the loggers and
    // the directory declared above them.
    qim::testing::TempRoot root;
    qim::testing::RecordingLoggerManager logs;
    NoStore store;
    std::unique_ptr<foundation::ConfManager> conf;
    qim::testing::LoopbackPort noBroker;  // held: nothing listens there for the test's life
    std::unique_ptr<foundation::MqttManager> mqtt;
    std::unique_ptr<bridge::core::BridgeEventManager> events;
    std::unique_ptr<ModbusManager> modbus;
    std::unique_ptr<ModbusMappingManager> mapping;
};

TEST_F(ModbusServeTest, TransportsThatEndOnTheirOwnAreAFailure) {
    ASSERT_TRUE(conf->db().setValue<int>("modbus.tcp-ip.enabled", 1));
    ASSERT_TRUE(conf->db().setValue<int>("modbus.rtu-rs485.enabled", 0));
    EndingTransport tcp(logs.manager, *conf, conf->modbusTcpIpEnabled, *modbus, *mapping, *events);
    // The same class takes the RTU argument, so no serial port is needed. Its key is 0, so
    // ServeTransports skips it and the TCP one alone is started.
    EndingTransport rtu(logs.manager, *conf, conf->modbusRtuRs485Enabled, *modbus, *mapping, *events);
    ASSERT_TRUE(tcp.init());
    ASSERT_TRUE(rtu.init());
    // The service manager restarts a service only when it ends with a failure.
    EXPECT_EQ(ServeTransports(tcp, rtu, logs.manager), 1);
    EXPECT_TRUE(logs.sink->has("[WARN] All Modbus services have stopped unexpectedly")) << logs.sink->all();
    EXPECT_TRUE(logs.sink->has("[INFO] Modbus RTU slave not configured to start, skipping"));
    // The count is static, shared by the transports of the whole process, so zero here means that
    // no thread outlived ServeTransports.
    EXPECT_EQ(AbsModbusTransportManager::runningTransportThreads(), 0);
}

// The warning is the same as in the test above; only the return value, 0 instead of 1, tells that
// no transport was started.
TEST_F(ModbusServeTest, NothingStartedIsACleanStop) {
    ASSERT_TRUE(conf->db().setValue<int>("modbus.tcp-ip.enabled", 0));
    ASSERT_TRUE(conf->db().setValue<int>("modbus.rtu-rs485.enabled", 0));
    EndingTransport tcp(logs.manager, *conf, conf->modbusTcpIpEnabled, *modbus, *mapping, *events);
    EndingTransport rtu(logs.manager, *conf, conf->modbusRtuRs485Enabled, *modbus, *mapping, *events);
    ASSERT_TRUE(tcp.init());
    ASSERT_TRUE(rtu.init());
    EXPECT_EQ(ServeTransports(tcp, rtu, logs.manager), 0);
    EXPECT_TRUE(logs.sink->has("[WARN] All Modbus services have stopped unexpectedly"));
}

TEST_F(ModbusServeTest, InitTwiceAndStartTwice) {
    ASSERT_TRUE(conf->db().setValue<int>("modbus.tcp-ip.enabled", 1));
    EndingTransport tcp(logs.manager, *conf, conf->modbusTcpIpEnabled, *modbus, *mapping, *events);
    EXPECT_FALSE(tcp.isEnabled());
    EXPECT_TRUE(logs.sink->has("[INFO] [modbus/test] Transport not initialized, cannot start"));
    ASSERT_TRUE(tcp.init());
    // A repeated init() warns but still reports success, whereas a repeated start() below reports
    // false.
    EXPECT_TRUE(tcp.init());
    EXPECT_TRUE(
        logs.sink->has("[WARN] [modbus/test] Transport already initialized, ignoring duplicate init() call"));
    EXPECT_TRUE(tcp.isEnabled());
    EXPECT_TRUE(tcp.start());
    // The first thread may have ended by now, since runOnce() returns false. The second start()
    // has to be refused either way.
    EXPECT_FALSE(tcp.start());
    EXPECT_TRUE(
        logs.sink->has("[WARN] [modbus/test] Transport already running, ignoring duplicate start() call"));
}

// The other end of the serial line closed while the slave runs (as a USB adapter pulled out): every read
// of the port fails from then on, and it is read again every 100 ms.
TEST_F(ModbusServeTest, AFailedRtuPortIsOneLineThenACountPerInterval) {
    ASSERT_TRUE(conf->db().setValue<int>("modbus.rtu-rs485.enabled", 1));
    // Optional, so that the test can close the terminal while the slave goes on running.
    std::optional<PtyPair> pty(std::in_place, root);
    // The tallies' time, moved by the test only.
    std::atomic<int> seconds{0};
    const auto start = std::chrono::steady_clock::now();
    // The slave's thread reads this clock while the test moves it, hence the atomic. The lambda
    // refers to start and seconds, which are declared earlier and so outlive the slave.
    std::optional<ModbusRtuSlaveManager> rtu(std::in_place, logs.manager, *conf, *modbus, *mapping, *events,
                                             [&] { return start + std::chrono::seconds(seconds.load()); });
    ASSERT_TRUE(rtu->init()) << logs.sink->all();
    ASSERT_TRUE(rtu->start());
    pty.reset();
    // Picks out the first error line and the later counts alike, as both hold this text.
    const auto errors = [&] {
        std::vector<std::string> found;
        for (const auto& line : logs.sink->lines()) {
            if (line.find("RTU receive error") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    };
    // The clock stands still until the first line is there, so no count can be due before it.
    ASSERT_TRUE(qim::testing::waitFor([&] { return !errors().empty(); })) << logs.sink->all();
    EXPECT_EQ(
        errors().front(),
        "[ERROR] [modbus/rtu] RTU receive error: Input/output error; the port is read again every 100 ms "
        "and its errors are counted until it receives");
    // However many reads failed meanwhile, one line per interval, each with the count since the line before.
    for (std::size_t interval = 1; interval <= 2; ++interval) {
        // One step, one line: at 10 s there are two lines in all, at 20 s three. Waiting before
        // the next step keeps both steps from falling into a single count.
        seconds += 10;
        ASSERT_TRUE(qim::testing::waitFor([&] { return errors().size() == 1 + interval; }))
            << logs.sink->all();
    }
    // Destroying the slave ends its logging, so the lines read next are final.
    rtu.reset();
    const auto lines = errors();
    // The stop tells the reads that failed since the last count.
    ASSERT_GE(lines.size(), 3u);
    // The first line and two counts make three; a fourth comes only if reads failed between the
    // last count and the stop.
    ASSERT_LE(lines.size(), 4u) << logs.sink->all();
    // Starts at 1 because the first line has its own wording. The number in the others depends on
    // how many reads failed, so only the text around it is compared.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].starts_with("[ERROR] [modbus/rtu] RTU receive error: Input/output error ("))
            << lines[i];
        EXPECT_TRUE(lines[i].ends_with(" receive errors since the last line)")) << lines[i];
    }
}

}  // namespace
}  // namespace qim::modbusgate::testing
