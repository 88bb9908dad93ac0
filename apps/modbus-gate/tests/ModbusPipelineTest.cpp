#include <gtest/gtest.h>
#include <modbus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/modbus-gate/IModbusRegisterStore.h"
#include "apps/modbus-gate/ModbusManager.h"
#include "apps/modbus-gate/ModbusMappingManager.h"
#include "apps/modbus-gate/ModbusServerManager.h"
#include "apps/modbus-gate/tests/ModbusGateFixture.h"
#include "apps/modbus-gate/tests/ModbusTestClients.h"
#include "bridge/core/BridgeEventManager.h"
#include "foundation/mqtt/MqttManager.h"
#include "testing/WaitFor.h"

namespace qim::modbusgate::testing {
namespace {

// A register store that answers from a table and records what it was asked. With `held` set, a read
// waits until it is cleared: the serving thread stops there, which the test sees by `holding`.
class FakeStore : public IModbusRegisterStore {
public:
    std::optional<std::vector<bridge::model::ModbusRegModel>> readRegistersByAddr(
        const std::vector<std::uint16_t>& addresses) override {
        {
            std::unique_lock lock(mutex);
            holding = held;
            changed.notify_all();
            changed.wait(lock, [&] { return !held; });
            holding = false;
        }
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

    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool holding = false;
    std::atomic<int> reads{0};
    int writes = 0;
    bool failReads = false;
    std::vector<std::uint16_t> lastRead;
    std::vector<bridge::db::ModbusAddressRegValuePair> lastWrite;
};

// The TCP transport in this process on a fake store; its bus has no broker, so its activity notices are
// dropped.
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
        server =
            std::make_unique<ModbusServerManager>(logs.manager, *conf, *modbus, *mapping, *events, [this] {
                std::lock_guard lock(clockMutex);
                return now;
            });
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

    // The fixture's client and more: every place taken (fewer when a connection failed).
    std::vector<std::unique_ptr<modbus_t, ClientDeleter>> takeEveryPlace() {
        std::vector<std::unique_ptr<modbus_t, ClientDeleter>> clients;
        clients.push_back(std::move(client));
        for (int i = 1; i < ModbusServerManager::kMaxClients; ++i) {
            clients.emplace_back(TcpClient(port));
            if (!clients.back()) {
                clients.pop_back();
            }
        }
        return clients;
    }
    static bool readsOne(modbus_t* context) {
        std::uint16_t word = 0;
        return modbus_read_registers(context, 1, 1, &word) == 1;
    }

    // The server's clock, moved by the test only.
    void advance(std::chrono::steady_clock::duration by) {
        std::lock_guard lock(clockMutex);
        now += by;
    }

