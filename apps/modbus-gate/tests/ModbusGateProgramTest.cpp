#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/modbus-gate/ModbusServerManager.h"
#include "apps/modbus-gate/tests/ModbusGateFixture.h"
#include "apps/modbus-gate/tests/ModbusTestClients.h"
#include "bridge/core/ComActivityPublisher.h"
#include "foundation/base/Constants.h"
#include "testing/TextSearch.h"
#include "testing/WaitFor.h"

namespace qim::modbusgate::testing {
namespace {

using qim::testing::waitFor;

constexpr const char* kSensorA = "0011223344556677";
constexpr const char* kSensorB = "8899aabbccddeeff";
constexpr const char* kUplinkA =
    R"({"temperature": -12.3, "humidity": 55, "open": true, "counter": 70000, "energy": 1.5, "delta": -2})";

// The words an uplink of kUplinkA leaves at addresses 1..10 (worked out by hand from the mapping):
// -123 as INT16, 55, true, nothing at 4, then the 32-bit values high word first: 70000 = 0x0001'1170,
// 1.5f = 0x3FC0'0000, -2 as INT32 = 0xFFFF'FFFE.
const std::vector<std::uint16_t> kWordsA = {0xFF85, 55, 1, 0, 0x0001, 0x1170, 0x3FC0, 0x0000, 0xFFFF, 0xFFFE};

struct ClientDeleter {
    void operator()(modbus_t* context) const {
        modbus_close(context);
        modbus_free(context);
    }
};
using Client = std::unique_ptr<modbus_t, ClientDeleter>;

class ModbusGateProgramTest : public ModbusGateTest {
protected:
    // Two sensors (index 0 and 1), an uplink of the first, then the program with TCP on.
    void startWithSensors(bool rtu = false) {
        createSensor(kSensorA, 0);
        createSensor(kSensorB, 1);
        feedUplink(kSensorA, kUplinkA);
        setTcp(true);
        if (rtu) {
            setRtu(true, 1);
        }
        startGate();
        ASSERT_TRUE(gate->waitForOutput("[INFO] Modbus services started"));
        standIn->clearJournal();
        bus.clear();
    }

    Client connect() {
        Client client(TcpClient(tcpPort));
        EXPECT_TRUE(client) << modbus_strerror(errno);
        return client;
    }

    std::vector<std::uint16_t> readHolding(modbus_t* context, int address, int count) {
        std::vector<std::uint16_t> words(static_cast<std::size_t>(count));
        EXPECT_EQ(modbus_read_registers(context, address, count, words.data()), count)
            << modbus_strerror(errno);
        return words;
    }
};

struct RequestCase {
    const char* name;
    Bytes pdu;
    Bytes reply;  // the whole reply PDU expected
};

TEST_F(ModbusGateProgramTest, RequestsGetTheirRepliesOrExceptions) {
    startWithSensors();
    auto client = connect();
    ASSERT_TRUE(client);
    const RequestCase cases[] = {
        {"read holding 1 at 1", {0x03, 0x00, 0x01, 0x00, 0x01}, {0x03, 0x02, 0xFF, 0x85}},
        {"read input 2 at 2", {0x04, 0x00, 0x02, 0x00, 0x02}, {0x04, 0x04, 0x00, 0x37, 0x00, 0x01}},
        {"read coils 10 at 1", {0x01, 0x00, 0x01, 0x00, 0x0A}, {0x01, 0x02, 0b01110111, 0b11}},
        {"read holding at 12500, the last of its block",
         {0x03, 0x30, 0xD4, 0x00, 0x01},
         {0x03, 0x02, 0x00, 0x00}},
        {"read holding at 25500", {0x03, 0x63, 0x9C, 0x00, 0x01}, {0x03, 0x02, 0x00, 0x00}},
        {"read holding at 57500", {0x03, 0xE0, 0x9C, 0x00, 0x01}, {0x03, 0x02, 0x00, 0x00}},
        {"read 2 from 12500", {0x03, 0x30, 0xD4, 0x00, 0x02}, {0x83, 0x02}},
        {"read at 57501", {0x03, 0xE0, 0x9D, 0x00, 0x01}, {0x83, 0x02}},
        {"read input at 0", {0x04, 0x00, 0x00, 0x00, 0x01}, {0x84, 0x02}},
        {"read straddling 12990..13001", {0x03, 0x32, 0xBE, 0x00, 0x0C}, {0x83, 0x02}},
        {"read 126 registers", {0x03, 0x00, 0x01, 0x00, 0x7E}, {0x83, 0x03}},
        {"read 0 registers", {0x03, 0x00, 0x01, 0x00, 0x00}, {0x83, 0x03}},
        {"read 2001 coils", {0x01, 0x00, 0x01, 0x07, 0xD1}, {0x81, 0x03}},
        {"read discrete inputs", {0x02, 0x00, 0x01, 0x00, 0x01}, {0x82, 0x01}},
        {"report slave id", {0x11}, {0x91, 0x01}},
        {"read device identification", {0x2B, 0x0E, 0x01, 0x00}, {0xAB, 0x01}},
        {"write register in an uplink block", {0x06, 0x00, 0x01, 0x00, 0x05}, {0x86, 0x02}},
        {"write register where none lives", {0x06, 0x32, 0xC9, 0x00, 0x05}, {0x86, 0x02}},
        {"write coil 0x1234", {0x05, 0xAF, 0xCA, 0x12, 0x34}, {0x85, 0x03}},
        {"write registers with byte count 3",
         {0x10, 0xAF, 0xC9, 0x00, 0x02, 0x03, 0x00, 0x0A, 0x00, 0x0B},
         {0x90, 0x03}},
        // 124 registers do not fit in one frame; the quantity alone is over the limit.
        {"write a quantity of 124 registers", {0x10, 0xAF, 0xC9, 0x00, 0x7C, 0x02, 0x00, 0x01}, {0x90, 0x03}},
        {"write 0 coils", {0x0F, 0xAF, 0xCA, 0x00, 0x00, 0x00}, {0x8F, 0x03}},
        {"write 2 registers, the second without register",
         {0x10, 0xAF, 0xCB, 0x00, 0x02, 0x04, 0x00, 0x63, 0x00, 0x63},
         {0x90, 0x02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = Exchange(client.get(), c.pdu);
        ASSERT_TRUE(reply) << modbus_strerror(errno);
        EXPECT_EQ(*reply, c.reply);
    }
    // Nothing refused was stored and no sensor got a downlink.
    EXPECT_EQ(storedValue(kSensorA, "tx_period"), 15.0);
    EXPECT_EQ(storedValue(kSensorA, "led"), 0.0);
    EXPECT_EQ(storedValue(kSensorA, "setpoint"), 20.0);
    EXPECT_EQ(standIn->callCount(kEnqueue), 0u);
    // Every request is seen on the bus; those within one window share its notices.
    const std::size_t n = std::size(cases);
    EXPECT_TRUE(waitFor([&] { return bus.count("bridge/com/rx") >= 1 && bus.count("bridge/com/tx") >= 1; }));
    EXPECT_LE(bus.count("bridge/com/rx"), n);
    EXPECT_LE(bus.count("bridge/com/tx"), n);
}

TEST_F(ModbusGateProgramTest, ReadsGiveTheStoredWords) {
    startWithSensors();
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(readHolding(client.get(), 1, 10), kWordsA);
    std::vector<std::uint16_t> input(10);
    ASSERT_EQ(modbus_read_input_registers(client.get(), 1, 10, input.data()), 10);
    EXPECT_EQ(input, kWordsA);
    std::vector<std::uint8_t> coils(10);
    ASSERT_EQ(modbus_read_bits(client.get(), 1, 10, coils.data()), 10);
    EXPECT_EQ(coils, (std::vector<std::uint8_t>{1, 1, 1, 0, 1, 1, 1, 0, 1, 1}));
    // The configuration block holds the defaults: 15, false, 20 x 10; sensor B's block starts at 45026.
    EXPECT_EQ(readHolding(client.get(), 45001, 3), (std::vector<std::uint16_t>{15, 0, 200}));
    EXPECT_EQ(readHolding(client.get(), 45026, 4), (std::vector<std::uint16_t>{15, 0, 200, 0}));
    // Sensor B has no uplink yet: its uplink block reads 0.
    EXPECT_EQ(readHolding(client.get(), 26, 10), std::vector<std::uint16_t>(10, 0));
    // A new uplink is seen by the next request.
    feedUplink(kSensorA, R"({"temperature": 21.5, "humidity": 40})");
    EXPECT_EQ(readHolding(client.get(), 1, 2), (std::vector<std::uint16_t>{215, 40}));
}

TEST_F(ModbusGateProgramTest, WritesStoreValuesAndSendOneDownlinkPerSensor) {
    startWithSensors();
    auto client = connect();
    ASSERT_TRUE(client);

    ASSERT_EQ(modbus_write_register(client.get(), 45001, 30), 1) << modbus_strerror(errno);
    EXPECT_EQ(storedValue(kSensorA, "tx_period"), 30.0);
    EXPECT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) == 1u; }));
    ASSERT_TRUE(waitFor(
        [&] { return bus.count("bridge/downlink/queued") == 1 && bus.count("bridge/regs/updated") == 1; }));
    // The same value again, as a BMS writes its setpoints every cycle, also after the sensor took its
    // downlink: answered normally, it changes nothing, so it costs no ChirpStack call, no pending row and
    // no airtime, and is no news for the log (no line at INFO or above).
    ASSERT_TRUE(waitFor([&] { return queryInt("SELECT COUNT(*) FROM pending_config_downlinks") == 0; }));
    standIn->clearJournal();
    const std::size_t before = gate->output().size();
    for (int i = 0; i < 100; ++i) {
        standIn->emptyQueue(kSensorA);
        ASSERT_EQ(modbus_write_register(client.get(), 45001, 30), 1) << modbus_strerror(errno);
        ASSERT_EQ(queryInt("SELECT COUNT(*) FROM pending_config_downlinks"), 0) << "write " << i;
    }
    EXPECT_EQ(storedValue(kSensorA, "tx_period"), 30.0);
    // A warning behind them, written after every line before it: the lines of the writes are all out.
    EXPECT_EQ(Exchange(client.get(), {0x06, 0xAF, 0xCD, 0x00, 0x01}), (Bytes{0x86, 0x02}));
    const std::string marker = "Write refused at Modbus address 45005";
    ASSERT_TRUE(gate->waitForOutput(marker));
    const std::string during = gate->output().substr(before);
    ASSERT_NE(during.find(marker), std::string::npos) << during;
    const std::string writes = during.substr(0, during.rfind("\n", during.find(marker)) + 1);
    for (const char* level : {"[INFO]", "[WARN]", "[ERROR]"}) {
        for (const char* tag :
             {"[modbus]", "[modbus/tcp]", "[bridge/modbus]", "[core-gate-db/regs/modbus]"}) {
            const std::string line = std::string(level) + " " + tag;
            EXPECT_EQ(writes.find(line), std::string::npos) << line << "\n" << writes;
        }
    }
    // The worker sends in order: a downlink handed on for any of those writes would also come before
    // the one of the changed write below.
    for (const char* method : {kEnqueue, "/api.DeviceService/GetQueue", "/api.DeviceService/Get",
                               "/api.DeviceProfileService/Get"}) {
        EXPECT_EQ(standIn->callCount(method), 0u) << method;
    }
    EXPECT_EQ(standIn->journal().size(), 0u);
    EXPECT_TRUE(standIn->queue(kSensorA).empty());
    EXPECT_EQ(bus.count("bridge/downlink/queued"), 1);
    // One write that changes the value: exactly one downlink.
    ASSERT_EQ(modbus_write_register(client.get(), 45001, 31), 1) << modbus_strerror(errno);
    EXPECT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) == 1u; }));
    // Its written ids are announced after its downlink: both before the bus is cleared for what follows.
    ASSERT_TRUE(waitFor(
        [&] { return bus.count("bridge/downlink/queued") == 2 && bus.count("bridge/regs/updated") == 2; }));
    EXPECT_EQ(standIn->callCount(kEnqueue), 1u);
    ASSERT_EQ(standIn->queue(kSensorA).size(), 1u);
    EXPECT_EQ(standIn->queue(kSensorA)[0].object().fields().at("tx_period").number_value(), 31.0);
    standIn->clearJournal();
    bus.clear();

    const std::uint16_t both[] = {60, 1, 0xFFF6};  // 60, true, -10 / 10 = -1.0
    ASSERT_EQ(modbus_write_registers(client.get(), 45001, 3, both), 3) << modbus_strerror(errno);
    EXPECT_EQ(storedValue(kSensorA, "tx_period"), 60.0);
    EXPECT_EQ(storedValue(kSensorA, "led"), 1.0);
    EXPECT_EQ(storedValue(kSensorA, "setpoint"), -1.0);
    EXPECT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) == 1u; }));

    ASSERT_EQ(modbus_write_bit(client.get(), 45027, 1), 1) << modbus_strerror(errno);
    EXPECT_EQ(storedValue(kSensorB, "led"), 1.0);
    EXPECT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) == 2u; }));
    const auto calls = standIn->calls(kEnqueue);
    ASSERT_EQ(calls.size(), 2u);
    std::vector<std::string> devEuis;
    for (const auto& call : calls) {
        const auto* request = call.requestAs<api::EnqueueDeviceQueueItemRequest>();
        ASSERT_NE(request, nullptr);
        devEuis.push_back(request->queue_item().dev_eui());
    }
    EXPECT_EQ(devEuis, (std::vector<std::string>{kSensorA, kSensorB}));

    EXPECT_TRUE(waitFor([&] {
        return bus.count("bridge/downlink/queued") == 2 && bus.count("bridge/regs/updated") == 2;
    })) << bus.count("bridge/downlink/queued")
        << " " << bus.count("bridge/regs/updated");
    // A read returns what was written.
    EXPECT_EQ(readHolding(client.get(), 45001, 3), (std::vector<std::uint16_t>{60, 1, 0xFFF6}));
}

