// The large answers of the real panel-server (the Modbus register map of 1000 sensors, the logs bundle,
// the sensors and network message files, the profiles ZIP): what clients that do not read them make the
// program hold, and that a client reading them slowly gets the same bytes as one that reads them at once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/device.pb.h"
#include "apps/panel-server/tests/AsanQuarantineOff.h"
#include "apps/panel-server/tests/ChirpEvents.h"
#include "apps/panel-server/tests/MqttPublisher.h"
#include "apps/panel-server/tests/PanelServerFixture.h"
#include "apps/panel-server/tests/RawClient.h"
#include "apps/panel-server/tests/RegisterMapping.h"
#include "testing/CommandStub.h"
#include "testing/WaitFor.h"
#include "testing/bridge/BridgeStack.h"

namespace qim::panel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kRegisterMap = "/api/v1/modbus/register-values/export/csv?profileType=thirdParty";
constexpr const char* kNetworkMessages = "/api/v1/network-msgs/export/csv";

// A chunked body's data; empty when it is not whole.
std::string Dechunked(const std::string& body) {
    std::string data;
    for (std::size_t at = 0;;) {
        const auto line = body.find("\r\n", at);
        if (line == std::string::npos) {
            return {};
        }
        const std::size_t size = std::stoul(body.substr(at, line - at), nullptr, 16);
        if (size == 0) {
            return data;
        }
        data += body.substr(line + 2, size);
        at = line + 2 + size + 2;
    }
}

// The answer without the time in the name of a logs bundle's download.
std::string Timeless(std::string answer) {
    const std::string name = "filename=";
    if (const auto at = answer.find(name);
        at != std::string::npos && answer.find("_system_logs_export", at) != std::string::npos) {
        answer.erase(at + name.size(), answer.find('_', at) - at - name.size());
    }
    return answer;
}

// 500 sensors of each brand (the store's room) of 20 registers each, made by the bridge core as the panel
// makes them; the program's figures are its own (the address sanitizer keeps no freed memory back).
class LargeAnswersTest : public PanelServerTest {
protected:
    void SetUp() override {
        PanelServerTest::SetUp();
        asanOff.emplace();
        bundler = std::make_unique<qim::testing::CommandStub>(*root, "kesto-lorawan-logs-bundler.sh");
        startServer();
        token = login();
        qim::testing::BridgeStack bridge(logs->manager, {standIn->target(), kChirpToken, broker->port(),
                                                         "panel-server-large-answers", std::nullopt});
        ASSERT_TRUE(bridge.start()) << logs->sink->all();
        const std::string tenant = bridge.chirp->getTenantId();
        for (const bool ownBrand : {true, false}) {
            const std::string profileId = standIn->addDeviceProfile(
                qim::testing::SensorProfile(tenant, ownBrand ? "large-own" : "large-third",
                                            RegisterMapping(20), ownBrand, "FALSE", false));
            const auto profile = standIn->deviceProfile(profileId);
            ASSERT_TRUE(profile);
            for (int i = 0; i < 500; ++i) {
                char eui[17];
                std::snprintf(eui, sizeof(eui), "70b3d57e%s%06x", ownBrand ? "a0" : "b0", i);
                api::Device device = bridge.device(eui, profileId);
                device.set_name(eui);
                ASSERT_EQ(bridge.core->getBridgeManager().createDevice(
                              device, qim::testing::BridgeStack::Keys(eui), *profile, {}, i),
                          bridge::core::BridgeStatus::Success)
                    << eui << "\n"
                    << logs->sink->all();
            }
        }
    }
    void TearDown() override {
        PanelServerTest::TearDown();
        asanOff.reset();
    }
    std::string request(const std::string& method, const std::string& path, bool last) const {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Bearer(token) +
               (last ? "\r\nConnection: close" : "") + "\r\n\r\n";
    }
    // The whole answer of one request on a new connection, read as fast as it comes.
    std::string readAtOnce(const std::string& method, const std::string& path) const {
        RawClient client(port);
        bool ended = false;
        if (!client.send(request(method, path, true))) {
            return {};
        }
        std::string got = client.receive(std::chrono::seconds(60), ended);
        return ended ? got : std::string();
    }
    // The uplinks of `count` of the sensors, once the network message file holds them all.
    void publishUplinks(int count) const {
        ASSERT_TRUE(qim::testing::waitFor([&] {
            return broker->subscribeCount("kesto-lorawan-webui", "application/+/device/+/event/up") >= 1;
        }));
        Publisher publisher(broker->port());
        ASSERT_TRUE(publisher.connected());
        for (int i = 0; i < count; ++i) {
            char eui[17];
            std::snprintf(eui, sizeof(eui), "70b3d57eb0%06x", i % 500);
            ASSERT_TRUE(
                publisher.publish(std::string("application/large/device/") + eui + "/event/up",
                                  SensorUplink(eui, "large-" + std::to_string(i)).SerializeAsString()));
        }
        ASSERT_TRUE(qim::testing::waitFor([&] {
            const std::string csv = readAtOnce("GET", kNetworkMessages);
            return std::count(csv.begin(), csv.end(), '\n') >= count + 1;
        }));
    }
    // The logs bundle the stand-in bundler writes: 3 MiB of noise.
    static const std::string& archive() {
        static const std::string bytes = [] {
            std::mt19937 random(11);
            std::string noise(3 * 1024 * 1024 + 17, '\0');
            for (char& byte : noise) {
                byte = static_cast<char>(random());
            }
            return noise;
        }();
        return bytes;
    }
    // The resident set once it stops moving: the program has done what the clients let it.
    double settled() const { return SettledMiB(server->pid(), "VmRSS", 40); }