    std::mutex clockMutex;
    std::chrono::steady_clock::time_point now =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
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

// A request's MBAP length field against its function code. Reads and single writes are framed by their
// code: a length field that disagrees is refused without an answer and the next request is served, but
// one that no request can have (more than 266) closes the connection, as for any other code. A write of
// several registers is framed by its length field: a short one cuts it, which is answered 03.
TEST_F(ModbusPipelineTest, ALengthFieldNoRequestCanHaveClosesTheConnectionWhateverItsFunction) {
    const Bytes next = {0x00, 0x09, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01};
    const Bytes nextAnswer = {0x00, 0x09, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00, 0x00};
    const auto adu = [](int lengthField, const Bytes& pdu) {
        Bytes out = {0x00,
                     0x07,
                     0x00,
                     0x00,
                     static_cast<std::uint8_t>(lengthField >> 8),
                     static_cast<std::uint8_t>(lengthField & 0xFF),
                     0x01};
        out.insert(out.end(), pdu.begin(), pdu.end());
        return out;
    };
    const auto answer = [](const Bytes& pdu) {
        Bytes out = {0x00, 0x07, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(pdu.size() + 1), 0x01};
        out.insert(out.end(), pdu.begin(), pdu.end());
        return out;
    };
    const Bytes read = {0x03, 0x00, 0x01, 0x00, 0x01};
    const Bytes writeOne = {0x06, 0x32, 0xC9, 0x00, 0x05};
    const Bytes writeMany = {0x10, 0x32, 0xC9, 0x00, 0x01, 0x02, 0x00, 0x05};
    struct Case {
        const char* name;
        Bytes request;
        // What comes back first: the request's answer (then the next request's), or the next request's
        // alone; empty when the connection is closed without an answer.
        Bytes first;
        bool nextFollows;
    };
    const Case cases[] = {
        {"03, right", adu(6, read), answer({0x03, 0x02, 0x00, 0x00}), true},
        {"03, short", adu(5, read), nextAnswer, false},
        {"03, 300", adu(300, read), {}, false},
        {"06, right", adu(6, writeOne), answer(writeOne), true},
        {"06, short", adu(5, writeOne), nextAnswer, false},
        {"06, 300", adu(300, writeOne), {}, false},
        {"16, right", adu(9, writeMany), answer({0x10, 0x32, 0xC9, 0x00, 0x01}), true},
        // Cut before its data; what is left of it does not frame the read behind it.
        {"16, short", adu(7, writeMany), answer({0x90, 0x03}), false},
        {"16, 300", adu(300, writeMany), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int socket = SocketFrom(port, "127.0.0.1");
        ASSERT_GE(socket, 0);
        const timeval timeout{5, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        Bytes sent = c.request;
        sent.insert(sent.end(), next.begin(), next.end());
        ASSERT_EQ(::send(socket, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
        const std::size_t want = c.first.size() + (c.nextFollows ? nextAnswer.size() : 0);
        Bytes got;
        bool closed = false;
        while (got.size() < std::max<std::size_t>(want, 1)) {
            std::uint8_t chunk[64] = {};
            const ssize_t n = ::recv(socket, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                closed = n == 0 || errno == ECONNRESET;
                break;
            }
            got.insert(got.end(), chunk, chunk + n);
        }
        ::close(socket);
        if (c.first.empty()) {
            EXPECT_TRUE(closed);
            EXPECT_TRUE(got.empty());
            continue;
        }
        EXPECT_FALSE(closed);
        ASSERT_GE(got.size(), c.first.size());
        EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.first.size())), c.first);
        if (c.nextFollows) {
            EXPECT_EQ(Bytes(got.begin() + static_cast<std::ptrdiff_t>(c.first.size()), got.end()),
                      nextAnswer);
        }
    }
    EXPECT_NE(logs.sink->all().find("announced a request longer than Modbus TCP allows"), std::string::npos);
}

// A flood that stops, of a refused request (the tally every transport keeps) and of a frame whose
// header is refused (one of the TCP server's own), one kind after the other, so that only the one
// flooded waits: the first is told at once, and the count of the rest once their interval has passed
// on the server's clock, from the serving loop although nothing more comes, also when the loop looked
// at its tallies last while none waited; at the stop the count not yet due is told too.
TEST_F(ModbusPipelineTest, AFloodThatStopsIsCountedOnceItsIntervalIsOver) {
    const auto count = [&](const std::string& text) { return Occurrences(logs.sink->all(), text); };
    struct Flood {
        const char* kind;
        // Sends one; false when it was not taken as it should be.
        std::function<bool()> send;
        const char* first;  // the line of the first
        const char* more;   // the start of the count's line
        const char* end;    // the rest of the count's line
    };
    const Flood floods[] = {
        {"refused request",
         [&] {
             return Exchange(client.get(), {0x2B, 0x0E, 0x01, 0x00}) == Bytes{0xAB, 0x01};
         },
         "Unknown Modbus function code: 43", " more requests refused with exception 01",
         " since its last line"},
        // Protocol id 1: skipped without an answer.
        {"refused header",
         [&] {
             const std::uint8_t frame[] = {0x00, 0x01, 0x00, 0x01, 0x00, 0x06,
                                           0x01, 0x03, 0x00, 0x01, 0x00, 0x01};
             return ::send(modbus_get_socket(client.get()), frame, sizeof(frame), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(sizeof(frame));
         },
         "Failed to parse MBAP header. Skipping: Unsupported Protocol ID",
         " more frames skipped since the last line of this kind", ": Unsupported Protocol ID"},
    };
    // A read answered: what the connection sent before it was served.
    std::uint16_t word = 0;
    const auto served = [&] { return modbus_read_registers(client.get(), 1, 1, &word) == 1; };
    constexpr int kFlood = 200;
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.kind);
        for (int i = 0; i < kFlood; ++i) {
            ASSERT_TRUE(flood.send());
        }
        ASSERT_TRUE(served());
        EXPECT_EQ(count(flood.first), 1);
        advance(std::chrono::seconds(9));
        ASSERT_TRUE(served());
        EXPECT_EQ(count(flood.more), 0);
        advance(std::chrono::seconds(2));
        EXPECT_TRUE(qim::testing::waitFor([&] { return count(flood.more) == 1; })) << logs.sink->all();
        EXPECT_EQ(count(std::to_string(kFlood - 1) + flood.more + flood.end), 1);
        // Told: the serving loop says nothing more however long the line stays silent.
        advance(std::chrono::seconds(30));
        ASSERT_TRUE(served());
        EXPECT_EQ(count(flood.more), 1);
        // A line at once and three more, counted after the loop found nothing waiting: told once due,
        // without a request in between.
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(flood.send());
        }
        ASSERT_TRUE(served());
        EXPECT_EQ(count(flood.first), 2);
        advance(std::chrono::seconds(11));
        EXPECT_TRUE(qim::testing::waitFor([&] {
            return count(std::string("3") + flood.more + flood.end) == 1;
        })) << logs.sink->all();
    }
    // A line at once, then a count that is not due yet: the stop tells it.
    advance(std::chrono::seconds(30));
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.kind);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(flood.send());
        }
        ASSERT_TRUE(served());
        EXPECT_EQ(count(flood.first), 3);
    }
    client.reset();
    server.reset();
    for (const auto& flood : floods) {
        EXPECT_EQ(count(std::string("2") + flood.more + flood.end), 1) << flood.kind << "\n"
                                                                       << logs.sink->all();
    }
}