// Exactly one downlink was queued for the sensor after the `before` ones it had (its first
// configuration, sent when it was created), carrying these configuration values.
bool OneMoreDownlinkWith(const qim::testing::ChirpStackStandIn& standIn, const std::string& devEui,
                         std::size_t before, double txPeriod, double setpoint) {
    const auto queue = standIn.queue(devEui);
    if (queue.size() != before + 1) {
        return false;
    }
    const auto& fields = queue.back().object().fields();
    return fields.count("tx_period") == 1 && fields.at("tx_period").number_value() == txPeriod &&
           fields.count("setpoint") == 1 && fields.at("setpoint").number_value() == setpoint;
}

TEST_F(ModbusGateProgramTest, SlowChirpStackStallsNoClient) {
    PtyPair pty(*root);
    startWithSensors(true);
    standIn->injectDelay(kEnqueue, std::chrono::milliseconds(3000));
    const std::size_t before = standIn->queue(kSensorA).size();
    auto writer = connect();
    auto reader = connect();
    ASSERT_TRUE(writer && reader);
    ASSERT_EQ(modbus_write_register(writer.get(), 45001, 45), 1) << modbus_strerror(errno);
    // While the downlink waits in ChirpStack, every other client is answered at once.
    ASSERT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) == 1u; }));
    EXPECT_EQ(readHolding(reader.get(), 45001, 1), std::vector<std::uint16_t>{45});
    Client rtu(RtuClient(pty.clientPath(), 1));
    ASSERT_TRUE(rtu) << modbus_strerror(errno);
    std::vector<std::uint16_t> words(2);
    ASSERT_EQ(modbus_read_registers(rtu.get(), 1, 2, words.data()), 2) << modbus_strerror(errno);
    EXPECT_EQ(words, (std::vector<std::uint16_t>{0xFF85, 55}));
    EXPECT_EQ(standIn->queue(kSensorA).size(), before);
    // The downlink lands once ChirpStack answers.
    EXPECT_TRUE(waitFor([&] { return OneMoreDownlinkWith(*standIn, kSensorA, before, 45, 20); }));
}

TEST_F(ModbusGateProgramTest, WrittenValuesReachTheSensorOnceChirpStackIsBack) {
    ASSERT_TRUE(conf->db().setValue<int>("chirpstack.grpc.timeout-ms", 1000));
    startWithSensors();
    const std::size_t before = standIn->queue(kSensorA).size();
    auto client = connect();
    ASSERT_TRUE(client);
    // Unavailable: the write is answered and stored, its downlink waits.
    standIn->injectStatus(kEnqueue, grpc::StatusCode::UNAVAILABLE, "down for the test");
    ASSERT_EQ(modbus_write_register(client.get(), 45001, 45), 1) << modbus_strerror(errno);
    EXPECT_EQ(storedValue(kSensorA, "tx_period"), 45.0);
    ASSERT_TRUE(gate->waitForOutput(std::string("Configuration downlink of sensor ") + kSensorA +
                                    " not queued by ChirpStack"));
    // Hung beyond the call's deadline, and written again meanwhile.
    standIn->clearInjections();
    standIn->injectDelay(kEnqueue, std::chrono::milliseconds(5000));
    const std::size_t callsBefore = standIn->callCount(kEnqueue);
    ASSERT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) > callsBefore; }));
    ASSERT_EQ(modbus_write_register(client.get(), 45003, 250), 1) << modbus_strerror(errno);
    EXPECT_EQ(standIn->queue(kSensorA).size(), before);
    // Back: one downlink with the latest values of both writes.
    standIn->clearInjections();
    EXPECT_TRUE(waitFor([&] { return OneMoreDownlinkWith(*standIn, kSensorA, before, 45, 25); },
                        std::chrono::seconds(60)));
    EXPECT_TRUE(waitFor([&] { return queryInt("SELECT COUNT(*) FROM pending_config_downlinks") == 0; }));
}

TEST_F(ModbusGateProgramTest, WaitingDownlinkIsSentAfterARestart) {
    startWithSensors();
    const std::size_t before = standIn->queue(kSensorA).size();
    standIn->injectStatus(kEnqueue, grpc::StatusCode::UNAVAILABLE, "down for the test");
    {
        auto client = connect();
        ASSERT_TRUE(client);
        ASSERT_EQ(modbus_write_register(client.get(), 45001, 45), 1) << modbus_strerror(errno);
        ASSERT_EQ(modbus_write_register(client.get(), 45003, 250), 1) << modbus_strerror(errno);
    }
    ASSERT_TRUE(gate->waitForOutput("not queued by ChirpStack"));
    EXPECT_EQ(stopGate(), 0);
    EXPECT_NE(gate->output().find(std::string("kept for the next start: ") + kSensorA), std::string::npos)
        << gate->output();
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM pending_config_downlinks"), 1);
    standIn->clearInjections();
    standIn->clearJournal();
    startGate();
    EXPECT_TRUE(waitFor([&] { return OneMoreDownlinkWith(*standIn, kSensorA, before, 45, 25); }));
    EXPECT_TRUE(waitFor([&] { return queryInt("SELECT COUNT(*) FROM pending_config_downlinks") == 0; }));
}

// A stop does not wait out a ChirpStack that does not answer: the call in flight is cancelled, and the
// downlink it carried is kept for the next start.
TEST_F(ModbusGateProgramTest, AStopWhileChirpStackHangsEndsAtOnceAndKeepsTheDownlink) {
    // A call deadline far beyond the stop this test accepts.
    ASSERT_TRUE(conf->db().setValue<int>("chirpstack.grpc.timeout-ms", 120000));
    startWithSensors();
    const std::size_t before = standIn->queue(kSensorA).size();
    standIn->injectDelay(kEnqueue, std::chrono::seconds(600));
    {
        auto client = connect();
        ASSERT_TRUE(client);
        ASSERT_EQ(modbus_write_register(client.get(), 45001, 45), 1) << modbus_strerror(errno);
    }
    ASSERT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) == 1u; }));
    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(stopGate(), 0) << gate->output();
    // Room for a loaded machine, and far below the call's deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(15));
    EXPECT_NE(gate->output().find(std::string("kept for the next start: ") + kSensorA), std::string::npos)
        << gate->output();
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM pending_config_downlinks"), 1);
    EXPECT_EQ(standIn->queue(kSensorA).size(), before);

    standIn->clearInjections();
    startGate();
    EXPECT_TRUE(waitFor([&] { return OneMoreDownlinkWith(*standIn, kSensorA, before, 45, 20); }));
    EXPECT_TRUE(waitFor([&] { return queryInt("SELECT COUNT(*) FROM pending_config_downlinks") == 0; }));
}

// A third-party sensor with 130 configuration flags, placed in one block of the third-party range.
std::string ManyFlagsMapping() {
    std::string fields;
    for (int i = 0; i < 130; ++i) {
        fields +=
            std::string(i == 0 ? "" : ",") + R"({"name": "flag)" + std::to_string(i) +
            R"(", "description": "Flag", "data_type": "BOOL", "access_mode": "R/W", "default_value": false,
                  "protocol_specific": {"modbus": {"register_type": "holding"}}})";
    }
    return R"({"uplink": {"fields": [{"name": "alarm", "description": "Alarm", "data_type": "BOOL",
                 "access_mode": "R", "protocol_specific": {"modbus": {"register_type": "input"}}}]},
               "lns_metadata": {"fields": []},
               "config": {"fields": [)" +
           fields + "]}}";
}

TEST_F(ModbusGateProgramTest, WriteChangingMoreThan125RegistersStoresNothing) {
    const std::string profile = addProfile("many flags", ManyFlagsMapping(), false);
    createSensor(kSensorB, 0, profile);
    setTcp(true);
    startGate();
    ASSERT_TRUE(gate->waitForOutput("[INFO] Modbus services started"));
    standIn->clearJournal();
    const auto first =
        static_cast<int>(queryInt("SELECT MIN(m.modbus_reg_addr) FROM modbus_regs m JOIN regs r ON r.id = "
                                  "m.reg_id WHERE r.is_config = 1"));
    ASSERT_GE(first, 13001);
    auto client = connect();
    ASSERT_TRUE(client);
    const std::vector<std::uint8_t> on(130, 1);
    EXPECT_EQ(modbus_write_bits(client.get(), first, 130, on.data()), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM regs WHERE is_config = 1 AND value = 1"), 0);
    EXPECT_EQ(standIn->callCount(kEnqueue), 0u);
    EXPECT_TRUE(gate->waitForOutput("exceeds modbus protocol limit (125)"));
    // 125 changes are within the limit: stored, and one downlink for the sensor.
    EXPECT_EQ(modbus_write_bits(client.get(), first, 125, on.data()), 125) << modbus_strerror(errno);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM regs WHERE is_config = 1 AND value = 1"), 125);
    EXPECT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) == 1u; }));
}

namespace {

// A plain TCP connection to the program, for byte streams no Modbus client would send.
class RawConnection {
public:
    // Small, the connection holds little on either side: the socket takes no more than the receive
    // buffer size before the peer has to wait, and small segments keep the peer's send buffer small.
    explicit RawConnection(int port, int receiveBuffer = 0, int segmentSize = 0)
        : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receiveBuffer > 0) {
            ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        if (segmentSize > 0) {
            ::setsockopt(socket_, IPPROTO_TCP, TCP_MAXSEG, &segmentSize, sizeof(segmentSize));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        timeval timeout{5, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() { ::close(socket_); }
    bool connected() const { return connected_; }
    bool send(const Bytes& bytes) const {
        return ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Up to count bytes as they come; fewer when the connection ends or nothing comes for 5 s.
    Bytes receive(std::size_t count) const {
        Bytes got(count);
        std::size_t n = 0;
        while (n < count) {
            const ssize_t r = ::recv(socket_, got.data() + n, count - n, 0);
            if (r <= 0) {
                break;
            }
            n += static_cast<std::size_t>(r);
        }
        got.resize(n);
        return got;
    }
    enum class Sent { All, WouldBlock, Failed };
    // Sends the bytes, or none of them when the socket cannot take them all now: a request is never cut
    // (the remainder of a cut one is kept for the next call).
    Sent sendSome(const Bytes& bytes) {
        if (!pending_.empty()) {
            const ssize_t n = ::send(socket_, pending_.data(), pending_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::WouldBlock : Sent::Failed;
            }
            pending_.erase(pending_.begin(), pending_.begin() + n);
            if (!pending_.empty()) {
                return Sent::WouldBlock;
            }
        }
        const ssize_t n = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::WouldBlock : Sent::Failed;
        }
        pending_.assign(bytes.begin() + n, bytes.end());
        return Sent::All;
    }
    // True when the last request handed to sendSome is still partly unsent.
    bool holdsPart() const { return !pending_.empty(); }
    int localPort() const {
        sockaddr_in addr{};
        socklen_t length = sizeof(addr);
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &length);
        return ntohs(addr.sin_port);
    }
    bool setNonBlocking() const {
        return ::fcntl(socket_, F_SETFL, ::fcntl(socket_, F_GETFL) | O_NONBLOCK) == 0;
    }
    bool setBlocking() const {
        return ::fcntl(socket_, F_SETFL, ::fcntl(socket_, F_GETFL) & ~O_NONBLOCK) == 0;
    }
    // True when the peer closed the connection (a receive gives 0 bytes).
    bool closedByPeer() const {
        std::uint8_t byte = 0;
        return ::recv(socket_, &byte, 1, 0) == 0;
    }

private:
    int socket_;
    bool connected_ = false;
    Bytes pending_;
};

}  // namespace

TEST_F(ModbusGateProgramTest, OneClientCannotLockTheOthersOut) {
    startWithSensors();
    // Three clients that connect and then say nothing fill every place but the two of the test's (a
    // client silent for less than a minute keeps its place).
    std::vector<Client> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(connect());
        ASSERT_TRUE(idle.back());
    }
    // A client that sends its request one byte every 0.4 s.
    RawConnection drip(tcpPort);
    ASSERT_TRUE(drip.connected());
    const Bytes request = {0x00, 0x2A, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x02, 0x00, 0x01};
    std::atomic<bool> dripped{false};
    std::thread dripper([&] {
        for (const std::uint8_t byte : request) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            drip.send(Bytes{byte});
        }
        dripped = true;
    });
    // A poller keeps getting every answer within libmodbus's response time while the request drips.
    Client poller = connect();
    ASSERT_TRUE(poller);
    int answered = 0;
    int failed = 0;
    while (!dripped) {
        std::uint16_t words[2] = {};
        const bool ok = modbus_read_registers(poller.get(), 1, 2, words) == 2 && words[1] == 55;
        (ok ? answered : failed) += 1;
    }
    dripper.join();
    EXPECT_GT(answered, 0);
    EXPECT_EQ(failed, 0);
    // The slow request is answered once complete: transaction 42, the humidity word.
    EXPECT_EQ(drip.receive(11), (Bytes{0x00, 0x2A, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00, 0x37}));
}