    std::unique_ptr<qim::testing::CommandStub> bundler;
    std::string token;
    std::optional<AsanQuarantineOff> asanOff;
};

// One logged-in client opens 64 connections, each of a 2 KiB receive buffer and eight pipelined requests
// of a large answer, and reads nothing: each connection holds at most a piece of its first answer, not
// the answer (nor eight), and the program serves others meanwhile. The register map (0.24 MiB) is near
// what the rest of a connection and the making of the map cost the allocator; a logs bundle of 3 MiB
// held whole would cost 3 MiB a connection. A logs export that meets one being bundled is answered 409,
// and its connection goes on to its next request.
TEST_F(LargeAnswersTest, ClientsThatReadNothingOfPipelinedExportsHoldAPieceEach) {
    constexpr int kConnections = 64;
    constexpr int kPipelined = 8;
    bundler->writeToLastArgument(archive());
    struct Case {
        const char* title;
        std::string path;
        double perConnection;  // MiB each connection may hold at most
    };
    const std::vector<Case> cases = {{"register map", kRegisterMap, 0.5},
                                     {"logs bundle", "/api/v1/logs", 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string reference = readAtOnce("GET", c.path);
        ASSERT_EQ(reference.rfind("HTTP/1.1 200", 0), 0u) << reference.substr(0, 300);
        const double answer = static_cast<double>(reference.size()) / kMiB;
        ASSERT_GT(answer, 0.2);

        const double idle = settled();
        std::string requests;
        for (int i = 0; i < kPipelined; ++i) {
            requests += request("GET", c.path, false);
        }
        // One connection after the other, each once the status line of its answer of 200 has come (the
        // first bytes it takes; the logs exports before it may have been answered 409).
        std::vector<std::unique_ptr<RawClient>> stalled;
        int started = 0;
        for (int i = 0; i < kConnections; ++i) {
            stalled.push_back(std::make_unique<RawClient>(port, 2048));
            ASSERT_TRUE(stalled.back()->connected() && stalled.back()->send(requests)) << i;
            bool ended = false;
            const std::string got =
                stalled.back()->receive(std::chrono::seconds(30), ended, std::string::npos, "HTTP/1.1 200");
            started += got.find("HTTP/1.1 200") != std::string::npos ? 1 : 0;
        }
        const double held = settled() - idle;
        const double peak = MemoryMiB(server->pid(), "VmHWM");
        std::printf(
            "== %d connections of %d pipelined %ss of %.2f MiB, not read: RSS %.1f MiB idle, %.1f MiB more "
            "(%.3f per connection; whole answers: %.1f MiB at least), peak %.1f MiB; %d answers of 200 "
            "begun\n",
            kConnections, kPipelined, c.title, answer, idle, held, held / kConnections, started * answer,
            peak, started);
        EXPECT_GE(started, kConnections * 3 / 4);
        // A piece of 64 KiB, the connection's buffers and the page of sensors being made, with room to
        // spare; the bound is far below the whole answers for the bundle.
        EXPECT_LT(held, kConnections * c.perConnection + 16) << held;
        EXPECT_LT(held, 128.0);
        bool ended = false;
        RawClient ping(port);
        ASSERT_TRUE(ping.send("HEAD /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_EQ(ping.receive(std::chrono::seconds(20), ended, std::string::npos, "\r\n\r\n")
                      .rfind("HTTP/1.1 200", 0),
                  0u);
    }
}

// A client of a 2 KiB receive buffer that takes 16 KiB at a time gets every byte of the answer that one
// reading at once got, head and body, over many pieces; a HEAD gets the same head and no body. The
// profiles ZIP carries the second of its making: the slow read is held to the reads at once before and
// after it when those two agree.
TEST_F(LargeAnswersTest, ASlowSteadyReaderGetsTheSameBytes) {
    bundler->writeToLastArgument(archive());
    publishUplinks(800);
    struct Case {
        const char* title;
        std::string path;
        std::size_t least;  // bytes the body has at least
        bool chunked;       // or with its length
    };
    const std::vector<Case> cases = {
        {"register map", kRegisterMap, 200 * 1024, true},
        {"logs bundle", "/api/v1/logs", archive().size(), false},
        {"third-party sensors", "/api/v1/sensors/export/csv?profileType=thirdParty", 32 * 1024, true},
        {"own sensors", "/api/v1/sensors/export/csv?profileType=tavrin", 32 * 1024, true},
        {"network messages", kNetworkMessages, 64 * 1024, true},
        {"profiles ZIP", "/api/v1/sensors-profiles/export/zip", 1024, false},
    };
    const auto slowRead = [&](const std::string& path) {
        RawClient slow(port, 2048);
        std::string got;
        bool ended = false;
        EXPECT_TRUE(slow.send(request("GET", path, true)));
        const auto deadline = Clock::now() + std::chrono::seconds(240);
        while (!ended && Clock::now() < deadline) {
            got += slow.receive(std::chrono::seconds(30), ended, 16 * 1024);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(ended);
        return got;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::string reference;
        std::string got;
        for (int attempt = 0; attempt < 20; ++attempt) {
            reference = readAtOnce("GET", c.path);
            got = slowRead(c.path);
            if (Timeless(readAtOnce("GET", c.path)) == Timeless(reference)) {
                break;
            }
        }
        ASSERT_EQ(reference.rfind("HTTP/1.1 200", 0), 0u) << reference.substr(0, 300);
        const std::string head = reference.substr(0, reference.find("\r\n\r\n") + 4);
        ASSERT_GE(reference.size() - head.size(), c.least);
        EXPECT_NE(head.find(c.chunked ? "\r\nTransfer-Encoding: chunked\r\n" : "\r\nContent-Length: "),
                  std::string::npos)
            << head;
        EXPECT_EQ(got.size(), reference.size());
        EXPECT_TRUE(Timeless(got) == Timeless(reference))
            << got.substr(0, std::min<std::size_t>(got.size(), 600));
        if (c.path == "/api/v1/logs") {
            EXPECT_EQ(got.substr(head.size()), archive());
        }
        EXPECT_EQ(Timeless(readAtOnce("HEAD", c.path)), Timeless(head));
        if (c.chunked) {
            // A client that takes no chunks reads the same data to the connection's end.
            RawClient old(port);
            ASSERT_TRUE(old.send("GET " + c.path + " HTTP/1.0\r\n" + Bearer(token) + "\r\n\r\n"));
            bool ended = false;
            std::string plain;
            const auto deadline = Clock::now() + std::chrono::seconds(120);
            while (!ended && Clock::now() < deadline) {
                plain += old.receive(std::chrono::seconds(30), ended);
            }
            EXPECT_TRUE(ended);
            const std::string plainHead = plain.substr(0, plain.find("\r\n\r\n") + 4);
            EXPECT_EQ(plainHead.find("Transfer-Encoding"), std::string::npos) << plainHead;
            EXPECT_EQ(plainHead.find("Content-Length"), std::string::npos) << plainHead;
            EXPECT_NE(plainHead.find("Connection: close"), std::string::npos) << plainHead;
            const std::string data = Dechunked(reference.substr(head.size()));
            EXPECT_GE(data.size(), c.least);
            EXPECT_TRUE(plain.substr(plainHead.size()) == data);
        }
    }
}

// Six clients of two tokens (three each, the route workers' share of one token) export the maker's sensors
// at once (500 sensors of 20 registers), three rounds: each gets the whole file, and the program's resident
// set, once settled after each round, stays within 12 MiB of its idle size, round after round, its peak
// within 64 MiB (docs/panel-server.md): an export holds a page of sensors with their registers at a time,
// not every sensor's, and the heaps of the threads that made them do not keep their peaks. The sanitized
// build's allocator keeps what it was given: its figures are printed, not held to the bounds.
TEST_F(LargeAnswersTest, ConcurrentSensorExportsGiveTheirMemoryBack) {
    constexpr int kClients = 6;
    constexpr int kRounds = 3;
    constexpr double kBound = 12.0;
    constexpr double kPeakBound = 64.0;
    const std::string path = "/api/v1/sensors/export/csv?profileType=tavrin";
    const std::string tokens[] = {token, login()};
    const auto exportWith = [&](const std::string& with) {
        RawClient client(port);
        bool ended = false;
        if (!client.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Bearer(with) +
                         "\r\nConnection: close\r\n\r\n")) {
            return std::string();
        }
        const std::string answer = client.receive(std::chrono::seconds(60), ended);
        const auto head = answer.find("\r\n\r\n");
        if (!ended || answer.rfind("HTTP/1.1 200", 0) != 0 || head == std::string::npos) {
            return std::string();
        }
        const bool chunked = answer.substr(0, head).find("Transfer-Encoding: chunked") != std::string::npos;
        return chunked ? Dechunked(answer.substr(head + 4)) : answer.substr(head + 4);
    };
    const std::string reference = exportWith(tokens[0]);
    ASSERT_EQ(std::count(reference.begin(), reference.end(), '\n'), 501);
    const double idle = settled();
    std::vector<double> grown;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> bodies(kClients);
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] { bodies[i] = exportWith(tokens[i % 2]); });
        }
        for (auto& client : clients) {
            client.join();
        }
        for (std::size_t i = 0; i < kClients; ++i) {
            EXPECT_TRUE(bodies[i] == reference) << "round " << round << ", client " << i;
        }
        grown.push_back(settled() - idle);
    }
    const double peak = MemoryMiB(server->pid(), "VmHWM") - idle;
    std::printf(
        "== %d sensor exports at once (%.2f MiB each, 500 sensors of 20 registers), %d rounds: RSS %.1f MiB "
        "idle, then %.1f, %.1f, %.1f MiB more after each round (bound %.0f), peak %.1f MiB more (bound "
        "%.0f)\n",
        kClients, static_cast<double>(reference.size()) / kMiB, kRounds, idle, grown[0], grown[1], grown[2],
        kBound, peak, kPeakBound);
#if !defined(__SANITIZE_ADDRESS__)
    for (const double more : grown) {
        EXPECT_LT(more, kBound);
    }
    EXPECT_LT(grown.back() - grown.front(), 4.0);
    EXPECT_LT(peak, kPeakBound);
#endif
}

}  // namespace
}  // namespace qim::panel::testing