// The listening socket of this process on the port: the length of its queue of connections not yet
// accepted and the most it holds (the backlog), as the kernel tells them.
struct ListenQueue {
    std::uint32_t waiting = 0;
    std::uint32_t backlog = 0;
};
std::optional<ListenQueue> ListenQueueOf(int port) {
    for (int fd = 3; fd < 4096; ++fd) {
        int listening = 0;
        socklen_t length = sizeof(listening);
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) {
            continue;
        }
        sockaddr_in address{};
        socklen_t addressLength = sizeof(address);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != port) {
            continue;
        }
        tcp_info info{};
        socklen_t infoLength = sizeof(info);
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) != 0) {
            return std::nullopt;
        }
        // For a listening socket the kernel gives the accept queue's length and its limit here.
        return ListenQueue{info.tcpi_unacked, info.tcpi_sacked};
    }
    return std::nullopt;
}

// A connection made without waiting for it: connected once the kernel finished its handshake, whether
// or not the server accepted it yet. from: the loopback address it comes from (all of 127/8 is this
// machine), so that it counts as another host.
class PendingConnection {
public:
    explicit PendingConnection(int port, const char* from = nullptr)
        : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
        if (from != nullptr) {
            sockaddr_in source{};
            source.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &source.sin_addr);
            if (::bind(socket_, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) {
                ::close(socket_);
                socket_ = -1;
                return;
            }
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
            errno != EINPROGRESS) {
            ::close(socket_);
            socket_ = -1;
        }
    }
    PendingConnection(const PendingConnection&) = delete;
    PendingConnection& operator=(const PendingConnection&) = delete;
    ~PendingConnection() { ::close(socket_); }
    bool connected() const {
        tcp_info info{};
        socklen_t length = sizeof(info);
        return ::getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
               info.tcpi_state == TCP_ESTABLISHED;
    }
    // The server has closed it (or it was never made).
    bool closedByPeer() const {
        std::uint8_t byte = 0;
        const ssize_t n = ::recv(socket_, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    // Reads holding register 1 and waits for the whole answer: true when it came.
    bool poll() const {
        const Bytes request = {0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x01, 0x00, 0x01};
        if (!qim::testing::waitFor([&] { return connected(); }) ||
            ::send(socket_, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size())) {
            return false;
        }
        Bytes answer;
        qim::testing::waitFor([&] {
            std::uint8_t chunk[16] = {};
            const ssize_t n = ::recv(socket_, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n > 0) {
                answer.insert(answer.end(), chunk, chunk + n);
            }
            return n == 0 || answer.size() >= 11;
        });
        return answer.size() == 11 && answer[0] == 0x00 && answer[1] == 0x07 && answer[7] == 0x03;
    }

private:
    int socket_;
};

// While the serving thread is held in a request, a dozen clients connect: the backlog holds them all,
// so none waits for a resent SYN, and once the thread is free one round takes every one of them: four
// into the free places, the rest closed at once since the five clients are all working.
TEST_F(ModbusPipelineTest, ConnectionsThatComeWhileARequestIsServedAreAllTakenInOneRound) {
    const auto queue = ListenQueueOf(port);
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->backlog, static_cast<std::uint32_t>(ModbusServerManager::kBacklog));
    {
        std::lock_guard lock(store.mutex);
        store.held = true;
    }
    auto read = std::async(std::launch::async, [&] {
        std::uint16_t word = 0;
        return modbus_read_registers(client.get(), 1, 1, &word);
    });
    {
        std::unique_lock lock(store.mutex);
        ASSERT_TRUE(store.changed.wait_for(lock, qim::testing::kPatience, [&] { return store.holding; }));
    }
    constexpr int kComers = 12;
    std::vector<std::unique_ptr<PendingConnection>> comers;
    for (int i = 0; i < kComers; ++i) {
        comers.push_back(std::make_unique<PendingConnection>(port));
    }
    // Every handshake completes while the thread is held: all twelve wait in the queue.
    EXPECT_TRUE(qim::testing::waitFor([&] {
        const auto waiting = ListenQueueOf(port);
        return waiting && waiting->waiting == kComers;
    }));
    for (const auto& comer : comers) {
        EXPECT_TRUE(comer->connected());
    }
    {
        std::lock_guard lock(store.mutex);
        store.held = false;
    }
    store.changed.notify_all();
    EXPECT_EQ(read.get(), 1);
    // One round took them all: the queue is empty before the next request is served.
    std::uint16_t word = 0;
    ASSERT_EQ(modbus_read_registers(client.get(), 1, 1, &word), 1);
    // The round that took them may have served that request first; this one comes after it.
    ASSERT_EQ(modbus_read_registers(client.get(), 1, 1, &word), 1);
    const auto after = ListenQueueOf(port);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->waiting, 0u);
    EXPECT_TRUE(qim::testing::waitFor([&] {
        int closed = 0;
        for (const auto& comer : comers) {
            closed += comer->closedByPeer() ? 1 : 0;
        }
        return closed == kComers - (ModbusServerManager::kMaxClients - 1);
    }));
}