// Reads one whole RTU frame of the given size from the client side of the pty, as it comes.
Bytes ReadRtuFrame(int fd, std::size_t size) {
    Bytes reply;
    qim::testing::waitFor([&] {
        std::array<std::uint8_t, 64> chunk{};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n > 0) {
                reply.insert(reply.end(), chunk.begin(), chunk.begin() + n);
            }
        }
        return reply.size() >= size;
    });
    return reply;
}

TEST_F(ModbusGateProgramTest, FunctionCodesWithTheTopBitSetGetIllegalFunctionUnderTheirOwnCode) {
    PtyPair pty(*root);
    startWithSensors(true);
    RawConnection raw(tcpPort);
    ASSERT_TRUE(raw.connected());
    const int rtu = ::open(pty.clientPath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(rtu, 0);
    struct Case {
        std::uint8_t function;
        std::uint8_t answered;  // the function byte of the exception answer, always with the top bit set
    };
    // The first rows have the top bit set already; the last one is an unknown code below 0x80.
    const Case cases[] = {{0x80, 0x80}, {0x81, 0x81}, {0x83, 0x83}, {0x90, 0x90},
                          {0xAB, 0xAB}, {0xFF, 0xFF}, {0x2B, 0xAB}};
    std::uint8_t transaction = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.function));
        ++transaction;
        ASSERT_TRUE(
            raw.send({0x00, transaction, 0x00, 0x00, 0x00, 0x06, 0x01, c.function, 0x00, 0x01, 0x00, 0x01}));
        EXPECT_EQ(raw.receive(9), (Bytes{0x00, transaction, 0x00, 0x00, 0x00, 0x03, 0x01, c.answered, 0x01}));
        // Over RTU a request of an unknown code is framed as the slave id and the code alone.
        const Bytes request = WithCrc({0x01, c.function});
        ASSERT_EQ(::write(rtu, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        EXPECT_EQ(ReadRtuFrame(rtu, 5), WithCrc({0x01, c.answered, 0x01}));
    }
    ::close(rtu);
    EXPECT_EQ(standIn->callCount(kEnqueue), 0u);
}

// The bytes a loopback TCP connection has queued for sending on the side with the given local port,
// from the kernel's socket table; none when there is no such connection.
std::optional<std::uint64_t> SendQueue(int localPort, int remotePort) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned local = 0;
        unsigned remote = 0;
        unsigned long long queued = 0;
        if (std::sscanf(line.c_str(), " %*d: %*8[0-9A-Fa-f]:%x %*8[0-9A-Fa-f]:%x %*x %llx", &local, &remote,
                        &queued) == 3 &&
            static_cast<int>(local) == localPort && static_cast<int>(remote) == remotePort) {
            return queued;
        }
    }
    return std::nullopt;
}

TEST_F(ModbusGateProgramTest, AClientThatNeverReadsItsAnswersSlowsNoOtherClient) {
    startWithSensors();
    // A client that pipelines reads of 125 registers as fast as its socket takes them and never reads an
    // answer: the answers pile up on the program's side until its socket takes no more.
    RawConnection hog(tcpPort, 4096, 536);
    ASSERT_TRUE(hog.connected());
    ASSERT_TRUE(hog.setNonBlocking());
    std::atomic<bool> stop{false};
    std::atomic<bool> closed{false};
    std::atomic<int> sent{0};
    std::thread pipeliner([&] {
        while (!stop) {
            const auto id = static_cast<std::uint16_t>(sent.load());
            const Bytes request = {static_cast<std::uint8_t>(id >> 8),
                                   static_cast<std::uint8_t>(id & 0xFF),
                                   0x00,
                                   0x00,
                                   0x00,
                                   0x06,
                                   0x01,
                                   0x03,
                                   0x00,
                                   0x01,
                                   0x00,
                                   0x7D};
            // Whole requests only: what the socket does not take now is sent again later.
            switch (hog.sendSome(request)) {
                case RawConnection::Sent::All:
                    ++sent;
                    break;
                case RawConnection::Sent::WouldBlock:
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    break;
                case RawConnection::Sent::Failed:
                    closed = true;
                    return;
            }
        }
    });

    // A polling client beside it reads until the program's side of the other connection is full (its
    // queue has not moved for two seconds), and two seconds more.
    auto poller = connect();
    ASSERT_TRUE(poller);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::optional<Clock::time_point> fullSince;
    std::uint64_t lastQueued = 0;
    auto lastMove = start;
    std::vector<double> times;
    while (!closed && Clock::now() - start < std::chrono::seconds(120) &&
           !(fullSince && Clock::now() - *fullSince > std::chrono::seconds(2))) {
        const auto t0 = Clock::now();
        std::uint16_t word = 0;
        ASSERT_EQ(modbus_read_registers(poller.get(), 2, 1, &word), 1) << modbus_strerror(errno);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        EXPECT_EQ(word, 55);
        const std::uint64_t queued = SendQueue(tcpPort, hog.localPort()).value_or(0);
        if (queued != lastQueued) {
            lastQueued = queued;
            lastMove = Clock::now();
        } else if (!fullSince && queued > 0 && Clock::now() - lastMove > std::chrono::seconds(2)) {
            fullSince = Clock::now();
        }
    }
    stop = true;
    pipeliner.join();
    EXPECT_TRUE(fullSince.has_value()) << "the program's side of the connection never filled";
    EXPECT_FALSE(closed) << "the program closed the connection of the client that does not read";
    ASSERT_FALSE(times.empty());
    std::sort(times.begin(), times.end());
    const double worst = times.back();
    std::cout << "polling reads beside a client that never reads (" << lastQueued
              << " bytes of answers waiting for it): median " << times[times.size() / 2] << " ms, worst "
              << worst << " ms of " << times.size() << " reads in "
              << std::chrono::duration<double>(Clock::now() - start).count() << " s" << std::endl;
    // Each read takes a millisecond or so, and a loaded machine stretches any of them; but a read that
    // waits on the other client's answers waits for the program's send time-out, 2 s, and so would
    // most of them.
    EXPECT_LT(times[times.size() / 2], 1000.0);

    // Nothing of the other client was dropped or cut: once it reads, every request it sent whole gets its
    // answer, whole and in order, those sent while its socket was full as well as those before.
    ASSERT_TRUE(hog.setBlocking());
    const int whole = sent - (hog.holdsPart() ? 1 : 0);
    for (int i = 0; i < whole; ++i) {
        const Bytes answer = hog.receive(259);
        ASSERT_EQ(answer.size(), 259u) << "answer " << i << " of " << whole;
        const auto id = static_cast<std::uint16_t>(i);
        ASSERT_EQ(Bytes(answer.begin(), answer.begin() + 9),
                  (Bytes{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF), 0x00, 0x00,
                         0x00, 0xFD, 0x01, 0x03, 0xFA}))
            << "answer " << i << " of " << whole;
    }
    std::cout << whole << " answers taken in order once the client read" << std::endl;
}

TEST_F(ModbusGateProgramTest, LengthFieldNoRequestCanHaveClosesTheConnection) {
    startWithSensors();
    RawConnection raw(tcpPort);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send({0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x01, 0x10, 0xAF, 0xC9, 0x00, 0x01}));
    EXPECT_TRUE(raw.closedByPeer());
    EXPECT_TRUE(gate->waitForOutput("announced a request longer than Modbus TCP allows"));
    // Others are served as before.
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(readHolding(client.get(), 2, 1), std::vector<std::uint16_t>{55});
}

TEST_F(ModbusGateProgramTest, PipelinedRequestsGetEveryAnswerWholeAndInOrder) {
    startWithSensors();
    struct Pipelined {
        Bytes pdu;
        std::size_t replyLength;  // of the whole reply PDU
        Bytes replyStart;
    };
    Bytes tenWords = {0x03, 0x14};
    for (const std::uint16_t word : kWordsA) {
        tenWords.push_back(static_cast<std::uint8_t>(word >> 8));
        tenWords.push_back(static_cast<std::uint8_t>(word & 0xFF));
    }
    Bytes manyWords = tenWords;
    manyWords[1] = 0xFA;
    const Pipelined kinds[] = {
        {{0x03, 0x00, 0x02, 0x00, 0x01}, 4, {0x03, 0x02, 0x00, 0x37}},
        {{0x03, 0x00, 0x01, 0x00, 0x0A}, 22, tenWords},
        {{0x03, 0x00, 0x01, 0x00, 0x7D}, 252, manyWords},
        {{0x04, 0x00, 0x02, 0x00, 0x02}, 6, {0x04, 0x04, 0x00, 0x37, 0x00, 0x01}},
        {{0x02, 0x00, 0x01, 0x00, 0x01}, 2, {0x82, 0x01}},
    };
    RawConnection raw(tcpPort);
    ASSERT_TRUE(raw.connected());
    // Batches of 16 requests, each batch in one write: the answers come as they are served, all of them
    // whole, in the order of the requests, under their own transaction ids.
    constexpr int kDepth = 16;
    constexpr std::size_t kMbap = 7;
    std::uint16_t id = 0;
    for (int batch = 0; batch < 4; ++batch) {
        Bytes requests;
        std::vector<const Pipelined*> sent;
        for (int i = 0; i < kDepth; ++i) {
            const Pipelined& kind = kinds[static_cast<std::size_t>(i + batch) % std::size(kinds)];
            const auto length = static_cast<std::uint8_t>(kind.pdu.size() + 1);
            const std::uint16_t tid = id++;
            requests.insert(requests.end(),
                            {static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid & 0xFF), 0x00,
                             0x00, 0x00, length, 0x01});
            requests.insert(requests.end(), kind.pdu.begin(), kind.pdu.end());
            sent.push_back(&kind);
        }
        ASSERT_TRUE(raw.send(requests));
        for (int i = 0; i < kDepth; ++i) {
            SCOPED_TRACE("batch " + std::to_string(batch) + ", answer " + std::to_string(i));
            const std::uint16_t tid = static_cast<std::uint16_t>(batch * kDepth + i);
            const Bytes header = raw.receive(kMbap);
            ASSERT_EQ(header.size(), kMbap);
            const std::size_t replyLength = sent[static_cast<std::size_t>(i)]->replyLength;
            EXPECT_EQ(header,
                      (Bytes{static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid & 0xFF), 0x00,
                             0x00, 0x00, static_cast<std::uint8_t>(replyLength + 1), 0x01}));
            const Bytes reply = raw.receive(replyLength);
            ASSERT_EQ(reply.size(), replyLength);
            const Bytes& start = sent[static_cast<std::size_t>(i)]->replyStart;
            EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(start.size())), start);
        }
    }
}

TEST_F(ModbusGateProgramTest, ReadsShowEveryCommitOfEveryProgram) {
    startWithSensors();
    auto client = connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(readHolding(client.get(), 1, 2), (std::vector<std::uint16_t>{0xFF85, 55}));
    // Committed by another connection on the store file: served by the very next request.
    execSql("UPDATE regs SET value = 77 WHERE dev_eui = '0011223344556677' AND codec_key = 'humidity'");
    EXPECT_EQ(readHolding(client.get(), 1, 2), (std::vector<std::uint16_t>{0xFF85, 77}));
    // The last uplink was ten minutes ago: the register reads the minutes at the time of the request.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    execSql("UPDATE regs SET value = " + std::to_string(now - 600) +
            " WHERE dev_eui = '0011223344556677' AND codec_key = 'minutesSinceLastRx'");
    EXPECT_EQ(readHolding(client.get(), 21, 1), std::vector<std::uint16_t>{10});
    // A sensor created after the start shows its configuration block; deleted, it reads 0 again.
    createSensor("0102030405060708", 2);
    EXPECT_EQ(readHolding(client.get(), 45051, 3), (std::vector<std::uint16_t>{15, 0, 200}));
    ASSERT_TRUE(core->getBridgeDbManager().removeDeviceAndRegs("0102030405060708"));
    EXPECT_EQ(readHolding(client.get(), 45051, 3), (std::vector<std::uint16_t>(3, 0)));
}

