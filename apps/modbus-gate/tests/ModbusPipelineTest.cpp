#include <gtest/gtest.h>
#include <modbus.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "apps/modbus-gate/IModbusRegisterStore.h"
#include "apps/modbus-gate/ModbusManager.h"
#include "apps/modbus-gate/ModbusMappingManager.h"
#include "apps/modbus-gate/ModbusServerManager.h"
#include "apps/modbus-gate/tests/ModbusGateFixture.h"
#include "apps/modbus-gate/tests/ModbusTestClients.h"
#include "bridge/core/BridgeEventManager.h"
#include "foundation/mqtt/MqttManager.h"

namespace qim::modbusgate::testing {
namespace {

// A register store that answers from a table and records what it was asked.
class FakeStore : public IModbusRegisterStore {
public:
    std::optional<std::vector<bridge::model::ModbusRegModel>> readRegistersByAddr(
        const std::vector<std::uint16_t>& addresses) override {
        ++reads;
        lastRead = addresses;
        if (failReads) {
            return std::nullopt;
        }
        std::vector<bridge::model::ModbusRegModel> models;
        for (const auto address : addresses) {
            models.push_back(bridge::model::ModbusRegModel::CreateDefault(address));
        }
        return models;
    }
    std::optional<std::uint8_t> writeRegistersByAddr(
        const std::vector<bridge::db::ModbusAddressRegValuePair>& pairs) override {
        ++writes;
        lastWrite = pairs;
        return static_cast<std::uint8_t>(pairs.size());
    }

    int reads = 0;
    int writes = 0;
    bool failReads = false;
    std::vector<std::uint16_t> lastRead;
    std::vector<bridge::db::ModbusAddressRegValuePair> lastWrite;
};

// The TCP transport in this process on a fake store; its bus has no broker, so its publications are
// only refused.
class ModbusPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        conf = std::make_unique<foundation::ConfManager>(logs.manager);
        ASSERT_TRUE(conf->init());
        port = portHold.port();
        ASSERT_TRUE(conf->db().setValue<int>("modbus.tcp-ip.enabled", 1));
        ASSERT_TRUE(conf->db().setValue<std::string>("modbus.tcp-ip.host", "127.0.0.1"));
        ASSERT_TRUE(conf->db().setValue<int>("modbus.tcp-ip.port", port));
        mqtt = std::make_unique<foundation::MqttManager>(
            foundation::MqttSettings{"127.0.0.1", noBroker.port(), 2}, logs.manager, "pipeline-test");
        events = std::make_unique<bridge::core::BridgeEventManager>(logs.manager, *mqtt);
        modbus = std::make_unique<ModbusManager>(logs.manager, store);
        mapping = std::make_unique<ModbusMappingManager>(logs.manager);
        ASSERT_TRUE(mapping->init());
        server = std::make_unique<ModbusServerManager>(logs.manager, *conf, *modbus, *mapping, *events);
        ASSERT_TRUE(server->init()) << logs.sink->all();
        ASSERT_TRUE(server->start());
        client.reset(TcpClient(port));
        ASSERT_TRUE(client);
    }
    void TearDown() override {
        client.reset();
        server.reset();
    }

    struct ClientDeleter {
        void operator()(modbus_t* context) const {
            modbus_close(context);
            modbus_free(context);
        }
    };

    qim::testing::TempRoot root;
    qim::testing::RecordingLoggerManager logs;
    FakeStore store;
    std::unique_ptr<foundation::ConfManager> conf;
    std::unique_ptr<foundation::MqttManager> mqtt;
    std::unique_ptr<bridge::core::BridgeEventManager> events;
    std::unique_ptr<ModbusManager> modbus;
    std::unique_ptr<ModbusMappingManager> mapping;
    std::unique_ptr<ModbusServerManager> server;
    std::unique_ptr<modbus_t, ClientDeleter> client;
    // Held for the test's life: the server binds the one, nothing listens on the other.
    qim::testing::LoopbackPort portHold;
    qim::testing::LoopbackPort noBroker;
    int port = 0;
};

TEST_F(ModbusPipelineTest, RefusedRequestsNeverReachTheStore) {
    const Bytes refused[] = {
        {0x05, 0xAF, 0xC9, 0x12, 0x34},                          // coil value neither on nor off
        {0x10, 0xAF, 0xC9, 0x00, 0x02, 0x03, 0x00, 0x01, 0x00},  // byte count 3 for 2 registers
        {0x0F, 0xAF, 0xC9, 0x00, 0x0A, 0x01, 0xFF},              // byte count 1 for 10 coils
        {0x03, 0x00, 0x01, 0x00, 0x00},                          // nothing to read
        {0x0F, 0xAF, 0xC9, 0x00, 0x00, 0x00},                    // nothing to write
        {0x06, 0x00, 0x01, 0x00, 0x01},                          // an uplink block
    };
    for (const auto& pdu : refused) {
        const auto reply = Exchange(client.get(), pdu);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->size(), 2u);
        EXPECT_EQ((*reply)[0], pdu[0] | 0x80);
    }
    EXPECT_EQ(store.reads, 0);
    EXPECT_EQ(store.writes, 0);
}

TEST_F(ModbusPipelineTest, CommandsReachTheStoreAsAddressesAndWords) {
    std::uint16_t words[3] = {};
    ASSERT_EQ(modbus_read_registers(client.get(), 12498, 3, words), 3);
    EXPECT_EQ(store.lastRead, (std::vector<std::uint16_t>{12498, 12499, 12500}));
    const std::uint8_t coils[] = {1, 0, 1};
    ASSERT_EQ(modbus_write_bits(client.get(), 57498, 3, coils), 3);
    ASSERT_EQ(store.lastWrite.size(), 3u);
    EXPECT_EQ(store.lastWrite[0].address, 57498);
    EXPECT_EQ(store.lastWrite[0].value, 1);
    EXPECT_EQ(store.lastWrite[1].value, 0);
    EXPECT_EQ(store.lastWrite[2].address, 57500);
    store.failReads = true;
    EXPECT_EQ(modbus_read_input_registers(client.get(), 1, 1, words), -1);
    EXPECT_EQ(errno, EMBXILADD);
}

}  // namespace
}  // namespace qim::modbusgate::testing