// All places taken by clients of one host that poll, however slowly: a newcomer of that host is closed
// at once, however often one comes. Once a client has been silent longer than the bound (on the
// server's clock), the next newcomer takes its place and the others keep theirs.
TEST_F(ModbusPipelineTest, ANewcomerTakesOnlyThePlaceOfAClientSilentPastTheBound) {
    auto clients = takeEveryPlace();
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(ModbusServerManager::kMaxClients));
    const auto poll = [&](std::size_t i) { return readsOne(clients[i].get()); };
    for (std::size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(poll(i));
    }
    const auto turnedAway = [&] {
        PendingConnection newcomer(port);
        return qim::testing::waitFor([&] { return newcomer.closedByPeer(); });
    };
    // The third polls every 5 minutes, the others every 100 s, and newcomers keep coming.
    for (int round = 1; round <= 9; ++round) {
        SCOPED_TRACE(round);
        advance(std::chrono::seconds(100));
        EXPECT_TRUE(turnedAway());
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (i != 2 || round % 3 == 0) {
                EXPECT_TRUE(poll(i)) << "client " << i;
            }
        }
    }
    // Silent for the bound exactly is not silent longer than it.
    advance(ModbusTcpPlacePolicy::kIdleBound);
    EXPECT_TRUE(turnedAway());
    // The clients but the third poll on; the third stays silent past the bound.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i != 2) {
            ASSERT_TRUE(poll(i));
        }
    }
    advance(std::chrono::seconds(1));
    std::unique_ptr<modbus_t, ClientDeleter> sixth(TcpClient(port));
    ASSERT_TRUE(sixth);
    std::uint16_t word = 0;
    EXPECT_EQ(modbus_read_registers(sixth.get(), 1, 1, &word), 1);
    EXPECT_NE(logs.sink->all().find("(silent for 901 s): 5 clients are already connected"), std::string::npos)
        << logs.sink->all();
    modbus_set_response_timeout(clients[2].get(), 5, 0);
    EXPECT_EQ(modbus_read_registers(clients[2].get(), 1, 1, &word), -1);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i != 2) {
            EXPECT_TRUE(poll(i)) << "client " << i;
        }
    }
}