TEST_F(ModbusGateProgramTest, AddressesWithoutRegisterAreWarnedOncePerRange) {
    startWithSensors();
    auto client = connect();
    ASSERT_TRUE(client);
    const auto count = [&](const std::string& text) { return Occurrences(gate->output(), text); };
    const std::string never = "Only 0 of the 1 addresses from 25500 hold a register";
    const std::string gone = "Only 0 of the 1 addresses from 45051 hold a register";
    createSensor("0102030405060708", 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(readHolding(client.get(), 25500, 1), std::vector<std::uint16_t>{0});
        EXPECT_EQ(readHolding(client.get(), 45051, 1), std::vector<std::uint16_t>{15});
    }
    // The same range again, once its register is gone from the store: now it warns, once. The lines are
    // tallied: within 10 s of the line before, the warning is the count of the tally's next line.
    ASSERT_TRUE(core->getBridgeDbManager().removeDeviceAndRegs("0102030405060708"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(readHolding(client.get(), 45051, 1), std::vector<std::uint16_t>{0});
    }
    const std::string tallied = "1 more ranges read with addresses that hold no register since the last line";
    EXPECT_TRUE(waitFor([&] { return count(gone) + count(tallied) > 0; }));
    EXPECT_EQ(readHolding(client.get(), 25500, 1), std::vector<std::uint16_t>{0});
    EXPECT_EQ(count(never), 1);
    EXPECT_EQ(count(gone) + count(tallied), 1);
}

TEST_F(ModbusGateProgramTest, BusNoticesOfABurstAreFolded) {
    startWithSensors();
    const auto start = std::chrono::steady_clock::now();
    auto client = connect();
    ASSERT_TRUE(client);
    constexpr std::size_t kRequests = 200;
    for (std::size_t i = 0; i < kRequests; ++i) {
        std::uint16_t word = 0;
        ASSERT_EQ(modbus_read_registers(client.get(), 2, 1, &word), 1);
    }
    // The first notice goes out at once and the last window's folded one follows the burst; on a quiet
    // machine far fewer than one per request reach the broker, and never more than the windows the
    // burst lasted.
    ASSERT_TRUE(waitFor([&] { return bus.count("bridge/com/rx") >= 2 && bus.count("bridge/com/tx") >= 2; }));
    const std::size_t rx = bus.count("bridge/com/rx");
    const std::size_t tx = bus.count("bridge/com/tx");
    const std::size_t most = qim::testing::FoldedNoticesAtMost(
        std::chrono::steady_clock::now() - start,
        std::chrono::milliseconds(bridge::core::ThrottledNotice::kWindowMs));
    EXPECT_LE(rx, most);
    EXPECT_LE(tx, most);
}

TEST_F(ModbusGateProgramTest, MalformedFramesGetNoReplyAndTheConnectionStays) {
    startWithSensors();
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(tcpPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    timeval timeout{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const Bytes badProtocol = {0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01};
    const Bytes badLength = {0x00, 0x02, 0x00, 0x00, 0x00, 0x09, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01};
    const Bytes wideLength = {0x00, 0x03, 0x00, 0x00, 0x01, 0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01};
    const Bytes good = {0x00, 0x04, 0x00, 0x00, 0x00, 0x06, 0x07, 0x03, 0x00, 0x02, 0x00, 0x01};
    for (const auto* frame : {&badProtocol, &badLength, &wideLength, &good}) {
        ASSERT_EQ(::send(s, frame->data(), frame->size(), 0), static_cast<ssize_t>(frame->size()));
    }
    // Only the last frame is answered (transaction 4, unit id 7 echoed, the humidity word).
    std::array<std::uint8_t, 64> reply{};
    std::size_t got = 0;
    while (got < 11) {
        const ssize_t n = ::recv(s, reply.data() + got, reply.size() - got, 0);
        ASSERT_GT(n, 0) << "no reply to the well-formed request";
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<long>(got)),
              (Bytes{0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x07, 0x03, 0x02, 0x00, 0x37}));
    ::close(s);
    // One line for each kind of refusal within 10 s: the two lengths that disagree share one.
    EXPECT_NE(gate->output().find("Unsupported Protocol ID: 0x1 (expected 0x0)"), std::string::npos);
    EXPECT_NE(gate->output().find("PDU length mismatch: MBAP length field indicates 8 bytes"),
              std::string::npos);
    EXPECT_EQ(gate->output().find("[ERROR]"), std::string::npos) << gate->output();
}

TEST_F(ModbusGateProgramTest, RtuAnswersItsSlaveIdOnly) {
    PtyPair pty(*root);
    startWithSensors(true);
    {
        Client rtu(RtuClient(pty.clientPath(), 1));
        ASSERT_TRUE(rtu) << modbus_strerror(errno);
        std::vector<std::uint16_t> words(10);
        ASSERT_EQ(modbus_read_registers(rtu.get(), 1, 10, words.data()), 10) << modbus_strerror(errno);
        EXPECT_EQ(words, kWordsA);
        ASSERT_EQ(modbus_write_register(rtu.get(), 45003, 250), 1) << modbus_strerror(errno);
        EXPECT_EQ(storedValue(kSensorA, "setpoint"), 25.0);
        EXPECT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) == 1u; }));
    }
    // Another slave on the bus: its request and its answer pass by, then ours is answered.
    const int fd = ::open(pty.clientPath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const Bytes other = WithCrc({0x02, 0x03, 0x00, 0x01, 0x00, 0x01});
    const Bytes otherAnswer = WithCrc({0x02, 0x03, 0x02, 0x12, 0x34});
    const Bytes ours = WithCrc({0x01, 0x03, 0x00, 0x02, 0x00, 0x01});
    ASSERT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
    ASSERT_TRUE(gate->waitForOutput("Ignoring request for slave ID:2"));
    ASSERT_EQ(::write(fd, otherAnswer.data(), otherAnswer.size()), static_cast<ssize_t>(otherAnswer.size()));
    // A broadcast is not answered and changes nothing.
    const Bytes broadcast = WithCrc({0x00, 0x06, 0xAF, 0xC9, 0x00, 0x63});
    ASSERT_EQ(::write(fd, broadcast.data(), broadcast.size()), static_cast<ssize_t>(broadcast.size()));
    ASSERT_TRUE(gate->waitForOutput("Ignoring request for slave ID:0"));
    ASSERT_EQ(::write(fd, ours.data(), ours.size()), static_cast<ssize_t>(ours.size()));
    Bytes reply;
    ASSERT_TRUE(waitFor([&] {
        std::array<std::uint8_t, 64> chunk{};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            const ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n > 0) {
                reply.insert(reply.end(), chunk.begin(), chunk.begin() + n);
            }
        }
        return reply.size() >= 7;
    }));
    EXPECT_EQ(reply, WithCrc({0x01, 0x03, 0x02, 0x00, 0x37}));
    EXPECT_EQ(storedValue(kSensorA, "tx_period"), 15.0);
    ::close(fd);
}

