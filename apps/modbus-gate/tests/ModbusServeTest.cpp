#include <gtest/gtest.h>

#include <memory>

#include "apps/modbus-gate/AbsModbusTransportManager.h"
#include "apps/modbus-gate/ModbusGateMain.h"
#include "apps/modbus-gate/ModbusManager.h"
#include "apps/modbus-gate/ModbusMappingManager.h"
#include "apps/modbus-gate/tests/ModbusGateFixture.h"
#include "bridge/core/BridgeEventManager.h"
#include "foundation/mqtt/MqttManager.h"

namespace qim::modbusgate::testing {
namespace {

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
        stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void stop() override { markStopped(); }

protected:
    const foundation::RConfItem<bool>& getEnabledConfItem() const override { return enabled_; }
    bool openTransport() override { return true; }
    bool runOnce() override { return false; }
    void cleanup() override {}

private:
    const foundation::RConfItem<bool>& enabled_;
};

class ModbusServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        conf = std::make_unique<foundation::ConfManager>(logs.manager);
        ASSERT_TRUE(conf->init());
        mqtt = std::make_unique<foundation::MqttManager>(
            foundation::MqttSettings{"127.0.0.1", noBroker.port(), 2}, logs.manager, "serve-test");
        events = std::make_unique<bridge::core::BridgeEventManager>(logs.manager, *mqtt);
        modbus = std::make_unique<ModbusManager>(logs.manager, store);
        mapping = std::make_unique<ModbusMappingManager>(logs.manager);
    }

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
    EndingTransport rtu(logs.manager, *conf, conf->modbusRtuRs485Enabled, *modbus, *mapping, *events);
    ASSERT_TRUE(tcp.init());
    ASSERT_TRUE(rtu.init());
    // The service manager restarts a service only when it ends with a failure.
    EXPECT_EQ(ServeTransports(tcp, rtu, logs.manager), 1);
    EXPECT_TRUE(logs.sink->has("[WARN] All Modbus services have stopped unexpectedly")) << logs.sink->all();
    EXPECT_TRUE(logs.sink->has("[INFO] Modbus RTU slave not configured to start, skipping"));
    EXPECT_EQ(AbsModbusTransportManager::runningTransportThreads(), 0);
}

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
    EXPECT_TRUE(tcp.init());
    EXPECT_TRUE(
        logs.sink->has("[WARN] [modbus/test] Transport already initialized, ignoring duplicate init() call"));
    EXPECT_TRUE(tcp.isEnabled());
    EXPECT_TRUE(tcp.start());
    EXPECT_FALSE(tcp.start());
    EXPECT_TRUE(
        logs.sink->has("[WARN] [modbus/test] Transport already running, ignoring duplicate start() call"));
}

}  // namespace
}  // namespace qim::modbusgate::testing