// Places are counted per host: a newcomer of another host takes the least recently served place of the
// host holding all five, but only once its first request has been answered: until then it waits in an
// extra place and every client keeps its own. One that never asks anything there is closed after its
// grace, and nobody's place changed.
TEST_F(ModbusPipelineTest, AHostHoldingEveryPlaceGivesOneToAnotherHost) {
    auto clients = takeEveryPlace();
    ASSERT_EQ(clients.size(), static_cast<std::size_t>(ModbusServerManager::kMaxClients));
    const auto poll = [&](std::size_t i) { return readsOne(clients[i].get()); };
    ASSERT_TRUE(poll(0));
    PendingConnection other(port, "127.0.0.2");
    ASSERT_TRUE(qim::testing::waitFor([&] { return other.connected(); }));
    // Served in turn, a second apart, the newcomer connected all along: every client keeps its place,
    // and the first is the least recently served.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        advance(std::chrono::seconds(1));
        ASSERT_TRUE(poll(i)) << "client " << i;
    }
    EXPECT_EQ(logs.sink->all().find("takes its place"), std::string::npos) << logs.sink->all();
    ASSERT_TRUE(other.poll());
    EXPECT_TRUE(qim::testing::waitFor([&] {
        return logs.sink->all().find(
                   "(its address holds 5 places): 5 clients are already connected and "
                   "client 127.0.0.2:") != std::string::npos;
    })) << logs.sink->all();
    // A newcomer of the host that holds four now gets nothing, not even the extra place.
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(poll(4));
    PendingConnection same(port);
    EXPECT_TRUE(qim::testing::waitFor([&] { return same.closedByPeer(); }));
    // A silent one of a third host waits: the four and the second host's client are all served.
    PendingConnection silent(port, "127.0.0.3");
    ASSERT_TRUE(qim::testing::waitFor([&] { return silent.connected(); }));
    for (std::size_t i = 1; i < clients.size(); ++i) {
        advance(std::chrono::seconds(1));
        EXPECT_TRUE(poll(i)) << "client " << i;
    }
    EXPECT_TRUE(other.poll());
    EXPECT_FALSE(silent.closedByPeer());
    // Past its grace it is closed, and still nobody else is.
    advance(ModbusTcpPlacePolicy::kGrace + std::chrono::seconds(1));
    EXPECT_TRUE(qim::testing::waitFor([&] { return silent.closedByPeer(); }));
    // (When the server took it, on the clock the test moves, is its own affair: the line's seconds vary.)
    const auto lines = logs.sink->plainLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("WARN Closing connection of client 127.0.0.3:") &&
                                       line.find("(no request answered in ") != std::string::npos &&
                                       line.ends_with("s): 5 clients are already connected");
                            }),
              1)
        << logs.sink->all();
    for (std::size_t i = 1; i < clients.size(); ++i) {
        advance(std::chrono::seconds(1));
        EXPECT_TRUE(poll(i)) << "client " << i;
    }
    // One of that host that asks takes the least recently served of the four.
    PendingConnection third(port, "127.0.0.3");
    EXPECT_TRUE(third.poll());
    std::uint16_t word = 0;
    modbus_set_response_timeout(clients[0].get(), 5, 0);
    modbus_set_response_timeout(clients[1].get(), 5, 0);
    EXPECT_EQ(modbus_read_registers(clients[0].get(), 1, 1, &word), -1);
    EXPECT_EQ(modbus_read_registers(clients[1].get(), 1, 1, &word), -1);
    for (std::size_t i = 2; i < clients.size(); ++i) {
        EXPECT_TRUE(poll(i)) << "client " << i;
    }
    EXPECT_TRUE(other.poll());
    EXPECT_TRUE(third.poll());
}

}  // namespace
}  // namespace qim::modbusgate::testing