// The client side of the pty as a raw line on the bus: frames are written whole, so that the line is
// silent between two of them only where the test pauses.
class RtuLine {
public:
    explicit RtuLine(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    RtuLine(const RtuLine&) = delete;
    RtuLine& operator=(const RtuLine&) = delete;
    ~RtuLine() { ::close(fd_); }
    bool open() const { return fd_ >= 0; }
    bool send(const Bytes& bytes) const {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    Bytes reply(std::size_t size) const { return ReadRtuFrame(fd_, size); }

private:
    int fd_;
};

// The request for the humidity word of the first sensor, and its answer.
const Bytes kHumidityRequest = WithCrc({0x01, 0x03, 0x00, 0x02, 0x00, 0x01});
const Bytes kHumidityAnswer = WithCrc({0x01, 0x03, 0x02, 0x00, 0x37});

// A frame's bytes as its traffic line writes them.
std::string FrameText(const Bytes& frame) {
    std::string text = "(" + std::to_string(frame.size()) + " bytes):";
    char hex[4];
    for (const std::uint8_t byte : frame) {
        std::snprintf(hex, sizeof(hex), " %02X", byte);
        text += hex;
    }
    return text;
}

// Everything at TRACE (the console and the traffic lines), four TCP clients reading at once and a
// request on the RS-485 line: every line of the output begins with its level word (libmodbus's own dump
// of each frame went through stdio and glued itself to the console's lines), and the frames are traffic
// lines with the very bytes that went over the wire.
TEST_F(ModbusGateProgramTest, AtTraceEveryLineBeginsWithItsLevelAndTheFramesAreTrafficLines) {
    PtyPair pty(*root);
    ASSERT_TRUE(conf->db().setValue<int>("logs.traffic.verbosity", 0));
    startWithSensors(true);
    constexpr int kClients = 4;
    constexpr int kReads = 250;
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            Client client(TcpClient(tcpPort));
            if (!client) {
                failed += kReads;
                return;
            }
            std::vector<std::uint16_t> words(10);
            for (int i = 0; i < kReads; ++i) {
                // Now and then an address past the map: an exception answer.
                const int address = (i + c) % 50 == 0 ? 65000 : 1;
                const int got = modbus_read_registers(client.get(), address, 10, words.data());
                failed += (address == 1 ? got != 10 : got != -1) ? 1 : 0;
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(failed.load(), 0);
    // One request whose bytes the test knows, and the answer as it came.
    RawConnection raw(tcpPort);
    ASSERT_TRUE(raw.connected());
    const Bytes request = {0x12, 0x34, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x02};
    ASSERT_TRUE(raw.send(request));
    const Bytes answer = raw.receive(13);
    ASSERT_EQ(answer, (Bytes{0x12, 0x34, 0x00, 0x00, 0x00, 0x07, 0x01, 0x03, 0x04, 0xFF, 0x85, 0x00, 0x37}));
    RtuLine line(pty.clientPath());
    ASSERT_TRUE(line.open());
    ASSERT_TRUE(line.send(kHumidityRequest));
    ASSERT_EQ(line.reply(kHumidityAnswer.size()), kHumidityAnswer);
    ASSERT_EQ(stopGate(), 0);

    const std::string output = gate->output();
    int frames = 0;
    for (const auto& outputLine : qim::testing::Lines(output)) {
        bool levelFirst = false;
        for (const char* word : {"[TRACE] ", "[DEBUG] ", "[INFO] ", "[WARN] ", "[ERROR] ", "[FATAL] "}) {
            levelFirst = levelFirst || outputLine.starts_with(word);
        }
        ASSERT_TRUE(levelFirst) << "a line without its level: " << outputLine;
        frames += outputLine.starts_with("[TRACE] [modbus/tcp/traffic] Request ADU ") ? 1 : 0;
    }
    EXPECT_GT(frames, kClients * kReads / 2);
    EXPECT_NE(output.find("[TRACE] [modbus/tcp/traffic] Request ADU " + FrameText(request) + "; reply ADU " +
                          FrameText(answer) + "\n"),
              std::string::npos);
    EXPECT_NE(output.find("[TRACE] [modbus/rtu/traffic] Request ADU " + FrameText(kHumidityRequest) +
                          "; reply ADU " + FrameText(kHumidityAnswer) + "\n"),
              std::string::npos);
}

TEST_F(ModbusGateProgramTest, RtuRequestsForOtherSlavesCostNoneOfOurs) {
    PtyPair pty(*root);
    startWithSensors(true);
    // A master polls slave 2, which is absent, with a short time-out, then us; slave 3 answers its own
    // requests, which the test plays on the line.
    Client master(RtuClient(pty.clientPath(), 1));
    ASSERT_TRUE(master) << modbus_strerror(errno);
    const RtuLine line(pty.clientPath());
    ASSERT_TRUE(line.open());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::uint16_t word = 0;
        modbus_set_slave(master.get(), 2);
        modbus_set_response_timeout(master.get(), 0, 100000);
        EXPECT_EQ(modbus_read_registers(master.get(), 2, 1, &word), -1);
        modbus_set_slave(master.get(), 1);
        modbus_set_response_timeout(master.get(), 5, 0);
        ASSERT_EQ(modbus_read_registers(master.get(), 2, 1, &word), 1) << modbus_strerror(errno);
        EXPECT_EQ(word, 55);
        ASSERT_TRUE(line.send(WithCrc({0x03, 0x03, 0x00, 0x02, 0x00, 0x01})));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(line.send(WithCrc({0x03, 0x03, 0x02, 0x12, 0x34})));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(modbus_read_registers(master.get(), 2, 1, &word), 1) << modbus_strerror(errno);
        EXPECT_EQ(word, 55);
    }
    EXPECT_TRUE(gate->waitForOutput("Ignoring request for slave ID:3"));
}

TEST_F(ModbusGateProgramTest, RtuFramesEndWhereTheLineFallsSilent) {
    PtyPair pty(*root);
    startWithSensors(true);
    const RtuLine line(pty.clientPath());
    ASSERT_TRUE(line.open());
    struct Case {
        const char* name;
        Bytes noise;
        const char* logged;
    };
    const Case cases[] = {
        {"a stray byte", {0x55}, "Too short request received (length: 1 bytes), skipping"},
        {"our slave id alone", {0x01}, "Too short request received (length: 1 bytes), skipping"},
        {"the start of a request",
         {0x01, 0x03, 0x00},
         "Too short request received (length: 3 bytes), skipping"},
        {"a request cut short",
         {0x01, 0x03, 0x00, 0x02, 0x00},
         "RTU frame of 5 bytes with a wrong CRC, skipping"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(line.send(c.noise));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(line.send(kHumidityRequest));
        EXPECT_EQ(line.reply(kHumidityAnswer.size()), kHumidityAnswer);
        // Line faults are told once per 10 s with their count: the first case's line comes at once.
        if (&c == &cases[0]) {
            EXPECT_TRUE(gate->waitForOutput(c.logged));
        }
    }
    // The others are counted, in a line of their own at the latest when the program stops.
    EXPECT_EQ(stopGate(), 0);
    EXPECT_NE(gate->output().find("bad frames on the line since the last line"), std::string::npos)
        << gate->output();
}

// Bursts of noise on the line for a few seconds, of both kinds (bytes that are no frame, and more bytes
// than a frame can have), with requests of ours between them: every request is answered, and each kind
// is told in a handful of lines with their counts, the last of them when the program stops.
TEST_F(ModbusGateProgramTest, LineNoiseIsToldInAFewLinesPerKindAndRequestsBetweenItsBurstsAreAnswered) {
    PtyPair pty(*root);
    startWithSensors(true);
    const RtuLine line(pty.clientPath());
    ASSERT_TRUE(line.open());
    Bytes pairs;
    for (int i = 0; i < 150; ++i) {
        pairs.insert(pairs.end(), {0x03, 0x80});
    }
    // The pairs read as answers of another slave, none of them whole, until the buffer is full; the
    // stray byte and the request cut short wait for their rest until our request comes, and go as
    // one frame whose CRC fails.
    const Bytes bursts[] = {pairs, {0x55}, {0x01, 0x03, 0x00, 0x02, 0x00}};
    const auto began = std::chrono::steady_clock::now();
    constexpr int kRounds = 12;
    int answered = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& burst : bursts) {
            ASSERT_TRUE(line.send(burst));
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        ASSERT_TRUE(line.send(kHumidityRequest));
        answered += line.reply(kHumidityAnswer.size()) == kHumidityAnswer ? 1 : 0;
    }
    EXPECT_EQ(answered, kRounds);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(stopGate(), 0);
    const std::string output = gate->output();
    const auto count = [&](const std::string& text) { return Occurrences(output, text); };
    // However long the bursts took: a line per 10 s begun, and the count told at the stop.
    const auto allowed = static_cast<int>(1 + seconds / 10 + 1);
    const int badFrames = count("Too short request received") + count("with a wrong CRC");
    const int badCounts = count("more bad frames on the line since the last line");
    EXPECT_GE(badFrames, 1);
    EXPECT_GE(badCounts, 1);
    EXPECT_LE(badFrames + badCounts, allowed + 1) << output;
    const int overruns = count("Too large request received");
    const int dropCounts = count("more bytes dropped past the longest frame since the last line");
    EXPECT_GE(overruns, 1);
    EXPECT_GE(dropCounts, 1);
    EXPECT_LE(overruns + dropCounts, allowed + 1) << output;
    EXPECT_EQ(count("[ERROR]"), 0) << output;
}

TEST_F(ModbusGateProgramTest, RtuFunctionCodesOfAnyLengthGetIllegalFunctionAndKeepTheNextRequest) {
    PtyPair pty(*root);
    startWithSensors(true);
    {
        const RtuLine line(pty.clientPath());
        ASSERT_TRUE(line.open());
        const RequestCase cases[] = {
            {"diagnostics, return query data", {0x08, 0x00, 0x00, 0x12, 0x34}, {0x88, 0x01}},
            {"read device identification", {0x2B, 0x0E, 0x01, 0x00}, {0xAB, 0x01}},
            {"read FIFO queue", {0x18, 0x00, 0x01}, {0x98, 0x01}},
            {"top bit set, with data", {0x83, 0x00, 0x01, 0x00, 0x01}, {0x83, 0x01}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Bytes request{0x01};
            request.insert(request.end(), c.pdu.begin(), c.pdu.end());
            ASSERT_TRUE(line.send(WithCrc(request)));
            Bytes answer{0x01};
            answer.insert(answer.end(), c.reply.begin(), c.reply.end());
            answer = WithCrc(answer);
            EXPECT_EQ(line.reply(answer.size()), answer);
            ASSERT_TRUE(line.send(kHumidityRequest));
            EXPECT_EQ(line.reply(kHumidityAnswer.size()), kHumidityAnswer);
        }
    }
    // A client nobody here wrote asks for diagnostics, then reads.
    const std::string script =
        "from pymodbus.client import ModbusSerialClient\n"
        "s = ModbusSerialClient(port='" +
        pty.clientPath() +
        "', baudrate=19200, timeout=5)\n"
        "assert s.connect()\n"
        "print('diagnostics', s.diag_query_data(0x1234, slave=1).exception_code)\n"
        "print('read', s.read_holding_registers(2, 1, slave=1).registers)\n"
        "s.close()\n";
    root->writeFile("/diagnostics.py", script);
    int status = -1;
    const std::string out = RunCapture(
        "timeout 60 /usr/bin/python3 " + (root->path() / "diagnostics.py").string() + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("diagnostics 1"), std::string::npos) << out;
    EXPECT_NE(out.find("read [55]"), std::string::npos) << out;
}

// The bytes from..to of a frame.
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(to)};
}

// What an adapter's latency timer or a UART's receive FIFO does to a frame: the line hands it over in
// parts, some milliseconds apart. However long the machine takes to read them, the parts are one request.
TEST_F(ModbusGateProgramTest, RtuRequestsWhoseBytesComeLateAreAnswered) {
    createSensor(kSensorA, 0);
    feedUplink(kSensorA, kUplinkA);
    setRtu(true, 1);
    int value = 30;
    for (const int baud : {9600, 19200, 115200}) {
        SCOPED_TRACE(baud);
        ASSERT_TRUE(conf->db().setValue<int>("rs485.baudrate", baud));
        PtyPair pty(*root);
        startGate();
        ASSERT_TRUE(gate->waitForOutput("RTU slave ready, waiting for requests..."));
        const RtuLine line(pty.clientPath());
        ASSERT_TRUE(line.open());
        for (const int ms : {5, 10, 16}) {
            SCOPED_TRACE(ms);
            // The humidity word asked in two parts.
            ASSERT_TRUE(line.send(Slice(kHumidityRequest, 0, 3)));
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            ASSERT_TRUE(line.send(Slice(kHumidityRequest, 3, kHumidityRequest.size())));
            EXPECT_EQ(line.reply(kHumidityAnswer.size()), kHumidityAnswer);
            // A write of 11 bytes handed over 8 bytes at a time.
            ++value;
            const Bytes write =
                WithCrc({0x01, 0x10, 0xAF, 0xC9, 0x00, 0x01, 0x02, 0x00, static_cast<std::uint8_t>(value)});
            ASSERT_TRUE(line.send(Slice(write, 0, 8)));
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            ASSERT_TRUE(line.send(Slice(write, 8, write.size())));
            const Bytes echo = WithCrc({0x01, 0x10, 0xAF, 0xC9, 0x00, 0x01});
            EXPECT_EQ(line.reply(echo.size()), echo);
            EXPECT_EQ(storedValue(kSensorA, "tx_period"), value);
        }
        stopGate();
    }
}

// A frame ends at the length its function code gives: bytes behind it are noise of their own, and a
// single write with zeros behind it is stored and answered as written.
TEST_F(ModbusGateProgramTest, RtuRequestsWithBytesBehindThemAreServed) {
    PtyPair pty(*root);
    startWithSensors(true);
    const RtuLine line(pty.clientPath());
    ASSERT_TRUE(line.open());
    const Bytes writeRegister = WithCrc({0x01, 0x06, 0xAF, 0xC9, 0x00, 0x16});
    const Bytes writeCoil = WithCrc({0x01, 0x05, 0xAF, 0xCA, 0xFF, 0x00});
    struct Case {
        const char* name;
        Bytes behind;
        const Bytes& request;
    };
    const Case cases[] = {
        {"a read and one stray byte", {0x55}, kHumidityRequest},
        {"a read and two stray bytes", {0x55, 0xAA}, kHumidityRequest},
        {"a read and the start of another", {0x01, 0x03, 0x00}, kHumidityRequest},
        {"write single register 45001 = 22 and a zero", {0x00}, writeRegister},
        {"write single coil 45002 on and two zeros", {0x00, 0x00}, writeCoil},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.request;
        bytes.insert(bytes.end(), c.behind.begin(), c.behind.end());
        ASSERT_TRUE(line.send(bytes));
        const Bytes& answer = &c.request == &kHumidityRequest ? kHumidityAnswer : c.request;
        EXPECT_EQ(line.reply(answer.size()), answer);
        // The next request is kept, whether the noise in front of it was dropped yet or not.
        ASSERT_TRUE(line.send(kHumidityRequest));
        EXPECT_EQ(line.reply(kHumidityAnswer.size()), kHumidityAnswer);
    }
    EXPECT_EQ(storedValue(kSensorA, "tx_period"), 22.0);
    EXPECT_EQ(storedValue(kSensorA, "led"), 1.0);
}

TEST_F(ModbusGateProgramTest, ClientsNobodyHereWroteReadAndWrite) {
    PtyPair pty(*root);
    startWithSensors(true);
    const std::string port = std::to_string(tcpPort);
    int status = -1;
    const std::string tcpPoll =
        RunCapture("timeout 20 mbpoll -m tcp -0 -a 1 -r 1 -c 3 -1 -p " + port + " 127.0.0.1 2>&1", &status);
    EXPECT_EQ(status, 0) << tcpPoll;
    EXPECT_NE(tcpPoll.find("[1]: \t65413 (-123)"), std::string::npos) << tcpPoll;
    EXPECT_NE(tcpPoll.find("[2]: \t55"), std::string::npos) << tcpPoll;
    const std::string rtuPoll = RunCapture(
        "timeout 20 mbpoll -m rtu -b 19200 -P none -a 1 -0 -r 7 -c 1 -1 -t 3 " + pty.clientPath() + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << rtuPoll;
    EXPECT_NE(rtuPoll.find("[7]: \t16320"), std::string::npos) << rtuPoll;
    // The poll the program prints for its operator runs as printed and ends.
    const std::string told = gate->output();
    const std::string example = "Example: ";
    const auto at = told.find(example + "mbpoll ");
    ASSERT_NE(at, std::string::npos) << told;
    const std::string printed = told.substr(at + example.size(), told.find('\n', at) - at - example.size());
    const std::string printedPoll = RunCapture("timeout 20 " + printed + " 2>&1", &status);
    EXPECT_EQ(status, 0) << printed << "\n" << printedPoll;
    EXPECT_NE(printedPoll.find("[2]: \t55"), std::string::npos) << printedPoll;

    const std::string script =
        "from pymodbus.client import ModbusTcpClient, ModbusSerialClient\n"
        "import sys\n"
        "c = ModbusTcpClient('127.0.0.1', port=" +
        port +
        ")\n"
        "assert c.connect()\n"
        "print('tcp', c.read_holding_registers(5, 2, slave=1).registers)\n"
        "print('write', c.write_register(45001, 77, slave=1).isError())\n"
        "print('refused', c.read_holding_registers(0, 1, slave=1).exception_code)\n"
        "c.close()\n"
        "s = ModbusSerialClient(port='" +
        pty.clientPath() +
        "', baudrate=19200, timeout=5)\n"
        "assert s.connect()\n"
        "print('rtu', s.read_input_registers(9, 2, slave=1).registers)\n"
        "print('coils', s.read_coils(1, 3, slave=1).bits[:3])\n"
        "s.close()\n";
    root->writeFile("/client.py", script);
    const std::string out =
        RunCapture("timeout 60 /usr/bin/python3 " + (root->path() / "client.py").string() + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("tcp [1, 4464]"), std::string::npos) << out;
    EXPECT_NE(out.find("write False"), std::string::npos) << out;
    EXPECT_NE(out.find("refused 2"), std::string::npos) << out;
    EXPECT_NE(out.find("rtu [65535, 65534]"), std::string::npos) << out;
    EXPECT_NE(out.find("coils [True, True, True]"), std::string::npos) << out;
    EXPECT_EQ(storedValue(kSensorA, "tx_period"), 77.0);
}

TEST_F(ModbusGateProgramTest, StopSignalsEndTheProgram) {
    // The RTU thread is waiting in a receive when the signal comes.
    PtyPair pty(*root);
    for (const int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        setTcp(true);
        setRtu(true, 1);
        startGate();
        ASSERT_TRUE(gate->waitForOutput("[INFO] Modbus services started"));
        ASSERT_TRUE(gate->waitForOutput("RTU slave ready, waiting for requests..."));
        EXPECT_EQ(stopGate(signalNumber), 0);
        const std::string out = gate->output();
        EXPECT_NE(out.find("[INFO] Shutdown signal received, stopping Modbus services..."), std::string::npos)
            << out;
        EXPECT_NE(out.find("[INFO] Modbus services stopped"), std::string::npos) << out;
    }
}

// Started with standard output and error closed: the program holds /dev/null there, every request is
// answered and a stop ends the program. (The stop signal's pipe got both numbers: the console wrote its
// lines into the pipe's ends, and the serving thread's first warning waited 2 s for the reading end to
// take it, longer than a client's usual answer timeout.)
TEST_F(ModbusGateProgramTest, ClosedStandardOutputLosesNoRequest) {
    constexpr int kRequests = 200;
    createSensor(kSensorA, 0);
    feedUplink(kSensorA, kUplinkA);
    setTcp(true);
    gate = std::make_unique<ChildProcess>(std::vector<std::string>{MODBUS_GATE_BIN},
                                          ChildProcess::ClosedOutput{});
    ASSERT_TRUE(gate->started());
    Client client;
    ASSERT_TRUE(
        waitFor([&] { return (client = Client(TcpClient(tcpPort))) != nullptr; }, std::chrono::minutes(1)));
    int answered = 0;
    std::vector<std::uint16_t> words(10);
    for (int i = 0; i < kRequests; ++i) {
        // Address 4 has no register: its warning goes to the console too.
        if (modbus_read_registers(client.get(), 1, 10, words.data()) == 10 && words == kWordsA) {
            ++answered;
        }
    }
    EXPECT_EQ(answered, kRequests);
    for (const int fd : {1, 2}) {
        const auto path = "/proc/" + std::to_string(gate->pid()) + "/fd/" + std::to_string(fd);
        EXPECT_EQ(std::filesystem::read_symlink(path), "/dev/null") << fd;
    }
    EXPECT_EQ(stopGate(), 0);
}

// Standard output a pipe nobody reads, filled by the traffic lines of a poller and full for seconds
// already: the stop does not wait for it again (it took 4.4 s when each wait of the console was its own).
TEST_F(ModbusGateProgramTest, AStopWithAFullOutputPipeEndsPromptly) {
    createSensor(kSensorA, 0);
    feedUplink(kSensorA, kUplinkA);
    setTcp(true);
    // The shipped levels: the traffic lines at DEBUG, nothing of libmodbus's own (which it prints at
    // TRACE, with stdio, and would wait for the pipe for ever).
    ASSERT_TRUE(conf->db().setValue<int>("logs.console.verbosity", 2));
    // Pipes on standard input and output, neither ever read here.
    gate = std::make_unique<ChildProcess>(std::vector<std::string>{MODBUS_GATE_BIN});
    ASSERT_TRUE(gate->started());
    Client client;
    ASSERT_TRUE(
        waitFor([&] { return (client = Client(TcpClient(tcpPort))) != nullptr; }, std::chrono::minutes(1)));
    // The first warning after the pipe filled waits for it a while.
    modbus_set_response_timeout(client.get(), 10, 0);
    std::vector<std::uint16_t> words(10);
    // At least two lines a request: far more than a pipe holds.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(modbus_read_registers(client.get(), 1, 10, words.data()), 10) << i;
    }
    // A warning's caller gives up on the pipe after its wait; the pipe stays full beyond it.
    EXPECT_EQ(Exchange(client.get(), {0x2B, 0x0E, 0x01, 0x00}), (Bytes{0xAB, 0x01}));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto before = std::chrono::steady_clock::now();
    gate->signal(SIGTERM);
    const auto status = gate->waitBlocking(std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // Every wait on the pipe's behalf has been used up: what is left is the program's own stop.
    EXPECT_LT(took, std::chrono::milliseconds(1900));
}

TEST_F(ModbusGateProgramTest, VariantWithoutModbusStartsNoTransport) {
    setTcp(true);
    setVariant(1);
    startGate();
    EXPECT_EQ(gate->exitCode(std::chrono::seconds(20)), 0);
    EXPECT_NE(gate->output().find("[INFO] Current product variant bacnet is not compatible with modbus app"),
              std::string::npos)
        << gate->output();
    EXPECT_EQ(gate->output().find("Modbus services started"), std::string::npos);
    Client client(TcpClient(tcpPort));
    EXPECT_FALSE(client);
}

// ChirpStack away or refusing the token at the start (as after a power cut, when it comes up after the
// gateway's programs): the registers are served from the store at once, a write is taken and kept, and
// its downlink goes out once ChirpStack answers; nothing of it is fatal.
TEST_F(ModbusGateProgramTest, ChirpStackAbsentAtTheStartHoldsBackOnlyTheDownlinks) {
    struct Case {
        const char* name;
        std::function<void()> away;
        std::function<void()> back;
        const char* waiting;
        std::uint16_t written;
    };
    const Case cases[] = {
        {"away", [&] { standIn->stop(); }, [&] { ASSERT_TRUE(standIn->start()); },
         "[WARN] [chirp] Waiting for ChirpStack: ChirpStack could not be reached at ", 45},
        {"token refused", [&] { standIn->setToken("another-token"); }, [&] { standIn->setToken(kToken); },
         "[WARN] [chirp] Waiting for ChirpStack: ChirpStack refused to list its tenants [gRPC status: 16]",
         46},
    };
    createSensor(kSensorA, 0);
    createSensor(kSensorB, 1);
    feedUplink(kSensorA, kUplinkA);
    setTcp(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = standIn->queue(kSensorA).size();
        c.away();
        startGate();
        ASSERT_TRUE(gate->waitForOutput(c.waiting)) << gate->output();
        {
            auto client = connect();
            ASSERT_TRUE(client);
            EXPECT_EQ(readHolding(client.get(), 1, 10), kWordsA);
            ASSERT_EQ(modbus_write_register(client.get(), 45001, c.written), 1) << modbus_strerror(errno);
        }
        EXPECT_EQ(storedValue(kSensorA, "tx_period"), c.written);
        EXPECT_EQ(queryInt("SELECT COUNT(*) FROM pending_config_downlinks"), 1);
        standIn->clearJournal();
        c.back();
        // The lookup's pause grows to 30 s, the channel's to 5 s: well within the wait.
        EXPECT_TRUE(waitFor([&] { return OneMoreDownlinkWith(*standIn, kSensorA, before, c.written, 20); },
                            std::chrono::seconds(120)));
        EXPECT_TRUE(waitFor([&] { return queryInt("SELECT COUNT(*) FROM pending_config_downlinks") == 0; }));
        EXPECT_EQ(standIn->callCount(kEnqueue), 1u);
        ASSERT_TRUE(gate->waitForOutput("[INFO] [chirp] ChirpStack answers")) << gate->output();
        EXPECT_TRUE(gate->running());
        EXPECT_EQ(gate->output().find("[FATAL]"), std::string::npos) << gate->output();
        EXPECT_EQ(qim::testing::Occurrences(gate->output(), "Waiting for ChirpStack"), 1) << gate->output();
        EXPECT_EQ(stopGate(), 0);
    }
}

// The broker stopped for a while with a client polling: the program says so in one line when it goes
// and one when it is back, whatever it would have published meanwhile; the registers are served and a
// write is taken all along, and the write's announcement reaches the bus once the broker is back.
TEST_F(ModbusGateProgramTest, TheBrokerAwayCostsTwoLinesAndNoAnnouncedWrite) {
    startWithSensors();
    auto client = connect();
    ASSERT_TRUE(client);
    const std::int64_t written = queryInt("SELECT id FROM regs WHERE dev_eui = '" + std::string(kSensorA) +
                                          "' AND codec_key = 'tx_period'");
    const auto announced = [&] {
        for (const auto& message : bus.on("bridge/regs/updated")) {
            for (std::size_t at = 0; at + 8 <= message.payload.size(); at += 8) {
                std::int64_t id = 0;
                for (std::size_t b = 0; b < 8; ++b) {
                    id |= static_cast<std::int64_t>(static_cast<std::uint8_t>(message.payload[at + b]))
                          << (8 * b);
                }
                if (id == written) {
                    return true;
                }
            }
        }
        return false;
    };
    ASSERT_EQ(readHolding(client.get(), 1, 10), kWordsA);
    bus.clear();
    const std::size_t before = gate->output().size();
    broker->stop();
    ASSERT_TRUE(gate->waitForOutput("[WARN] [mqtt] MQTT disconnect event with 127.0.0.1 = "))
        << gate->output();
    // Every poll served meanwhile, each one a notice of activity that cannot be published.
    constexpr auto kAway = std::chrono::seconds(6);
    const auto until = std::chrono::steady_clock::now() + kAway;
    int polls = 0;
    bool wrote = false;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(readHolding(client.get(), 1, 10), kWordsA) << "poll " << polls;
        ++polls;
        if (!wrote && std::chrono::steady_clock::now() + kAway / 2 > until) {
            ASSERT_EQ(modbus_write_register(client.get(), 45001, 33), 1) << modbus_strerror(errno);
            wrote = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(storedValue(kSensorA, "tx_period"), 33.0);
    // Its downlink goes to ChirpStack, which needs no broker.
    EXPECT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) == 1u; }));
    EXPECT_FALSE(announced());
    ASSERT_TRUE(broker->restart());
    ASSERT_TRUE(waitFor([&] { return announced(); }, std::chrono::seconds(60))) << gate->output();
    ASSERT_TRUE(gate->waitForOutput(" notices dropped meanwhile, ")) << gate->output();
    const std::string during = gate->output().substr(before);
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < during.size()) {
        const std::size_t end = std::min(during.find('\n', start), during.size());
        const std::string line = during.substr(start, end - start);
        const bool told =
            line.starts_with("[INFO]") || line.starts_with("[WARN]") || line.starts_with("[ERROR]");
        if (told && (line.find("[mqtt") != std::string::npos || line.find("MQTT") != std::string::npos)) {
            ++lines;
        }
        start = end + 1;
    }
    EXPECT_LE(lines, 2u) << during;
    EXPECT_GT(polls, 40);
    EXPECT_EQ(during.find("Failed to publish"), std::string::npos) << during;
    EXPECT_NE(
        during.find("[INFO] [mqtt] MQTT connection event with 127.0.0.1 = 0 (the broker is back after "),
        std::string::npos)
        << during;
    // And the bus is as before.
    bus.clear();
    ASSERT_EQ(modbus_write_register(client.get(), 45001, 34), 1) << modbus_strerror(errno);
    EXPECT_TRUE(waitFor([&] { return bus.count("bridge/regs/updated") == 1; }));
}

TEST_F(ModbusGateProgramTest, NothingToServeStopsCleanly) {
    setTcp(false);
    startGate();
    EXPECT_EQ(gate->exitCode(std::chrono::seconds(20)), 0);
    const std::string out = gate->output();
    EXPECT_NE(out.find("[INFO] Modbus TCP server not configured to start, skipping"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[WARN] All Modbus services have stopped unexpectedly"), std::string::npos) << out;
}

TEST_F(ModbusGateProgramTest, PortInUseLeavesRtuServing) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(tcpPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Beside the fixture's hold on the port; once this one listens, modbus-gate cannot bind it.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    PtyPair pty(*root);
    ASSERT_TRUE(conf->db().setValue<std::string>("rs485.parity", "even"));
    startWithSensors(true);
    EXPECT_NE(gate->output().find("[ERROR] Failed to initialise modbus TCP server manager"),
              std::string::npos);
    // Said to be off once, not also to be unconfigured.
    EXPECT_NE(
        gate->output().find("[WARN] Modbus TCP server not started: it is enabled, but could not be opened"),
        std::string::npos);
    EXPECT_EQ(gate->output().find("Modbus TCP server not configured to start"), std::string::npos);
    EXPECT_NE(
        gate->output().find("[INFO] [modbus/rtu] Starting Modbus RTU slave on " +
                            foundation::constants::SerialDevice() + " at 19200 baud, parity E, slave ID 1"),
        std::string::npos)
        << gate->output();
    Client rtu(RtuClient(pty.clientPath(), 1));
    ASSERT_TRUE(rtu);
    std::uint16_t word = 0;
    EXPECT_EQ(modbus_read_registers(rtu.get(), 2, 1, &word), 1) << modbus_strerror(errno);
    EXPECT_EQ(word, 55);
    ::close(s);
}

// A third-party door contact: uplink, metadata and configuration fields in one block of the
// third-party range, where only the configuration fields its mapping gives write access may be written.
const char* const kDoorContactMapping = R"({
  "uplink": {"fields": [
    {"name": "open", "description": "Door open", "data_type": "BOOL", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 1}}},
    {"name": "openings", "description": "Openings", "data_type": "NUMBER", "numeric_type": "UINT32",
     "access_mode": "R", "protocol_specific": {"modbus": {"register_type": "input", "offset": 2}}}
  ]},
  "lns_metadata": {"fields": [
    {"name": "rssi", "description": "RSSI", "data_type": "NUMBER", "numeric_type": "INT16", "access_mode": "R",
     "protocol_specific": {"modbus": {"register_type": "input", "offset": 4}}}
  ]},
  "config": {"fields": [
    {"name": "period", "description": "Report period", "data_type": "NUMBER", "numeric_type": "UINT16",
     "access_mode": "R/W", "default_value": 10,
     "protocol_specific": {"modbus": {"register_type": "holding", "offset": 5}}},
    {"name": "armed", "description": "Armed", "data_type": "BOOL", "access_mode": "R/W", "default_value": false,
     "protocol_specific": {"modbus": {"register_type": "holding", "offset": 6}}},
    {"name": "version", "description": "Firmware version", "data_type": "NUMBER", "numeric_type": "UINT16",
     "access_mode": "R", "default_value": 7,
     "protocol_specific": {"modbus": {"register_type": "holding", "offset": 7}}}
  ]}
})";

constexpr const char* kDoorContact = "a84041000000d001";

Bytes Word16(int value) { return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}; }

Bytes Pdu(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST_F(ModbusGateProgramTest, OnlyConfigurationFieldsTakeWritesOverTcpAndRtu) {
    PtyPair pty(*root);
    const std::string profile = addProfile("door contact", kDoorContactMapping, false);
    createSensor(kDoorContact, 0, profile);
    feedUplink(kDoorContact, R"({"open": true, "openings": 70000})");
    setTcp(true);
    setRtu(true, 1);
    startGate();
    ASSERT_TRUE(gate->waitForOutput("[INFO] Modbus services started"));
    standIn->clearJournal();
    const auto addressOf = [&](const std::string& key) {
        return static_cast<int>(
            queryInt("SELECT MIN(m.modbus_reg_addr) FROM modbus_regs m JOIN regs r ON r.id = m.reg_id WHERE "
                     "r.dev_eui = '" +
                     std::string(kDoorContact) + "' AND r.codec_key = '" + key + "'"));
    };
    const int open = addressOf("open");
    const int openings = addressOf("openings");
    const int rssi = addressOf("rssi");
    const int period = addressOf("period");
    const int armed = addressOf("armed");
    const int version = addressOf("version");
    ASSERT_GE(open, 13001);
    ASSERT_EQ(openings, open + 1);
    ASSERT_EQ(rssi, open + 3);
    ASSERT_EQ(period, open + 4);
    ASSERT_EQ(armed, open + 5);
    ASSERT_EQ(version, open + 6);

    struct Case {
        std::string name;
        Bytes pdu;
        Bytes reply;
        // The stored values afterwards of open, openings, period, armed and version.
        std::array<double, 5> stored;
        bool downlink;  // one more configuration downlink queued
    };
    // The written values differ between the transports, so that each accepted write changes a value.
    const auto table = [&](int base) {
        const double was = base == 30 ? 10 : 31;
        const double wasArmed = base == 30 ? 0 : 1;
        return std::vector<Case>{
            {"FC06 to an uplink BOOL",
             Pdu({{0x06}, Word16(open), {0x00, 0x00}}),
             {0x86, 0x02},
             {1, 70000, was, wasArmed, 7},
             false},
            {"FC05 to an uplink BOOL",
             Pdu({{0x05}, Word16(open), {0x00, 0x00}}),
             {0x85, 0x02},
             {1, 70000, was, wasArmed, 7},
             false},
            {"FC06 to the high word of an uplink UINT32",
             Pdu({{0x06}, Word16(openings), {0x00, 0x00}}),
             {0x86, 0x02},
             {1, 70000, was, wasArmed, 7},
             false},
            {"FC16 to both words of an uplink UINT32",
             Pdu({{0x10}, Word16(openings), {0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x05}}),
             {0x90, 0x02},
             {1, 70000, was, wasArmed, 7},
             false},
            {"FC06 to a metadata field",
             Pdu({{0x06}, Word16(rssi), {0x00, 0x05}}),
             {0x86, 0x02},
             {1, 70000, was, wasArmed, 7},
             false},
            {"FC16 from a metadata field into a configuration field",
             Pdu({{0x10}, Word16(rssi), {0x00, 0x02, 0x04, 0x00, 0x05}, Word16(base + 9)}),
             {0x90, 0x02},
             {1, 70000, was, wasArmed, 7},
             false},
            {"FC15 from an uplink field into configuration fields",
             Pdu({{0x0F}, Word16(openings), {0x00, 0x05, 0x01, 0x1F}}),
             {0x8F, 0x02},
             {1, 70000, was, wasArmed, 7},
             false},
            {"FC06 to a configuration field declared read-only",
             Pdu({{0x06}, Word16(version), Word16(base)}),
             {0x86, 0x02},
             {1, 70000, was, wasArmed, 7},
             false},
            {"FC05 to a configuration field declared read-only",
             Pdu({{0x05}, Word16(version), {0xFF, 0x00}}),
             {0x85, 0x02},
             {1, 70000, was, wasArmed, 7},
             false},
            {"FC16 from a writable configuration field into one declared read-only",
             Pdu({{0x10}, Word16(armed), {0x00, 0x02, 0x04}, Word16(base == 30 ? 1 : 0), Word16(base)}),
             {0x90, 0x02},
             {1, 70000, was, wasArmed, 7},
             false},
            {"FC06 to a configuration field",
             Pdu({{0x06}, Word16(period), Word16(base)}),
             Pdu({{0x06}, Word16(period), Word16(base)}),
             {1, 70000, static_cast<double>(base), wasArmed, 7},
             true},
            {"FC16 to both configuration fields",
             Pdu({{0x10}, Word16(period), {0x00, 0x02, 0x04}, Word16(base + 1), Word16(base == 30 ? 1 : 0)}),
             Pdu({{0x10}, Word16(period), {0x00, 0x02}}),
             {1, 70000, static_cast<double>(base + 1), base == 30 ? 1.0 : 0.0, 7},
             true},
        };
    };
    std::size_t downlinks = 0;
    const auto play = [&](modbus_t* context, int base) {
        for (const auto& c : table(base)) {
            SCOPED_TRACE(c.name);
            const auto reply = Exchange(context, c.pdu);
            ASSERT_TRUE(reply) << modbus_strerror(errno);
            EXPECT_EQ(*reply, c.reply);
            EXPECT_EQ(storedValue(kDoorContact, "open"), c.stored[0]);
            EXPECT_EQ(storedValue(kDoorContact, "openings"), c.stored[1]);
            EXPECT_EQ(storedValue(kDoorContact, "period"), c.stored[2]);
            EXPECT_EQ(storedValue(kDoorContact, "armed"), c.stored[3]);
            EXPECT_EQ(storedValue(kDoorContact, "version"), c.stored[4]);
            downlinks += c.downlink ? 1 : 0;
            // A refused write queues nothing: the count is the accepted writes' so far, and it does not
            // grow while the next request is served, which would carry a late downlink of this one.
            EXPECT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) >= downlinks; }));
            EXPECT_EQ(standIn->callCount(kEnqueue), downlinks);
        }
    };
    {
        SCOPED_TRACE("TCP");
        auto client = connect();
        ASSERT_TRUE(client);
        play(client.get(), 30);
    }
    {
        SCOPED_TRACE("RTU");
        Client rtu(RtuClient(pty.clientPath(), 1));
        ASSERT_TRUE(rtu) << modbus_strerror(errno);
        play(rtu.get(), 40);
    }
    // The last downlinks carry what was written; one more write after all shows that nothing refused
    // had queued one of its own on the way.
    auto client = connect();
    ASSERT_TRUE(client);
    ASSERT_EQ(modbus_write_register(client.get(), period, 50), 1) << modbus_strerror(errno);
    ASSERT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) == downlinks + 1; }));
    const auto queue = standIn->queue(kDoorContact);
    ASSERT_FALSE(queue.empty());
    EXPECT_EQ(queue.back().object().fields().at("period").number_value(), 50.0);
    // Refusals of the client's requests are no gateway error.
    EXPECT_EQ(gate->output().find("[ERROR]"), std::string::npos) << gate->output();
    EXPECT_NE(gate->output().find("the field there is read-only"), std::string::npos);
}

// A write of 124 registers, one more than a request may carry, with a byte count that agrees with it:
// 254 bytes of PDU.
Bytes WriteOf124Pdu() {
    Bytes pdu = {0x10, 0xAF, 0xC9, 0x00, 0x7C, 0xF8};
    for (int i = 0; i < 124; ++i) {
        pdu.push_back(0x00);
        pdu.push_back(0x63);
    }
    return pdu;
}

// The same sensor in a store of the version before access modes were kept (its configuration registers
// all took writes then): once ChirpStack answers, at the start or later, the program gives each register
// the access mode of its profile's field without a restart, so the field declared "R" refuses writes
// without the sensor being made again, and a field declared "R/W" takes them. Until then no
// configuration register of the sensor takes a write.
TEST_F(ModbusGateProgramTest, AStoreOfAnOlderVersionGetsTheAccessModesOfItsProfiles) {
    struct Case {
        const char* name;
        bool awayAtStart;
        std::uint16_t period;
    };
    const Case cases[] = {{"ChirpStack answers at the start", false, 30},
                          {"ChirpStack away at the start, started later", true, 40}};
    const std::string profile = addProfile("door contact", kDoorContactMapping, false);
    createSensor(kDoorContact, 0, profile);
    const std::string ofSensor = " FROM regs WHERE dev_eui = '" + std::string(kDoorContact) + "'";
    const std::int64_t registers = queryInt("SELECT COUNT(*)" + ofSensor);
    const std::int64_t lastId = queryInt("SELECT MAX(id)" + ofSensor);
    const auto addressOf = [&](const std::string& key) {
        return static_cast<std::uint16_t>(
            queryInt("SELECT MIN(m.modbus_reg_addr) FROM modbus_regs m JOIN regs r ON r.id = m.reg_id WHERE "
                     "r.dev_eui = '" +
                     std::string(kDoorContact) + "' AND r.codec_key = '" + key + "'"));
    };
    const auto pending = [&] { return queryInt("SELECT COUNT(*) FROM access_mode_backfill_pending"); };
    setTcp(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        execSql(
            "DROP TABLE access_mode_backfill_pending; ALTER TABLE regs DROP COLUMN access_mode; "
            "ALTER TABLE pending_config_downlinks DROP COLUMN owner; "
            "ALTER TABLE pending_config_downlinks DROP COLUMN writes; "
            "ALTER TABLE pending_config_downlinks DROP COLUMN recorded_at; PRAGMA user_version = 3;");
        const auto periodBefore = storedValue(kDoorContact, "period");
        standIn->clearJournal();
        if (c.awayAtStart) {
            standIn->stop();
        }
        startGate();
        ASSERT_TRUE(gate->waitForOutput("[INFO] Modbus services started")) << gate->output();
        EXPECT_EQ(queryInt("PRAGMA user_version"), 6);
        auto client = connect();
        ASSERT_TRUE(client);
        const Bytes refusedVersion = {0x86, 0x02};
        if (c.awayAtStart) {
            ASSERT_TRUE(gate->waitForOutput("[WARN] [chirp] Waiting for ChirpStack")) << gate->output();
            EXPECT_EQ(pending(), 1);
            // Neither field takes a write while its access mode is not known.
            EXPECT_EQ(Exchange(client.get(), Pdu({{0x06}, Word16(addressOf("version")), Word16(9)})),
                      refusedVersion);
            EXPECT_EQ(Exchange(client.get(), Pdu({{0x06}, Word16(addressOf("period")), Word16(c.period)})),
                      (Bytes{0x86, 0x02}));
            EXPECT_EQ(storedValue(kDoorContact, "period"), periodBefore);
            EXPECT_TRUE(gate->waitForOutput("[WARN] [bridge/modbus] Write refused at Modbus address " +
                                            std::to_string(addressOf("version")) +
                                            ": the access modes of its sensor (stored by an older version) "
                                            "are not known until ChirpStack gives its profile"))
                << gate->output();
            ASSERT_TRUE(standIn->start());
        }
        // The lookup's pause grows to 30 s: well within the wait.
        ASSERT_TRUE(waitFor([&] { return pending() == 0; }, std::chrono::seconds(120))) << gate->output();
        EXPECT_TRUE(gate->waitForOutput(
            "[INFO] [bridge/migration] The access modes of 1 device(s) whose registers predate them are set"))
            << gate->output();
        EXPECT_EQ(Exchange(client.get(), Pdu({{0x06}, Word16(addressOf("version")), Word16(9)})),
                  refusedVersion);
        EXPECT_EQ(storedValue(kDoorContact, "version"), 7.0);
        EXPECT_EQ(Exchange(client.get(), Pdu({{0x06}, Word16(addressOf("period")), Word16(c.period)})),
                  Pdu({{0x06}, Word16(addressOf("period")), Word16(c.period)}));
        EXPECT_EQ(storedValue(kDoorContact, "period"), c.period);
        // The sensor was not made again: the same registers, and no call but for its profile and the
        // downlink of the one write taken.
        EXPECT_EQ(queryInt("SELECT COUNT(*)" + ofSensor), registers);
        EXPECT_EQ(queryInt("SELECT MAX(id)" + ofSensor), lastId);
        EXPECT_EQ(standIn->callCount("/api.DeviceService/Create"), 0u);
        EXPECT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) == 1u; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(standIn->callCount(kEnqueue), 1u);
        EXPECT_EQ(gate->output().find("until the next start"), std::string::npos) << gate->output();
        client.reset();
        EXPECT_EQ(stopGate(), 0);
    }
}

TEST_F(ModbusGateProgramTest, AWriteOfTooManyRegistersIsAnsweredAndTheConnectionKept) {
    PtyPair pty(*root);
    startWithSensors(true);
    const Bytes pdu = WriteOf124Pdu();
    {
        SCOPED_TRACE("TCP: framed by the MBAP length");
        RawConnection raw(tcpPort);
        ASSERT_TRUE(raw.connected());
        Bytes adu = {0x00, 0x07, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(pdu.size() + 1), 0x01};
        adu.insert(adu.end(), pdu.begin(), pdu.end());
        // The next request comes in the same segment.
        const Bytes read = {0x00, 0x08, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x02, 0x00, 0x01};
        adu.insert(adu.end(), read.begin(), read.end());
        ASSERT_TRUE(raw.send(adu));
        EXPECT_EQ(raw.receive(9), (Bytes{0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x01, 0x90, 0x03}));
        EXPECT_EQ(raw.receive(11), (Bytes{0x00, 0x08, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00, 0x37}));
        // And one sent on its own afterwards.
        ASSERT_TRUE(raw.send(read));
        EXPECT_EQ(raw.receive(11), (Bytes{0x00, 0x08, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00, 0x37}));
    }
    {
        SCOPED_TRACE("RTU: framed by the byte count");
        const RtuLine line(pty.clientPath());
        ASSERT_TRUE(line.open());
        Bytes frame = {0x01};
        frame.insert(frame.end(), pdu.begin(), pdu.end());
        ASSERT_TRUE(line.send(WithCrc(frame)));
        EXPECT_EQ(line.reply(5), WithCrc({0x01, 0x90, 0x03}));
        ASSERT_TRUE(line.send(kHumidityRequest));
        EXPECT_EQ(line.reply(kHumidityAnswer.size()), kHumidityAnswer);
    }
    EXPECT_EQ(storedValue(kSensorA, "tx_period"), 15.0);
    EXPECT_EQ(standIn->callCount(kEnqueue), 0u);
}

TEST_F(ModbusGateProgramTest, AFloodOfRefusedRequestsLogsOneWarningPerKindEveryTenSeconds) {
    startWithSensors();
    auto client = connect();
    ASSERT_TRUE(client);
    const auto began = std::chrono::steady_clock::now();
    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) {
        // Out of every block, too many registers, a function not served, a write where no register lives.
        ASSERT_EQ(Exchange(client.get(), {0x03, 0xE0, 0x9D, 0x00, 0x01}), (Bytes{0x83, 0x02}));
        ASSERT_EQ(Exchange(client.get(), {0x03, 0x00, 0x01, 0x00, 0x7E}), (Bytes{0x83, 0x03}));
        ASSERT_EQ(Exchange(client.get(), {0x2B, 0x0E, 0x01, 0x00}), (Bytes{0xAB, 0x01}));
        ASSERT_EQ(Exchange(client.get(), {0x06, 0xAF, 0xCD, 0x00, 0x01}), (Bytes{0x86, 0x02}));
    }
    // Frames with a protocol id other than 0 get no answer; the well-formed one behind them does.
    RawConnection raw(tcpPort);
    ASSERT_TRUE(raw.connected());
    Bytes frames;
    for (int i = 0; i < kRounds; ++i) {
        const Bytes badProtocol = {0x00, 0x01, 0x00, 0x01, 0x00, 0x06, 0x01, 0x03, 0x00, 0x02, 0x00, 0x01};
        frames.insert(frames.end(), badProtocol.begin(), badProtocol.end());
    }
    const Bytes good = {0x00, 0x04, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x02, 0x00, 0x01};
    frames.insert(frames.end(), good.begin(), good.end());
    ASSERT_TRUE(raw.send(frames));
    EXPECT_EQ(raw.receive(11), (Bytes{0x00, 0x04, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00, 0x37}));
    // One more request once the lines are all written: the output is read after them.
    std::uint16_t word = 0;
    ASSERT_EQ(modbus_read_registers(client.get(), 2, 1, &word), 1);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    // However long the flood took, each kind writes one line per 10 s begun, and no ERROR.
    const auto allowed = static_cast<int>(1 + seconds / 10 + 1);
    const std::string output = gate->output();
    const auto count = [&](const std::string& text) { return Occurrences(output, text); };
    for (const char* kind :
         {"Requested address range is out of bounds", "exceeds modbus protocol limit (125)",
          "Unknown Modbus function code: 43", "Write refused at Modbus address", "Unsupported Protocol ID"}) {
        SCOPED_TRACE(kind);
        EXPECT_GE(count(kind), 1);
        EXPECT_LE(count(kind), allowed);
    }
    EXPECT_EQ(count("[ERROR]"), 0) << output;
}

// Five clients poll every 200 ms while connections that send nothing come and go: a newcomer takes no
// working client's place, it is closed at once. (That a client silent past the bound does give way is
// shown on the server with a clock of the test's.)
TEST_F(ModbusGateProgramTest, SilentConnectionsNeverCloseAWorkingClient) {
    startWithSensors();
    constexpr int kPollers = ModbusServerManager::kMaxClients;
    constexpr int kPolls = 20;
    std::vector<Client> clients;
    for (int i = 0; i < kPollers; ++i) {
        clients.push_back(connect());
        ASSERT_TRUE(clients.back());
        EXPECT_EQ(readHolding(clients.back().get(), 1, 1), std::vector<std::uint16_t>{0xFF85});
    }
    std::atomic<int> failed{0};
    std::atomic<int> answered{0};
    std::atomic<bool> polling{true};
    std::vector<std::thread> pollers;
    for (int i = 0; i < kPollers; ++i) {
        pollers.emplace_back([&, i] {
            for (int n = 0; n < kPolls; ++n) {
                std::uint16_t word = 0;
                if (modbus_read_registers(clients[static_cast<std::size_t>(i)].get(), 2, 1, &word) == 1 &&
                    word == 55) {
                    ++answered;
                } else {
                    ++failed;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    // Two silent connections every 0.5 s while the pollers run: each is closed by the server.
    std::thread watcher([&] {
        for (auto& poller : pollers) {
            poller.join();
        }
        polling = false;
    });
    int silent = 0;
    int closed = 0;
    while (polling) {
        for (int k = 0; k < 2; ++k) {
            RawConnection raw(tcpPort);
            if (raw.connected()) {
                ++silent;
                closed += raw.closedByPeer() ? 1 : 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    watcher.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(answered, kPollers * kPolls);
    EXPECT_GT(silent, 0);
    EXPECT_EQ(closed, silent);
    EXPECT_TRUE(gate->waitForOutput("5 clients are already connected"));
    EXPECT_EQ(gate->output().find("takes its place"), std::string::npos);
}

// Four clients poll every second and a building management system polls more slowly than the 60 s
// after which a silent client once lost its place, reconnecting on a broken link as libmodbus offers,
// while a scanner connects and closes every second: every slow poll is answered.
TEST_F(ModbusGateProgramTest, ASlowPollerKeepsItsPlaceBesideAScanner) {
    startWithSensors();
    constexpr int kFast = ModbusServerManager::kMaxClients - 1;
    constexpr int kSlowPolls = 3;
    constexpr auto kSlowPeriod = std::chrono::seconds(65);
    std::vector<Client> fast;
    for (int i = 0; i < kFast; ++i) {
        fast.push_back(connect());
        ASSERT_TRUE(fast.back());
    }
    Client slow = connect();
    ASSERT_TRUE(slow);
    ASSERT_EQ(modbus_set_error_recovery(slow.get(), MODBUS_ERROR_RECOVERY_LINK), 0);
    // libmodbus waits out its response time before it reconnects: a lost place costs 10 s, not 60.
    modbus_set_response_timeout(slow.get(), 10, 0);
    std::atomic<bool> done{false};
    std::atomic<int> fastFailed{0};
    std::atomic<int> fastAnswered{0};
    std::atomic<int> scans{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kFast; ++i) {
        threads.emplace_back([&, i] {
            while (!done) {
                std::uint16_t word = 0;
                const bool ok =
                    modbus_read_registers(fast[static_cast<std::size_t>(i)].get(), 2, 1, &word) == 1 &&
                    word == 55;
                ++(ok ? fastAnswered : fastFailed);
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
    }
    threads.emplace_back([&] {
        while (!done) {
            RawConnection scan(tcpPort);
            scans += scan.connected() ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    int slowAnswered = 0;
    for (int poll = 0; poll < kSlowPolls; ++poll) {
        if (poll > 0) {
            // The building management system's own period: the silence under test.
            std::this_thread::sleep_for(kSlowPeriod);
        }
        std::uint16_t word = 0;
        const int read = modbus_read_registers(slow.get(), 2, 1, &word);
        EXPECT_EQ(read, 1) << "poll " << poll << ": " << modbus_strerror(errno);
        slowAnswered += read == 1 && word == 55 ? 1 : 0;
    }
    done = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(slowAnswered, kSlowPolls);
    EXPECT_EQ(fastFailed, 0);
    EXPECT_GT(fastAnswered, 0);
    EXPECT_GT(scans, 0);
    EXPECT_EQ(gate->output().find("takes its place"), std::string::npos);
}

// Two building management systems holding two places each from their own addresses, polling with
// libmodbus's link recovery, and a SCADA in the fifth, while a health check from a fourth address
// connects and closes every second: the check never asks anything, so it takes nobody's place and no
// poll fails.
TEST_F(ModbusGateProgramTest, AConnectAndCloseEverySecondCostsNoPollerItsPlace) {
    startWithSensors();
    const char* const hosts[] = {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4"};
    std::vector<Client> pollers;
    for (const char* host : hosts) {
        pollers.emplace_back(TcpClientFrom(tcpPort, host));
        ASSERT_TRUE(pollers.back()) << host << ": " << modbus_strerror(errno);
        EXPECT_EQ(readHolding(pollers.back().get(), 2, 1), std::vector<std::uint16_t>{55});
    }
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(modbus_set_error_recovery(pollers[i].get(), MODBUS_ERROR_RECOVERY_LINK), 0);
        modbus_set_response_timeout(pollers[i].get(), 10, 0);
    }
    constexpr int kChecks = 15;
    std::atomic<bool> done{false};
    std::atomic<int> failed{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < pollers.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!done) {
                std::uint16_t word = 0;
                const bool ok = modbus_read_registers(pollers[i].get(), 2, 1, &word) == 1 && word == 55;
                ++(ok ? answered : failed);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        });
    }
    int checks = 0;
    for (int n = 0; n < kChecks; ++n) {
        const int check = SocketFrom(tcpPort, "127.0.0.5");
        checks += check >= 0 ? 1 : 0;
        if (check >= 0) {
            ::close(check);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    done = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(checks, kChecks);
    EXPECT_EQ(failed, 0);
    EXPECT_GT(answered, static_cast<int>(pollers.size()) * kChecks);
    EXPECT_EQ(gate->output().find("takes its place"), std::string::npos) << gate->output();
    EXPECT_EQ(gate->output().find("[ERROR]"), std::string::npos) << gate->output();
}

// Every place taken by one host, and two connections from other hosts that never send anything and
// come back each time they are closed: a building management system of a new host is served at its
// first poll and at every poll after it; the silent ones give way to it and never take a place.
TEST_F(ModbusGateProgramTest, ASilentClientThatComesBackKeepsNoNewHostOut) {
    startWithSensors();
    std::vector<Client> clients;
    for (int i = 0; i < ModbusServerManager::kMaxClients; ++i) {
        clients.push_back(connect());
        ASSERT_TRUE(clients.back());
        EXPECT_EQ(readHolding(clients.back().get(), 2, 1), std::vector<std::uint16_t>{55});
    }
    std::atomic<bool> done{false};
    std::atomic<int> comebacks{0};
    std::vector<std::thread> silent;
    for (const char* host : {"127.0.0.3", "127.0.0.4"}) {
        silent.emplace_back([&, host] {
            while (!done) {
                const int socket = SocketFrom(tcpPort, host);
                if (socket < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                ++comebacks;
                // Until the server closes it (or the test ends); then at once again.
                pollfd event{socket, POLLIN, 0};
                while (!done && ::poll(&event, 1, 100) == 0) {
                }
                ::close(socket);
            }
        });
        // The second a little later, so that the two are not both new at the same time.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    std::this_thread::sleep_for(ModbusTcpPlacePolicy::kAskTime);
    Client host(TcpClientFrom(tcpPort, "127.0.0.2"));
    ASSERT_TRUE(host) << modbus_strerror(errno);
    constexpr int kPolls = 5;
    int answered = 0;
    for (int poll = 0; poll < kPolls; ++poll) {
        if (poll > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        std::uint16_t word = 0;
        const int read = modbus_read_registers(host.get(), 2, 1, &word);
        EXPECT_EQ(read, 1) << "poll " << poll << ": " << modbus_strerror(errno);
        answered += read == 1 && word == 55 ? 1 : 0;
    }
    done = true;
    for (auto& thread : silent) {
        thread.join();
    }
    EXPECT_EQ(answered, kPolls);
    EXPECT_GE(comebacks, 3);
    const std::string out = gate->output();
    EXPECT_NE(out.find("s): client 127.0.0.2:"), std::string::npos) << out;
    EXPECT_NE(out.find(" waits for its first answer in its place"), std::string::npos) << out;
    // The new host took the place of one of the first host's clients; the silent ones took none.
    EXPECT_EQ(Occurrences(out, " takes its place"), 1) << out;
    EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out;
}

TEST(ModbusRtuCrc, KnownFrame) {
    // 01 03 00 00 00 0A is sent on the wire as ... C5 CD.
    EXPECT_EQ(WithCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}),
              (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
}

}  // namespace
}  // namespace qim::modbusgate::testing
