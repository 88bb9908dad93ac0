// What a client can make the real panel-server hold or try: request bodies (per route, and over all the
// connections it lets in), frames waiting for a websocket client that does not read, wrong passwords in a
// row; and the defaults that keep the interface closed: an unreadable password-change flag, private
// temporary files. The memory figures are the program's resident set (/proc), printed beside the bounds
// the tests hold them to.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/device.pb.h"
#include "api/device_profile.pb.h"
#include "apps/panel-server/tests/AsanQuarantineOff.h"
#include "apps/panel-server/tests/ChirpEvents.h"
#include "apps/panel-server/tests/MqttPublisher.h"
#include "apps/panel-server/tests/PanelServerFixture.h"
#include "apps/panel-server/tests/RawClient.h"
#include "apps/panel-server/tests/WsClient.h"
#include "foundation/base/Constants.h"
#include "integration/integration.pb.h"
#include "testing/CommandStub.h"
#include "testing/WaitFor.h"

namespace qim::panel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qim::testing::waitFor;
using Clock = std::chrono::steady_clock;

// The server's own figures (HttpServerManager): connections let in at once, requests larger than an
// ordinary one received at once, and the largest body.
constexpr int kOpenConnections = 96;
constexpr int kLargeBodyPlaces = 4;
constexpr std::uint64_t kLargestBody = 256 * kMiB;
// The thread sanitizer's shadow grows with every byte the program touches, several times over: there the
// memory figures are printed, and held to their bounds in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMemoryBounded = false;
#else
constexpr bool kMemoryBounded = true;
#endif

class LimitsTest : public PanelServerTest {
protected:
    void SetUp() override {
        PanelServerTest::SetUp();
        asanOff.emplace();
        startServer();
        token = login();
    }
    void TearDown() override {
        PanelServerTest::TearDown();
        asanOff.reset();
    }
    double rss() const { return MemoryMiB(server->pid(), "VmRSS"); }

    // The status of a request with a body of that many bytes (curl, from a file); -1 when none came.
    int postSized(const std::string& method, const std::string& path, std::uint64_t bytes,
                  const std::string& contentType, bool withToken, int maxSeconds = 60,
                  const std::string& from = {}) const {
        const fs::path file = root->path() / ("body-" + std::to_string(bytes));
        if (!fs::exists(file)) {
            std::ofstream out(file, std::ios::binary);
            const std::string chunk(kMiB, 'x');
            for (std::uint64_t left = bytes; left > 0;) {
                const auto n = std::min<std::uint64_t>(left, chunk.size());
                out.write(chunk.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
        std::string command = "curl -s -o /dev/null -w '%{http_code}' --max-time " +
                              std::to_string(maxSeconds) + " -X " + method + " -H " +
                              Quote("Content-Type: " + contentType) + " ";
        if (withToken) {
            command += "-H " + Quote(Bearer(token)) + " ";
        }
        if (!from.empty()) {
            command += "--interface " + Quote(from) + " ";
        }
        command += "--data-binary @" + Quote(file.string()) + " " + Quote(url(path));
        const std::string out = Shell(command);
        return out.empty() || out == "000" ? -1 : std::atoi(out.c_str());
    }

    // HEAD /api/v1/ping on a new connection: 200, or 0 when the server closed it at once; -1 when
    // nothing came within the limit (the server left it hanging).
    int ping(std::chrono::seconds limit = std::chrono::seconds(10)) const {
        RawClient client(port);
        if (!client.connected()) {
            return 0;
        }
        client.send("HEAD /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        bool ended = false;
        const std::string got = client.receive(limit, ended, std::string::npos, "\r\n\r\n");
        if (got.rfind("HTTP/1.1 ", 0) == 0) {
            return std::atoi(got.c_str() + 9);
        }
        return ended ? 0 : -1;
    }

    std::string token;
    std::optional<AsanQuarantineOff> asanOff;
};

// The close frame's code and reason, or empty when none came before the end.
std::string CloseFrame(RawClient& client, std::chrono::seconds limit, std::string got = {}) {
    bool ended = false;
    const auto deadline = Clock::now() + limit;
    while (!ended && Clock::now() < deadline) {
        got += client.receive(std::chrono::seconds(1), ended);
        // The server's frames, unmasked, one after the other.
        for (std::size_t at = 0; got.size() >= at + 2;) {
            const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(got[at + i]); };
            std::size_t length = byte(1) & 0x7Fu;
            std::size_t header = 2;
            if (length == 126) {
                if (got.size() < at + 4) {
                    break;
                }
                length = byte(2) * 256u + byte(3);
                header = 4;
            } else if (length == 127) {
                break;  // none of the server's frames is that large here
            }
            if (got.size() < at + header + length) {
                break;
            }
            if (byte(0) == 0x88 && length >= 2) {
                return std::to_string(byte(header) * 256 + byte(header + 1)) + " " +
                       got.substr(at + header + 2, length - 2);
            }
            at += header + length;
        }
    }
    return std::string();
}

// Each route's cap is answered 413 before its gates, with or without a token; a body at the cap goes on
// to the route.
TEST_F(LimitsTest, EveryRouteHasItsOwnBodyCap) {
    struct Case {
        const char* method;
        const char* path;
        const char* type;
        std::uint64_t cap;
    };
    const Case kCases[] = {
        {"POST", "/api/v1/login", "application/json", 4096},
        {"PUT", "/api/v1/modbus/settings", "application/json", kMiB},
        {"POST", "/api/v1/downlinks", "application/json", kMiB},
        {"POST", "/api/v1/sensors/import/csv", "text/csv", kMiB},
        {"POST", "/api/v1/sensors-profiles/import/zip", "application/zip", 16 * kMiB},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(postSized(c.method, c.path, c.cap + 1, c.type, false), 413);
        EXPECT_EQ(postSized(c.method, c.path, c.cap + 1, c.type, true), 413);
        const int atCap = postSized(c.method, c.path, c.cap, c.type, std::string(c.path) != "/api/v1/login");
        EXPECT_NE(atCap, 413);
        EXPECT_GE(atCap, 400);  // none of them is a valid body
    }
    EXPECT_EQ(ping(), 200);
}

// One bundle of the largest size: installed whole, and written to its file as it arrives, so the
// program never holds it in memory.
TEST_F(LimitsTest, FirmwareUploadOfTheLargestSizeIsWrittenAsItArrives) {
    qim::testing::CommandStub rauc(*root, "rauc");
    const double before = rss();
    EXPECT_EQ(
        postSized("POST", "/api/v1/firmware/update", kLargestBody, "application/octet-stream", true, 170),
        202);
    // The stub notes the size of its file after the call itself.
    ASSERT_TRUE(waitFor([&] { return rauc.calls().size() == 1 && !rauc.lastArgumentSizes().empty(); },
                        std::chrono::seconds(60)))
        << log();
    EXPECT_EQ(rauc.lastArgumentSizes(), (std::vector<long>{static_cast<long>(kLargestBody)}));
    const double peak = MemoryMiB(server->pid(), "VmHWM");
    std::printf(
        "== 256 MiB firmware upload: RSS %.1f MiB before, peak %.1f MiB, %.1f MiB more (before the "
        "mend: 583 MB, then 283 MB with the body held once)\n",
        before, peak, peak - before);
    // The body goes from the socket's buffer to the file: one copy would add 256 MiB.
    if (kMemoryBounded) {
        EXPECT_LT(peak - before, 32.0);
    }
    // The file is gone once the update has ended.
    EXPECT_TRUE(waitFor([&] { return fs::is_empty(foundation::constants::DataDirectory() + "/fw_upload"); },
                        std::chrono::seconds(30)));
}

// Four connections of four addresses hold every large-body place with a body that trickles in: a
// ninth address's upload takes the place of the slowest, the operator's upload goes through, one more of
// a holding address is answered 503 at once, and the tricklers are closed for their rate. The memory
// stays within what the places hold.
TEST_F(LimitsTest, LargeBodyPlacesHeldBySlowSendersLeaveTheUploadThrough) {
    qim::testing::CommandStub rauc(*root, "rauc");
    // With a token: without one, a large body is refused at its headers.
    const std::string head =
        "POST /api/v1/firmware/update HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/octet-stream\r\n" +
        Bearer(token) + "\r\nContent-Length: " + std::to_string(kLargestBody) + "\r\n\r\n";
    const std::string part(2100 * 1024, 'x');
    const double before = rss();
    const char* const kAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<std::unique_ptr<RawClient>> senders;
    std::mutex sendersMutex;
    for (int i = 0; i < kLargeBodyPlaces; ++i) {
        auto sender = std::make_unique<RawClient>(port, 0, kAddresses[i % 4]);
        ASSERT_TRUE(sender->send(head + part)) << i;
        senders.push_back(std::move(sender));
    }
    // Every place is taken once its body is being stored: only then is one more of a holding address
    // refused (sent before, it could reach the server ahead of a holder's headers).
    const std::string uploads = foundation::constants::DataDirectory() + "/fw_upload";
    ASSERT_TRUE(waitFor([&] {
        std::error_code error;
        std::size_t files = 0;
        for (fs::directory_iterator it(uploads, error), end; !error && it != end; it.increment(error)) {
            ++files;
        }
        return files == static_cast<std::size_t>(kLargeBodyPlaces);
    })) << log();
    std::jthread trickle([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            {
                std::lock_guard lock(sendersMutex);
                for (const auto& sender : senders) {
                    sender->send("x");
                }
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    const auto attack = Clock::now();
    // One more of a holding address: no place for it.
    RawClient more(port, 0, "127.0.0.2");
    more.send(head);
    bool ended = false;
    const std::string refused = more.receive(std::chrono::seconds(20), ended, std::string::npos, "\r\n\r\n");
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find("Access-Control-Allow-Origin: *"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Retry-After: "), std::string::npos) << refused;
    EXPECT_NE(refused.find("Cache-Control: no-store"), std::string::npos) << refused;
    // The operator logs in and uploads from its own address.
    EXPECT_EQ(http("POST", "/api/v1/login", {}, json({{"password", kPassword}}).dump()).status, 200);
    const auto start = Clock::now();
    EXPECT_EQ(postSized("POST", "/api/v1/firmware/update", 20 * kMiB, "application/octet-stream", true, 120),
              202);
    const double uploadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double busy = rss();
    // The tricklers bring a byte a second: each is closed within a window or two.
    std::size_t closed = 0;
    for (const auto& sender : senders) {
        bool senderEnded = false;
        const auto deadline = Clock::now() + std::chrono::seconds(90);
        while (!senderEnded && Clock::now() < deadline) {
            sender->receive(std::chrono::seconds(1), senderEnded);
        }
        closed += senderEnded ? 1 : 0;
    }
    const double attackSeconds = std::chrono::duration<double>(Clock::now() - attack).count();
    trickle.request_stop();
    trickle.join();
    EXPECT_EQ(closed, senders.size());
    EXPECT_TRUE(waitFor([&] { return log().find("bytes/s, less than 8192") != std::string::npos; }));
    std::printf(
        "== %d large bodies trickling from 4 addresses: one more answered %.12s, the operator's 20 MiB "
        "upload answered after %.1f s, the tricklers closed within %.1f s; RSS %.1f MiB before, %.1f MiB "
        "busy (before the mend: the upload closed after 4.9 MB with no answer, for up to an hour)\n",
        kLargeBodyPlaces, refused.c_str(), uploadSeconds, attackSeconds, before, busy);
    // What the places hold as sent, the upload, and the sanitizer's shadow in a sanitized build.
    EXPECT_LT(busy - before, kLargeBodyPlaces * 2.2 * 1.25 + 20 * 1.25 + 64);
    EXPECT_EQ(ping(), 200);
}

// Two browsers' worth of kept-alive connections are all served at once and again on the same
// connections; one address holding many sockets that send nothing makes no client wait, and it is the
// one that loses its sockets to make room.
TEST_F(LimitsTest, KeptAliveAndIdleConnectionsLeaveRoomForNewClients) {
    const auto ask = [](RawClient& client) {
        if (!client.send("HEAD /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
            return false;
        }
        bool ended = false;
        const std::string got =
            client.receive(std::chrono::seconds(20), ended, std::string::npos, "\r\n\r\n");
        return got.find("HTTP/1.1 200") != std::string::npos;
    };
    constexpr int kKept = 12;
    std::vector<std::unique_ptr<RawClient>> kept;
    for (int i = 0; i < kKept; ++i) {
        kept.push_back(std::make_unique<RawClient>(port));
        EXPECT_TRUE(ask(*kept.back())) << "kept-alive connection " << i;
    }
    for (int i = 0; i < kKept; ++i) {
        EXPECT_TRUE(ask(*kept[i])) << "again on kept-alive connection " << i;
    }
    constexpr int kIdle = 40;
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<RawClient>(port, 0, "127.0.0.3"));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto start = Clock::now();
    const int answer = ping();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(answer, 200);
    std::printf(
        "== %d kept-alive connections served twice, then %d idle sockets of one address: a new client "
        "answered %d after %.3f s (at most %d connections open; before the mend: 8, the ninth reset)\n",
        kKept, kIdle, answer, seconds, kOpenConnections);
    for (int i = 0; i < kKept; ++i) {
        EXPECT_TRUE(ask(*kept[i])) << "kept-alive connection " << i << " after the idle sockets";
    }
}

// A body that comes slowly goes through however long it takes; a body that stops coming and a
// connection that sends nothing are closed in bounded time.
TEST_F(LimitsTest, SlowBodiesGoThroughAndStoppedOnesEnd) {
    qim::testing::CommandStub rauc(*root, "rauc");
    // Longer than the minute the library gives a whole request by default.
    constexpr std::uint64_t kSlowBytes = 1800 * 1024;
    constexpr int kRate = 24 * 1024;
    const fs::path file = root->path() / "slow-body";
    std::ofstream(file, std::ios::binary) << std::string(kSlowBytes, 'x');
    int slowStatus = -1;
    double slowSeconds = 0;
    std::thread slow([&] {
        const auto start = Clock::now();
        const std::string out = Shell(
            "curl -s -o /dev/null -w '%{http_code}' --max-time 200 --limit-rate " + std::to_string(kRate) +
            " -H 'Content-Type: application/octet-stream' -H " + Quote(Bearer(token)) + " --data-binary @" +
            Quote(file.string()) + " " + Quote(url("/api/v1/firmware/update")));
        slowSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        slowStatus = std::atoi(out.c_str());
    });
    RawClient silent(port);
    RawClient stopped(port);
    // With a token: a firmware body without one is answered 401 at its headers.
    stopped.send(
        "POST /api/v1/firmware/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/octet-stream\r\n" +
        Bearer(token) + "\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
    const auto start = Clock::now();
    bool ended = false;
    stopped.receive(std::chrono::seconds(45), ended);
    const double stoppedSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(ended) << "a body that stopped is still held after " << stoppedSeconds << " s";
    bool silentEnded = false;
    silent.receive(std::chrono::seconds(100), silentEnded);
    const double silentSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(silentEnded);
    slow.join();
    EXPECT_EQ(slowStatus, 202);
    std::printf(
        "== %llu KiB at %d KiB/s: %d after %.1f s (before the mend: cut after 60 s); a body that stopped "
        "closed after %.1f s, a connection that sent nothing after %.1f s\n",
        static_cast<unsigned long long>(kSlowBytes / 1024), kRate / 1024, slowStatus, slowSeconds,
        stoppedSeconds, silentSeconds);
    EXPECT_TRUE(waitFor([&] { return log().find("bytes/s, less than 8192") != std::string::npos; }));
}

// Websockets of 48 tabs stay open at once; one more is told at once to come back later (a close frame
// with 1013 and a reason) and the open ones stay; once one closes there is room again; at the stop each
// gets "going away".
TEST_F(LimitsTest, WebsocketsOpenAtOnceAreBounded) {
    constexpr int kWebSockets = 48;
    // What came after the answer's headers, in got; false when the answer is no 101.
    const auto upgrade = [&](RawClient& client, std::string* got = nullptr) {
        client.send(
            "GET /ws/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
            Bearer(token) + "\r\n\r\n");
        bool ended = false;
        const std::string answer =
            client.receive(qim::testing::kPatience, ended, std::string::npos, "\r\n\r\n");
        if (got != nullptr && answer.find("\r\n\r\n") != std::string::npos) {
            *got = answer.substr(answer.find("\r\n\r\n") + 4);
        }
        return answer.rfind("HTTP/1.1 101", 0) == 0;
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    std::mutex clientsMutex;
    for (int i = 0; i < kWebSockets; ++i) {
        auto client = std::make_unique<RawClient>(port);
        ASSERT_TRUE(upgrade(*client)) << i;
        std::lock_guard lock(clientsMutex);
        clients.push_back(std::move(client));
    }
    // The open tabs stay heard as a browser's do (a pong, masked with a zero mask), however long a
    // loaded machine takes over what follows: the server closes a websocket silent for 75 s.
    std::jthread heard([&](const std::stop_token& stop) {
        std::mutex sleeping;
        std::condition_variable_any wake;
        std::unique_lock sleep(sleeping);
        while (!wake.wait_for(sleep, stop, std::chrono::seconds(5), [&] { return stop.stop_requested(); })) {
            std::lock_guard lock(clientsMutex);
            for (const auto& client : clients) {
                if (client) {
                    client->send(std::string("\x8a\x80\0\0\0\0", 6));
                }
            }
        }
    });
    // Tabs coming back together, each answering the close frame with its code as browsers do: each is
    // told when to come back, the advice spread over 20 s; the refusals are told in a line every 10 s
    // at most, and none of them is an error.
    constexpr int kLate = 40;
    const auto refusing = Clock::now();
    std::set<int> advice;
    for (int i = 0; i < kLate; ++i) {
        RawClient late(port);
        std::string lateGot;
        ASSERT_TRUE(upgrade(late, &lateGot)) << i;
        const std::string close = CloseFrame(late, qim::testing::kPatience, lateGot);
        const std::string prefix = "1013 Too many websockets open, try again in ";
        ASSERT_EQ(close.rfind(prefix, 0), 0u) << close;
        const int seconds = std::atoi(close.c_str() + prefix.size());
        EXPECT_EQ(close, prefix + std::to_string(seconds) + " s");
        EXPECT_GE(seconds, 10);
        EXPECT_LE(seconds, 30);
        advice.insert(seconds);
        // The echo, masked (with a zero mask) as a client's frames are.
        late.send(std::string("\x88\x82\0\0\0\0\x03\xf5", 8));
    }
    EXPECT_GE(advice.size(), 10u);
    for (int i = 0; i < kWebSockets; ++i) {
        bool ended = false;
        clients[i]->receive(std::chrono::milliseconds(20), ended);
        EXPECT_FALSE(ended) << i;
    }
    EXPECT_TRUE(waitFor(
        [&] { return log().find("refused: the most websockets are open already") != std::string::npos; }));
    EXPECT_EQ(ping(), 200);
    const auto refusedFor = Clock::now() - refusing;
    const std::string output = log();
    int lines = 0;
    for (auto at = output.find("refused: the most websockets"); at != std::string::npos;
         at = output.find("refused: the most websockets", at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 1 + static_cast<int>(refusedFor / std::chrono::seconds(10)));
    EXPECT_EQ(output.find("invalid paload"), std::string::npos);
    EXPECT_EQ(output.find("[ERROR] [ws]"), std::string::npos)
        << output.substr(output.find("[ERROR] [ws]"), 300);
    EXPECT_EQ(ping(), 200);
    // A tab closes: the next one opens.
    {
        std::lock_guard lock(clientsMutex);
        clients.front().reset();
    }
    EXPECT_TRUE(waitFor([&] {
        RawClient again(port);
        std::string got;
        return upgrade(again, &got) && CloseFrame(again, std::chrono::seconds(1), got).empty();
    }));
    heard.request_stop();
    heard.join();
    std::thread stopping([&] { stopServer(); });
    EXPECT_EQ(CloseFrame(*clients.back(), std::chrono::seconds(20)), "1001 Server stopping");
    stopping.join();
}

// Requests that send their headers or their body a byte every two seconds, from one address or from
// four, more of them than the server takes connections: the operator's pings and logins from its own
// address are all answered during the attack, and every slow request is closed, headers within their
// time, bodies for their rate.
struct SlowCase {
    const char* name;
    bool body;  // headers whole, then the body byte by byte; otherwise the headers byte by byte
    int addresses;
};

class SlowClientsTest : public LimitsTest, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowClientsTest, LockNobodyOut) {
    const SlowCase& c = GetParam();
    constexpr int kSlow = 100;  // more than the connections the server takes at once
    const std::string start = c.body ? "POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Content-Type: application/json\r\nContent-Length: 4000\r\n\r\n"
                                     : "POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<std::unique_ptr<RawClient>> slow;
    std::mutex slowMutex;
    for (int i = 0; i < kSlow; ++i) {
        auto client = std::make_unique<RawClient>(port, 0, addresses[i % c.addresses].c_str());
        client->send(start);
        std::lock_guard lock(slowMutex);
        slow.push_back(std::move(client));
    }
    std::jthread dribble([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            {
                std::lock_guard lock(slowMutex);
                for (const auto& client : slow) {
                    client->send(c.body ? "x" : "X");
                }
            }
            for (int i = 0; i < 20 && !stop.stop_requested(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    });
    const std::string right = json({{"password", kPassword}}).dump();
    int pings = 0;
    int logins = 0;
    int tries = 0;
    double slowest = 0;
    const auto attack = Clock::now();
    // The operator tries while the slow requests are all still open (the first are closed after 10 s).
    while (Clock::now() - attack < std::chrono::seconds(8) || tries < 3) {
        ++tries;
        auto begin = Clock::now();
        pings += ping(std::chrono::seconds(20)) == 200 ? 1 : 0;
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - begin).count());
        begin = Clock::now();
        logins += http("POST", "/api/v1/login", {}, right).status == 200 ? 1 : 0;
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - begin).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(pings, tries);
    EXPECT_EQ(logins, tries);
    std::size_t closed = 0;
    for (const auto& client : slow) {
        bool ended = false;
        const auto deadline = attack + std::chrono::seconds(80);
        while (!ended && Clock::now() < deadline) {
            client->receive(std::chrono::seconds(1), ended);
        }
        closed += ended ? 1 : 0;
    }
    const double attackSeconds = std::chrono::duration<double>(Clock::now() - attack).count();
    dribble.request_stop();
    dribble.join();
    EXPECT_EQ(closed, slow.size());
    const std::string warning =
        c.body ? "bytes/s, less than 8192" : "request headers were not whole within 10 s";
    EXPECT_TRUE(waitFor([&] { return log().find(warning) != std::string::npos; }));
    std::printf(
        "== %d slow %s from %d address(es): %d of %d pings and %d of %d logins answered, the slowest after "
        "%.2f s; all closed within %.1f s (before the mend: 0 of 38 answered, for up to an hour)\n",
        kSlow, c.body ? "bodies" : "headers", c.addresses, pings, tries, logins, tries, slowest,
        attackSeconds);
    EXPECT_EQ(ping(), 200);
}

INSTANTIATE_TEST_SUITE_P(Attacks, SlowClientsTest,
                         ::testing::Values(SlowCase{"HeadersFromOneAddress", false, 1},
                                           SlowCase{"HeadersFromFourAddresses", false, 4},
                                           SlowCase{"BodiesFromOneAddress", true, 1},
                                           SlowCase{"BodiesFromFourAddresses", true, 4}),
                         [](const auto& test) { return std::string(test.param.name); });

// Requests that declare the largest body and send nothing more: the library would reserve it at once,
// so only the large-body places of their address are granted (the rest answered 503); a declared length
// past the route's cap is answered 413 with the cross-origin headers before the body, as is a JSON route's.
TEST_F(LimitsTest, DeclaredLengthsAreCheckedWhenTheHeadersArrive) {
    const auto declare = [&](const std::string& path, std::uint64_t bytes, const char* from) {
        auto client = std::make_unique<RawClient>(port, 0, from);
        client->send("POST " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n" +
                     Bearer(token) + "\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n");
        return client;
    };
    const double before = MemoryMiB(server->pid(), "VmSize");
    constexpr int kDeclaring = 16;
    std::vector<std::unique_ptr<RawClient>> held;
    int refused = 0;
    for (int i = 0; i < kDeclaring; ++i) {
        auto client = declare("/api/v1/firmware/update", kLargestBody, "127.0.0.2");
        bool ended = false;
        const std::string answer =
            client->receive(std::chrono::seconds(2), ended, std::string::npos, "\r\n\r\n");
        if (answer.rfind("HTTP/1.1 503", 0) == 0) {
            ++refused;
            EXPECT_NE(answer.find("Access-Control-Allow-Origin: *"), std::string::npos);
        }
        held.push_back(std::move(client));
    }
    const double busy = MemoryMiB(server->pid(), "VmSize");
    EXPECT_EQ(refused, kDeclaring - 2);
    // Two reservations of the largest body, and room for the sanitizer's own growth.
    EXPECT_LT(busy - before, 2 * 257.0 + 200);

    // Past the firmware route's cap, with a megabyte of the body already on its way; past a JSON route's.
    auto tooLarge = declare("/api/v1/firmware/update", 300 * kMiB, "127.0.0.1");
    tooLarge->send(std::string(kMiB, 'x'));
    bool ended = false;
    const std::string answer =
        tooLarge->receive(std::chrono::seconds(20), ended, std::string::npos, "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_NE(answer.find("Access-Control-Allow-Origin: *"), std::string::npos) << answer;
    auto jsonRoute = declare("/api/v1/modbus/settings", 2 * kMiB, "127.0.0.1");
    EXPECT_EQ(jsonRoute->receive(std::chrono::seconds(20), ended, std::string::npos, "\r\n\r\n")
                  .rfind("HTTP/1.1 413", 0),
              0u);
    std::printf(
        "== %d requests declaring 256 MiB from one address: %d answered 503, VmSize %.0f -> %.0f MiB (before "
        "the mend: 1,869 -> 5,965 MiB); 300 MiB declared answered %.12s\n",
        kDeclaring, refused, before, busy, answer.c_str());
    EXPECT_EQ(ping(), 200);
}

// Requests outside the strict grammar, which the library (lenient where the gate is strict) could frame
// otherwise: each answered 400 with the cross-origin headers and closed, before the library reserves
// anything. Then the attack of a space before the colon: 96 connections without a token, from 48
// addresses, declaring 256 MiB each.
TEST_F(LimitsTest, RequestsTheLibraryCouldReadOtherwiseAreAnswered400) {
    const std::string post = "POST /api/v1/firmware/update HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::pair<const char*, std::string> kCases[] = {
        {"space before a colon", post + "Content-Length : 268435456\r\n\r\n"},
        {"chunked with a space before a colon", post + "Transfer-Encoding : chunked\r\n\r\n"},
        {"folded field", post + "X: a\r\n b\r\nContent-Length: 1\r\n\r\nx"},
        {"length not all digits", post + "Content-Length: 0x10\r\n\r\n"},
        {"two lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy"},
        {"length beside chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"a coding after chunked", post + "Transfer-Encoding: chunked, identity\r\n\r\n"},
        {"request line with two spaces", "GET  /api/v1/ping HTTP/1.1\r\n\r\n"},
        {"field name not a token", "GET /api/v1/ping HTTP/1.1\r\nX[1]: y\r\n\r\n"},
    };
    for (const auto& [name, bytes] : kCases) {
        SCOPED_TRACE(name);
        RawClient client(port);
        ASSERT_TRUE(client.send(bytes));
        bool ended = false;
        std::string got;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!ended && Clock::now() < deadline) {
            got += client.receive(std::chrono::seconds(1), ended);
        }
        EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
        EXPECT_NE(got.find("Access-Control-Allow-Origin: *"), std::string::npos) << got;
        EXPECT_TRUE(ended);
    }
    const double before = MemoryMiB(server->pid(), "VmSize");
    constexpr int kAttackers = 96;
    std::vector<std::unique_ptr<RawClient>> attackers;
    for (int i = 0; i < kAttackers; ++i) {
        const std::string from = "127.0.3." + std::to_string(10 + i / 2);
        attackers.push_back(std::make_unique<RawClient>(port, 0, from.c_str()));
        attackers.back()->send(post + "Content-Length : 268435456\r\n\r\n");
    }
    int refused = 0;
    for (const auto& attacker : attackers) {
        bool ended = false;
        const std::string got =
            attacker->receive(std::chrono::seconds(60), ended, std::string::npos, "\r\n\r\n");
        refused += got.rfind("HTTP/1.1 400", 0) == 0 ? 1 : 0;
    }
    const double busy = MemoryMiB(server->pid(), "VmSize");
    // The answered connections make room a second after their answer.
    const auto answered = Clock::now();
    EXPECT_TRUE(waitFor([&] { return ping(std::chrono::seconds(20)) == 200; }, std::chrono::seconds(60)));
    const double wait = std::chrono::duration<double>(Clock::now() - answered).count();
    EXPECT_EQ(refused, kAttackers);
    std::printf(
        "== %d connections declaring \"Content-Length : 268435456\": %d answered 400, VmSize %.0f -> %.0f "
        "MiB, a new client answered after %.2f s (before the mend: 1.7 -> 26.4 GiB, every new client "
        "refused for 25 s)\n",
        kAttackers, refused, before, busy, wait);
    EXPECT_LT(busy - before, 256.0);
}

// Header shapes without a token, each followed by 64 MiB: a length behind blanks or tabs past the line
// the front door keeps (read otherwise as its first digit), a length of 9,000 digits, a length after a long
// field or a long Authorization. Each is answered at its headers, before any byte of its body is sent, and
// the server holds nothing of what follows.
TEST_F(LimitsTest, TokenlessHeaderShapesAreAnsweredAtTheirHeaders) {
    constexpr std::uint64_t kBehind = 64 * kMiB;
    const std::string length = std::to_string(kBehind);
    const std::string login =
        "POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    const std::string upload =
        "POST /api/v1/firmware/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/octet-stream\r\n";
    struct Shape {
        const char* name;
        std::string head;
        int status;
    };
    const Shape kShapes[] = {
        {"blanks before the length", login + "Content-Length:" + std::string(8191, ' ') + length + "\r\n\r\n",
         431},
        {"tabs before the length", login + "Content-Length:" + std::string(8191, '\t') + length + "\r\n\r\n",
         431},
        {"blanks before an upload's length",
         upload + "Content-Length:" + std::string(8191, ' ') + length + "\r\n\r\n", 431},
        {"9,000 digits",
         login + "Content-Length: " + std::string(9000 - length.size(), '0') + length + "\r\n\r\n", 431},
        {"a long field before the length",
         login + "X-Pad: " + std::string(8000, 'p') + "\r\nContent-Length: " + length + "\r\n\r\n", 413},
        {"after a long Authorization",
         login + "Authorization: Bearer " + std::string(8000, 'a') + "\r\nContent-Length: " + length +
             "\r\n\r\n",
         413},
        {"after an Authorization longer than kept",
         upload + "Authorization: Bearer " + std::string(9000, 'a') + "\r\nContent-Length: " + length +
             "\r\n\r\n",
         431},
    };
    const std::string piece(kMiB, '{');
    const double before = rss();
    double most = before;
    for (const auto& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        RawClient client(port);
        ASSERT_TRUE(client.send(shape.head));
        bool ended = false;
        const std::string answer =
            client.receive(qim::testing::kPatience, ended, std::string::npos, "\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(shape.status), 0), 0u) << answer.substr(0, 200);
        // The body behind, as far as the server takes it before it closes.
        for (std::uint64_t sent = 0; sent < kBehind && client.send(piece); sent += piece.size()) {
        }
        most = std::max(most, rss());
    }
    std::printf(
        "== %zu tokenless header shapes, 64 MiB behind each: RSS %.1f MiB before, at most %.1f MiB (before "
        "the "
        "mend: a length behind 8,191 blanks took the whole body, +232 MiB for 256 MiB)\n",
        std::size(kShapes), before, most);
    if (kMemoryBounded) {
        EXPECT_LT(most - before, 8.0);
    }
    EXPECT_EQ(ping(), 200);
}

// A whole HEAD and the headers of a 256 MiB upload in one write, on 40 connections of 2 addresses: each
// HEAD is answered first; 4 uploads hold the places until their bodies come (2 per address, so none takes
// another's place), the other 36 get the gate's 503 after their HEAD's answer, whole.
TEST_F(LimitsTest, APipelinedLargeRequestHoldsItsPlaceUntilItsBodyIsRead) {
    constexpr int kClients = 40;
    const std::string bytes =
        "HEAD /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        "POST /api/v1/firmware/update HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
        Bearer(token) + "\r\nContent-Length: " + std::to_string(kLargestBody) + "\r\n\r\n";
    const double before = MemoryMiB(server->pid(), "VmSize");
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        const std::string from = "127.0.4." + std::to_string(10 + i % 2);
        clients.push_back(std::make_unique<RawClient>(port, 0, from.c_str()));
        ASSERT_TRUE(clients.back()->send(bytes)) << i;
    }
    std::vector<std::string> got(kClients);
    int refused = 0;
    int heard = 0;
    // Until every HEAD is answered and every refusal heard: the place holders' HEAD answers may come
    // after the last 503.
    const auto deadline = Clock::now() + qim::testing::kPatience;
    while ((refused < kClients - kLargeBodyPlaces || heard < kClients) && Clock::now() < deadline) {
        refused = 0;
        heard = 0;
        for (int i = 0; i < kClients; ++i) {
            bool ended = false;
            got[static_cast<std::size_t>(i)] +=
                clients[static_cast<std::size_t>(i)]->receive(std::chrono::milliseconds(20), ended);
            refused += got[static_cast<std::size_t>(i)].find("HTTP/1.1 503") != std::string::npos ? 1 : 0;
            heard += got[static_cast<std::size_t>(i)].find("\r\n\r\n") != std::string::npos ? 1 : 0;
        }
    }
    const double busy = MemoryMiB(server->pid(), "VmSize");
    int headFirst = 0;
    int whole = 0;
    for (const auto& text : got) {
        const auto head = text.find("HTTP/1.1 200");
        const auto gate = text.find("HTTP/1.1 503");
        headFirst += head == 0 ? 1 : 0;
        whole += gate != std::string::npos && gate > head && text.find("\r\n\r\n", gate) != std::string::npos
                     ? 1
                     : 0;
    }
    EXPECT_EQ(headFirst, kClients);
    EXPECT_EQ(refused, kClients - kLargeBodyPlaces);
    EXPECT_EQ(whole, kClients - kLargeBodyPlaces);
    std::printf(
        "== %d connections of a HEAD and 256 MiB headers in one write: %d HEADs answered first, %d answered "
        "503 after it, VmSize %.0f -> %.0f MiB (before the mend: +10,240 MiB with 8 places)\n",
        kClients, headFirst, refused, before, busy);
    EXPECT_LT(busy - before, kLargeBodyPlaces * 257.0 + 256);
}

// The two attacks of clients without a token, keeping every rule: 96 connections of 48 addresses kept
// alive after a request and coming back whenever closed, and large uploads trickling at 9 KiB/s, each
// coming back from a fresh address. Beside them the operator's browser of 6 kept-alive connections asks
// in rounds, and uploads 20 MiB of firmware: no request of the operator fails, the upload is answered 202,
// and the tokenless uploads are answered 401 at their headers.
TEST_F(LimitsTest, ClientsWithoutATokenLeaveTheOperatorsBrowserAndUpload) {
    qim::testing::CommandStub rauc(*root, "rauc");
    const std::string ask = "HEAD /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The operator's browser is open, and has asked once on each of its connections, when the attacks begin.
    std::vector<std::unique_ptr<RawClient>> browser;
    const std::string withToken =
        "HEAD /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Bearer(token) + "\r\n\r\n";
    for (int i = 0; i < 6; ++i) {
        browser.push_back(std::make_unique<RawClient>(port));
        bool ended = false;
        ASSERT_TRUE(browser.back()->send(withToken));
        ASSERT_EQ(browser.back()
                      ->receive(std::chrono::seconds(20), ended, std::string::npos, "\r\n\r\n")
                      .rfind("HTTP/1.1 200", 0),
                  0u);
    }
    std::atomic<int> reconnects{0};
    std::atomic<int> unauthorised{0};
    std::atomic<int> uploadsTried{0};
    std::jthread keepAlive([&](const std::stop_token& stop) {
        std::vector<std::unique_ptr<RawClient>> held(kOpenConnections);
        while (!stop.stop_requested()) {
            for (std::size_t i = 0; i < held.size() && !stop.stop_requested(); ++i) {
                bool ended = !held[i];
                if (held[i]) {
                    held[i]->receive(std::chrono::milliseconds(10), ended);
                }
                if (ended) {
                    const std::string from = "127.0.1." + std::to_string(10 + i / 2);
                    reconnects += held[i] ? 1 : 0;
                    held[i] = std::make_unique<RawClient>(port, 0, from.c_str());
                    held[i]->send(ask);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::jthread largePlaces([&](const std::stop_token& stop) {
        const std::string head =
            "POST /api/v1/firmware/update HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(kLargestBody) + "\r\n\r\n";
        std::vector<std::unique_ptr<RawClient>> uploads(kLargeBodyPlaces);
        std::vector<std::string> answers(kLargeBodyPlaces);
        int fresh = 0;
        const std::string part(900, 'x');
        while (!stop.stop_requested()) {
            for (std::size_t i = 0; i < uploads.size(); ++i) {
                bool ended = !uploads[i];
                if (uploads[i]) {
                    answers[i] += uploads[i]->receive(std::chrono::milliseconds(10), ended);
                    if (!ended) {
                        uploads[i]->send(part);
                    }
                }
                if (ended) {
                    if (answers[i].rfind("HTTP/1.1 401", 0) == 0 &&
                        answers[i].find("Access-Control-Allow-Origin: *") != std::string::npos) {
                        ++unauthorised;
                    }
                    answers[i].clear();
                    const std::string from = "127.0.2." + std::to_string(10 + fresh++ % 200);
                    uploads[i] = std::make_unique<RawClient>(port, 0, from.c_str());
                    uploads[i]->send(head);
                    ++uploadsTried;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 9 KiB/s each
        }
    });
    int answered = 0;
    int failed = 0;
    std::atomic<int> upload{0};
    std::atomic<bool> uploaded{false};
    std::thread uploader;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(15) || !uploaded) {
        for (auto& connection : browser) {
            bool ended = false;
            const bool sent = connection->send(withToken);
            const std::string got =
                sent ? connection->receive(std::chrono::seconds(20), ended, std::string::npos, "\r\n\r\n")
                     : std::string();
            if (got.rfind("HTTP/1.1 200", 0) == 0) {
                ++answered;
            } else {
                ++failed;
                connection = std::make_unique<RawClient>(port);  // as a browser would
            }
        }
        if (!uploader.joinable() && Clock::now() - start > std::chrono::seconds(3)) {
            uploader = std::thread([&] {
                upload = postSized("POST", "/api/v1/firmware/update", 20 * kMiB, "application/octet-stream",
                                   true, 120);
                uploaded = true;
            });
        }
        if (Clock::now() - start > std::chrono::seconds(180)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    keepAlive.request_stop();
    largePlaces.request_stop();
    keepAlive.join();
    largePlaces.join();
    if (uploader.joinable()) {
        uploader.join();
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(upload.load(), 202);
    EXPECT_GT(unauthorised.load(), 0);
    std::printf(
        "== 96 kept-alive connections of 48 addresses (%d reconnects) and tokenless uploads from fresh "
        "addresses (%d tried, %d answered 401 at their headers): the operator's browser %d answered, %d "
        "failed; "
        "its 20 MiB upload answered %d (before the mend: 154 answered, 122 failed, the upload cut at 15.6 "
        "MiB)\n",
        reconnects.load(), uploadsTried.load(), unauthorised.load(), answered, failed, upload.load());
}

// Tokenless connections that stall behind the operator's own address (a NAT): the operator logs in from
// 127.0.0.5 and its browser asks once, then 63 connections without a token send the headers of a request
// and never its body nor read anything, from that address or another; then the browser's 6 kept-alive
// connections ask in rounds with the token and it uploads 20 MiB of firmware. The address's trust does not
// shelter its tokenless connections from the operator's: no request of the browser fails and the upload is
// answered 202.
struct StalledCase {
    const char* name;
    const char* stalledFrom;
};

class StalledBesideTheOperatorTest : public LimitsTest, public ::testing::WithParamInterface<StalledCase> {};

TEST_P(StalledBesideTheOperatorTest, LeaveTheOperatorsBrowserAndUpload) {
    const StalledCase& c = GetParam();
    constexpr const char* kOperator = "127.0.0.5";
    constexpr int kStalled = 63;
    qim::testing::CommandStub rauc(*root, "rauc");
    const std::string loggedIn =
        Shell("curl -s --max-time 20 --interface " + std::string(kOperator) +
              " -H 'Content-Type: application/json' --data-binary " +
              Quote(json({{"password", kPassword}}).dump()) + " " + Quote(url("/api/v1/login")));
    const auto answer = json::parse(loggedIn, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("token")) << loggedIn;
    token = answer["token"].get<std::string>();
    // A GET of the browser with the token, its answer read whole; false when none came whole.
    const auto ask = [&](RawClient& client) {
        if (!client.send("GET /api/v1/global-info HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Bearer(token) +
                         "\r\n\r\n")) {
            return false;
        }
        bool ended = false;
        std::string got = client.receive(std::chrono::seconds(20), ended, std::string::npos, "\r\n\r\n");
        const auto headEnd = got.find("\r\n\r\n");
        const auto length = got.find("Content-Length: ");
        if (got.rfind("HTTP/1.1 200", 0) != 0 || headEnd == std::string::npos || length > headEnd) {
            return false;
        }
        const std::size_t whole = headEnd + 4 + std::strtoull(got.c_str() + length + 16, nullptr, 10);
        if (got.size() < whole) {
            got += client.receive(std::chrono::seconds(20), ended, whole - got.size());
        }
        return got.size() == whole;
    };
    std::vector<std::unique_ptr<RawClient>> browser;
    browser.push_back(std::make_unique<RawClient>(port, 0, kOperator));
    ASSERT_TRUE(ask(*browser.back()));
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<RawClient>(port, 0, c.stalledFrom));
        stalled.back()->send(
            "POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 64\r\n\r\n");
    }
    for (int i = 1; i < 6; ++i) {
        browser.push_back(std::make_unique<RawClient>(port, 0, kOperator));
        ASSERT_TRUE(ask(*browser.back())) << "connection " << i;
    }
    int answered = 0;
    int failed = 0;
    std::atomic<int> upload{0};
    std::atomic<bool> uploaded{false};
    std::thread uploader([&] {
        upload = postSized("POST", "/api/v1/firmware/update", 20 * kMiB, "application/octet-stream", true,
                           120, kOperator);
        uploaded = true;
    });
    const auto start = Clock::now();
    while ((Clock::now() - start < std::chrono::seconds(15) || !uploaded) &&
           Clock::now() - start < std::chrono::seconds(90)) {
        for (auto& connection : browser) {
            if (ask(*connection)) {
                ++answered;
            } else {
                ++failed;
                connection = std::make_unique<RawClient>(port, 0, kOperator);  // as a browser would
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    uploader.join();
    int held = 0;
    for (const auto& connection : stalled) {
        bool ended = false;
        connection->receive(std::chrono::milliseconds(20), ended);
        held += ended ? 0 : 1;
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(upload.load(), 202);
    std::printf(
        "== %d stalled tokenless connections from %s beside the operator's browser on %s: the browser %d "
        "answered, %d failed; its 20 MiB upload answered %d; %d stalled still held (before the mend, "
        "from the operator's address: the browser 69 answered, 231 failed)\n",
        kStalled, c.stalledFrom, kOperator, answered, failed, upload.load(), held);
}

INSTANTIATE_TEST_SUITE_P(Connections, StalledBesideTheOperatorTest,
                         ::testing::Values(StalledCase{"FromTheOperatorsAddress", "127.0.0.5"},
                                           StalledCase{"FromAnotherAddress", "127.0.0.6"}),
                         [](const auto& test) { return std::string(test.param.name); });

// Chunked bodies of one byte per chunk from three connections of one address: the library's record of
// each chunk is counted, so the two that get the address's large-body places are answered 413 once they
// would cost more than the largest body held in memory (the profile ZIP's), the third 503 once it passes
// an ordinary request, and the memory stays within the places. A firmware bundle is never held: its
// chunked form, which has no length to store it with, is answered 411 at its headers.
TEST_F(LimitsTest, ChunkedBodiesAreCountedAsTheyCost) {
    constexpr int kSenders = 3;
    std::string chunks;
    for (int i = 0; i < 16384; ++i) {
        chunks += "1\r\nx\r\n";
    }
    const double before = rss();
    std::vector<std::string> answers(kSenders);
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&, i] {
            RawClient client(port, 0, "127.0.0.2");
            client.send(
                "POST /api/v1/sensors-profiles/import/zip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                "application/zip\r\nTransfer-Encoding: chunked\r\n" +
                Bearer(token) + "\r\n\r\n");
            // Until the server answers or ends it: each send returns once the server has read most of it.
            const auto deadline = Clock::now() + std::chrono::seconds(240);
            bool ended = false;
            while (Clock::now() < deadline && answers[i].empty() && !ended) {
                if (!client.send(chunks)) {
                    break;
                }
                answers[i] =
                    client.receive(std::chrono::milliseconds(0), ended, std::string::npos, "\r\n\r\n");
            }
            if (answers[i].empty()) {
                answers[i] = client.receive(std::chrono::seconds(10), ended, std::string::npos, "\r\n\r\n");
            }
        });
    }
    // The operator is answered while they send.
    const int pinged = ping(std::chrono::seconds(20));
    const int loggedIn = http("POST", "/api/v1/login", {}, json({{"password", kPassword}}).dump()).status;
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(pinged, 200);
    EXPECT_EQ(loggedIn, 200);
    const double peak = MemoryMiB(server->pid(), "VmHWM");
    int tooLarge = 0;
    int noPlace = 0;
    for (const auto& answer : answers) {
        tooLarge += answer.rfind("HTTP/1.1 413", 0) == 0 ? 1 : 0;
        noPlace += answer.rfind("HTTP/1.1 503", 0) == 0 ? 1 : 0;
        EXPECT_NE(answer.find("Access-Control-Allow-Origin: *"), std::string::npos) << answer.substr(0, 100);
    }
    EXPECT_EQ(tooLarge, 2);
    EXPECT_EQ(noPlace, 1);
    std::printf(
        "== %d chunked bodies of one byte per chunk: %d answered 413, %d answered 503; RSS %.1f MiB before, "
        "peak %.1f MiB (2 x 16.1 MiB counted at most; before the mend: 783 MiB from one, 6,323 MiB from 8)\n",
        kSenders, tooLarge, noPlace, before, peak);
    if (kMemoryBounded) {
        EXPECT_LT(peak - before, 2 * 16.1 * 1.25 + 16);
    }
    RawClient firmware(port);
    firmware.send(
        "POST /api/v1/firmware/update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/octet-stream\r\nTransfer-Encoding: chunked\r\n" +
        Bearer(token) + "\r\n\r\n1\r\nx\r\n");
    bool ended = false;
    const std::string lengthRequired =
        firmware.receive(std::chrono::seconds(20), ended, std::string::npos, "\r\n\r\n");
    EXPECT_EQ(lengthRequired.rfind("HTTP/1.1 411", 0), 0u) << lengthRequired;
    EXPECT_NE(lengthRequired.find("Access-Control-Allow-Origin: *"), std::string::npos);
    EXPECT_EQ(ping(), 200);
}

// A websocket frame header announcing 256 MiB, with no payload: the connection gets a close frame with
// "message too big" before the library sizes a buffer for it.
TEST_F(LimitsTest, AWebsocketFrameAnnouncingMuchIsClosedBeforeItIsRead) {
    RawClient client(port);
    client.send(
        "GET /ws/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        Bearer(token) + "\r\n\r\n");
    bool ended = false;
    const std::string upgrade =
        client.receive(std::chrono::seconds(10), ended, std::string::npos, "\r\n\r\n");
    ASSERT_EQ(upgrade.rfind("HTTP/1.1 101", 0), 0u) << upgrade;
    const double before = rss();
    client.send(std::string("\x82\xff\x00\x00\x00\x00\x10\x00\x00\x00mask", 14));
    EXPECT_EQ(CloseFrame(client, std::chrono::seconds(20), upgrade.substr(upgrade.find("\r\n\r\n") + 4)),
              "1009 Frame too large");
    const double after = rss();
    std::printf("== a frame header of 256 MiB: RSS %.1f -> %.1f MiB (before the mend: 256 MiB more)\n",
                before, after);
    EXPECT_LT(after - before, 64.0);
    EXPECT_EQ(ping(), 200);
}

// A websocket upgrade with the token on the client, the fields given in place of the usual ones: the
// answer's status (0: none), and in rest what came behind the answer's headers.
int Upgrade(RawClient& client, const std::string& token, const std::string& fields,
            std::string* rest = nullptr) {
    client.send("GET /ws/v1 HTTP/1.1\r\n" + fields + Bearer(token) + "\r\n\r\n");
    bool ended = false;
    const std::string answer = client.receive(qim::testing::kPatience, ended, std::string::npos, "\r\n\r\n");
    const auto end = answer.find("\r\n\r\n");
    if (rest != nullptr && end != std::string::npos) {
        *rest = answer.substr(end + 4);
    }
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

const std::string kUpgradeFields =
    "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";

// Upgrades that fail, 60 of each kind (refused by the handshake's checks, or ended by the client before or
// right after its 101): none keeps a place, so 48 websockets open after them and the 49th is told to
// come back later.
TEST_F(LimitsTest, FailedUpgradesGiveTheirPlacesBack) {
    constexpr int kEach = 60;
    constexpr int kWebSockets = 48;
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string common = "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    struct Case {
        const char* name;
        std::string fields;
        int status;  // 0: the client ends the connection without waiting for its answer
        bool reset;  // ...with a reset; otherwise with its end after the request
    };
    const Case kCases[] = {
        {"reset before the 101", kUpgradeFields, 0, true},
        {"ended after the request", kUpgradeFields, 0, false},
        {"version 8", common + key + "Sec-WebSocket-Version: 8\r\n", 426, false},
        {"no version", common + key, 400, false},
        {"a key over 24 characters",
         common + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==AAAA\r\n" + "Sec-WebSocket-Version: 13\r\n",
         400, false},
        {"no Host", "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key + "Sec-WebSocket-Version: 13\r\n",
         400, false},
        {"Connection: notupgrade",
         "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: notupgrade\r\n" + key +
             "Sec-WebSocket-Version: 13\r\n",
         400, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < kEach; ++i) {
            RawClient client(port);
            if (c.status == 0) {
                client.send("GET /ws/v1 HTTP/1.1\r\n" + c.fields + Bearer(token) + "\r\n\r\n");
                if (c.reset) {
                    client.resetOnClose();
                } else {
                    client.finish();
                }
                continue;
            }
            ASSERT_EQ(Upgrade(client, token, c.fields), c.status) << i;
        }
    }
    // The connections ended by their clients are over once the server has answered anew.
    EXPECT_EQ(ping(), 200);
    std::vector<std::unique_ptr<RawClient>> open;
    for (int i = 0; i < kWebSockets; ++i) {
        open.push_back(std::make_unique<RawClient>(port));
        std::string rest;
        ASSERT_EQ(Upgrade(*open.back(), token, kUpgradeFields, &rest), 101) << i;
        EXPECT_EQ(rest.find('\x88'), std::string::npos) << i;
    }
    RawClient late(port);
    std::string rest;
    ASSERT_EQ(Upgrade(late, token, kUpgradeFields, &rest), 101);
    EXPECT_EQ(CloseFrame(late, qim::testing::kPatience, rest).rfind("1013 ", 0), 0u);
    // None of the open ones was told to come back later.
    for (int i = 0; i < kWebSockets; ++i) {
        bool ended = false;
        EXPECT_EQ(open[i]->receive(std::chrono::milliseconds(20), ended).find('\x88'), std::string::npos)
            << i;
        EXPECT_FALSE(ended) << i;
    }
}

// What a websocket client sends that the server does not take: a message longer than a frame may be, in
// frames of its own size; a close frame whose status code RFC 6455 does not allow. The message is closed
// 1009, the undefined codes 1002; a code that is allowed is echoed.
TEST_F(LimitsTest, AWebsocketMessagePastTheFrameCapAndUndefinedCloseCodesAreRefused) {
    // A client's frame, masked with a zero mask: opcode with FIN (or not), a payload of up to 65535 bytes.
    const auto frame = [](unsigned char first, const std::string& payload) {
        std::string bytes(1, static_cast<char>(first));
        if (payload.size() < 126) {
            bytes += static_cast<char>(0x80 | payload.size());
        } else {
            bytes += static_cast<char>(0x80 | 126);
            bytes += static_cast<char>(payload.size() >> 8);
            bytes += static_cast<char>(payload.size() & 0xFF);
        }
        return bytes + std::string(4, '\0') + payload;
    };
    {
        RawClient client(port);
        std::string rest;
        ASSERT_EQ(Upgrade(client, token, kUpgradeFields, &rest), 101);
        const std::string part(4000, 'x');
        client.send(frame(0x01, part) + frame(0x00, part));  // text, then a continuation: no FIN
        EXPECT_EQ(CloseFrame(client, qim::testing::kPatience, rest).rfind("1009", 0), 0u);
    }
    struct Code {
        std::uint16_t sent;
        std::string answer;
    };
    const Code kCodes[] = {{5000, "1002 Undefined close code"},
                           {65535, "1002 Undefined close code"},
                           {999, "1002 "},
                           {1005, "1002 "},
                           {2999, "1002 "},
                           {1000, "1000 "},
                           {3000, "3000 "},
                           {4999, "4999 "}};
    for (const auto& code : kCodes) {
        SCOPED_TRACE(code.sent);
        RawClient client(port);
        std::string rest;
        ASSERT_EQ(Upgrade(client, token, kUpgradeFields, &rest), 101);
        client.send(
            frame(0x88, std::string{static_cast<char>(code.sent >> 8), static_cast<char>(code.sent & 0xFF)}));
        EXPECT_EQ(CloseFrame(client, qim::testing::kPatience, rest), code.answer);
    }
    EXPECT_EQ(ping(), 200);
}

// Eight browsers' six kept-alive connections each, from one address, all asked at once in rounds, with
// pauses between: every request is answered on its own connection.
TEST_F(LimitsTest, EightBrowsersOfKeptAliveConnectionsAreAllServed) {
    constexpr int kKept = 48;
    std::vector<std::unique_ptr<RawClient>> kept;
    for (int i = 0; i < kKept; ++i) {
        kept.push_back(std::make_unique<RawClient>(port));
    }
    int failures = 0;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        for (auto& client : kept) {
            client->send("HEAD /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
        for (int i = 0; i < kKept; ++i) {
            bool ended = false;
            const std::string got =
                kept[i]->receive(std::chrono::seconds(20), ended, std::string::npos, "\r\n\r\n");
            if (got.rfind("HTTP/1.1 200", 0) != 0 || ended) {
                ++failures;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(round == 2 ? 5 : 1));
    }
    std::printf(
        "== %d kept-alive connections, %d rounds: %d failures (before the mend: 4.9 to 7.5 %% of a third "
        "browser's fetches failed)\n",
        kKept, kRounds, failures);
    EXPECT_EQ(failures, 0);
}

// Third-party profiles whose codecs make the profile export a few MiB, more than the socket buffers of
// both ends hold.
class LargeAnswerTest : public LimitsTest {
protected:
    static constexpr const char* kExport = "/api/v1/sensors-profiles/export/zip";
    void SetUp() override {
        LimitsTest::SetUp();
        const std::string tenantId = standIn->tenants().front().id();
        std::mt19937 random(7);
        const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
        for (int i = 0; i < 12; ++i) {
            std::string comment(640 * 1024, ' ');
            for (char& ch : comment) {
                ch = alphabet[random() % alphabet.size()];
            }
            api::DeviceProfile profile;
            profile.set_tenant_id(tenantId);
            profile.set_name("large-" + std::to_string(i));
            profile.set_payload_codec_script("// " + comment +
                                             "\nfunction decodeUplink(input) { return { data: {} }; }\n");
            profile.set_payload_codec_runtime(api::JS);
            profile.set_mac_version(common::LORAWAN_1_0_3);
            profile.set_reg_params_revision(common::RP002_1_0_3);
            profile.set_supports_otaa(true);
            (*profile.mutable_tags())["BRAND"] = "THIRD";
            standIn->addDeviceProfile(profile);
        }
    }
    std::string request(bool last) const {
        return std::string("GET ") + kExport + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Bearer(token) +
               (last ? "\r\nConnection: close" : "") + "\r\n\r\n";
    }
};

// Clients of a 2 KiB receive buffer, each from an address of its own: one that pipelines four requests
// of the export and reads nothing is closed once it has taken nothing of its answer for the idle limit,
// with what it had been sent before; one that reads a little every few seconds, its answer taking longer
// than the idle limit (256 KiB every 3 s), is kept and gets the whole answer. Both rows run at once.
TEST_F(LargeAnswerTest, AClientThatTakesNothingOfItsAnswerIsClosedAndASlowReaderIsKept) {
    RawClient whole(port);
    ASSERT_TRUE(whole.send(request(true)));
    bool ended = false;
    const std::string reference = whole.receive(std::chrono::seconds(60), ended);
    ASSERT_TRUE(ended);
    ASSERT_EQ(reference.rfind("HTTP/1.1 200", 0), 0u) << reference.substr(0, 300);
    const std::string body = reference.substr(reference.find("\r\n\r\n") + 4);
    ASSERT_GT(body.size(), 5 * kMiB);

    struct Row {
        const char* from;
        int requests;
        std::size_t burst;  // bytes read every 3 s; 0: never reads
    };
    const std::vector<Row> rows = {{"127.0.0.2", 4, 0}, {"127.0.0.3", 1, 256 * 1024}};
    // Whether the log tells that the server closed the connection from that address for its idleness.
    const auto closedIdle = [&](const std::string& from) {
        const std::string out = log();
        const std::string line = "HTTP connection " + from + ":";
        for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
            const auto eol = out.find('\n', at);
            if (out.substr(at, eol - at).find("closed: it took nothing of its answer for 60 s") !=
                std::string::npos) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> got(rows.size());
    std::vector<char> ends(rows.size(), 0);
    double slowSeconds = 0;
    std::vector<std::jthread> clients;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        clients.emplace_back([&, r] {
            const Row& row = rows[r];
            RawClient client(port, 2048, row.from);
            std::string requests;
            for (int i = 0; i < row.requests; ++i) {
                requests += request(i + 1 == row.requests);
            }
            if (!client.connected() || !client.send(requests)) {
                return;
            }
            const auto started = Clock::now();
            const auto deadline = started + std::chrono::seconds(140);
            bool end = false;
            if (row.burst == 0) {
                // Nothing read until the server tells it closed the connection, then what it had sent.
                while (!closedIdle(row.from) && Clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                }
            }
            while (!end && Clock::now() < deadline) {
                got[r] += client.receive(std::chrono::seconds(30), end,
                                         row.burst == 0 ? std::string::npos : row.burst);
                if (!end && row.burst > 0) {
                    std::this_thread::sleep_for(std::chrono::seconds(3));
                }
            }
            ends[r] = end ? 1 : 0;
            if (row.burst > 0) {
                slowSeconds =
                    std::chrono::duration<double>(Clock::now() - (deadline - std::chrono::seconds(140)))
                        .count();
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    const std::string out = log();
    // The stalled client: the server's close, behind less than its four answers.
    EXPECT_TRUE(ends[0]);
    EXPECT_TRUE(closedIdle("127.0.0.2")) << out.substr(0, 4000);
    EXPECT_LT(got[0].size(), 4 * body.size());
    EXPECT_EQ(got[0].rfind("HTTP/1.1 200", 0), 0u);
    // The slow reader: its whole answer, then the end it asked for.
    EXPECT_TRUE(ends[1]);
    EXPECT_EQ(out.find("HTTP connection 127.0.0.3:"), std::string::npos) << out.substr(0, 4000);
    ASSERT_EQ(got[1].rfind("HTTP/1.1 200", 0), 0u) << got[1].substr(0, 300);
    // The archive's entries carry the time of the export: the same length, not the same bytes.
    const std::string slowBody = got[1].substr(got[1].find("\r\n\r\n") + 4);
    EXPECT_EQ(slowBody.size(), body.size());
    EXPECT_NE(got[1].find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(slowBody.substr(0, 4), body.substr(0, 4));
    std::printf("== the stalled client got %zu bytes before its close; the slow reader %zu bytes in %.0f s\n",
                got[0].size(), got[1].size(), slowSeconds);
}

class SlowConsumerTest : public LimitsTest {
protected:
    void SetUp() override {
        LimitsTest::SetUp();
        const std::string tenantId = standIn->tenants().front().id();
        applicationId = addGatewayApplication();
        api::DeviceProfile profile;
        profile.set_name("third-party sensor");
        profile.set_tenant_id(tenantId);
        const std::string profileId = standIn->addDeviceProfile(profile);
        api::Device device;
        device.set_dev_eui(kSensor);
        device.set_name(kSensor);
        device.set_application_id(applicationId);
        device.set_device_profile_id(profileId);
        standIn->addDevice(device);
    }
    // True once a probe uplink reaches the reader: the program's broker connection is up and the reader is
    // among the websocket's listeners. Each probe has its own deduplication id, since the program announces
    // an uplink once: a first probe taken before the reader was listed is never sent again.
    bool probeReaches(Publisher& publisher, WsClient& reader, const std::string& topic) const {
        int probes = 0;
        return waitFor([&] {
            publisher.publish(topic,
                              SensorUplink(kSensor, "probe-" + std::to_string(++probes)).SerializeAsString());
            for (auto line = reader.next(std::chrono::milliseconds(500)); line;
                 line = reader.next(std::chrono::milliseconds(0))) {
                if (line->find("\"probe-") != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
    static constexpr const char* kSensor = "70b3d57ed0000c01";
    std::string applicationId;
};

// A client that never reads its frames is dropped with one warning naming it once what waits for it
// passes the cap; a client that reads gets every event; the memory does not grow with the events.
TEST_F(SlowConsumerTest, AClientThatNeverReadsIsDroppedAndMemoryStaysBounded) {
    RawClient stalled(port, 4096);
    ASSERT_TRUE(stalled.connected());
    stalled.send(
        "GET /ws/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        Bearer(token) + "\r\n\r\n");
    bool ended = false;
    const std::string upgrade =
        stalled.receive(std::chrono::seconds(10), ended, std::string::npos, "\r\n\r\n");
    ASSERT_EQ(upgrade.rfind("HTTP/1.1 101", 0), 0u) << upgrade;
    WsClient reader("ws://127.0.0.1:" + std::to_string(port) + "/ws/v1", {Bearer(token)});
    ASSERT_TRUE(reader.open()) << reader.upgrade();

    Publisher publisher(broker->port());
    ASSERT_TRUE(publisher.connected());
    const std::string topic = "application/" + applicationId + "/device/" + kSensor + "/event/up";
    ASSERT_TRUE(probeReaches(publisher, reader, topic));
    while (reader.next(std::chrono::milliseconds(500))) {
    }
    const double before = rss();
    constexpr int kEvents = 100000;
    constexpr int kBatch = 2000;
    int received = 0;
    for (int sent = 0; sent < kEvents;) {
        for (int i = 0; i < kBatch; ++i, ++sent) {
            ASSERT_TRUE(publisher.publish(
                topic, SensorUplink(kSensor, "up-" + std::to_string(sent)).SerializeAsString()));
        }
        // The reading client keeps pace: each batch is in before the next is sent.
        const std::string last = "\"up-" + std::to_string(sent - 1) + "\"";
        while (true) {
            const auto line = reader.next(std::chrono::seconds(30));
            ASSERT_TRUE(line) << "the reading client got " << received << " of " << sent;
            if (line->find("\"up-") != std::string::npos) {
                ++received;
            }
            if (line->find(last) != std::string::npos) {
                break;
            }
        }
    }
    const double after = rss();
    EXPECT_EQ(received, kEvents);
    const std::string out = log();
    const std::string warning = "dropped: it does not read its events";
    ASSERT_NE(out.find(warning), std::string::npos) << out.substr(0, 4000);
    EXPECT_EQ(out.find(warning), out.rfind(warning));
    EXPECT_NE(out.find("[WARN] [ws] Websocket connection 127.0.0.1:"), std::string::npos);
    // The stalled client finds its connection ended behind what it had been sent.
    std::string drained;
    for (int i = 0; i < 1000 && !ended; ++i) {
        drained += stalled.receive(std::chrono::seconds(5), ended, drained.size() + 65536);
    }
    EXPECT_TRUE(ended);
    std::printf(
        "== %d uplink events with a client that never reads: RSS %.1f MiB before, %.1f MiB after "
        "(before the mend: 38.9 -> 73.6 MB)\n",
        kEvents, before, after);
    if (kMemoryBounded) {
        EXPECT_LT(after - before, 20.0);
    }
}

// Wrong passwords in a row from one address: after three, a try that comes before the delay it was told
// has passed is answered 429 at once with "Retry-After"; of a burst, only as many are heard as the
// doubling delays let through in the time the burst took; the right password sent once the wait has
// passed logs in and clears the count; another address is not held back. The delays themselves are
// checked on a clock of the throttle's own: here a password check may take longer than a delay.
TEST_F(LimitsTest, WrongPasswordsInARowAreSlowedDownPerAddress) {
    const std::string wrong = json({{"password", "wrong-one"}}).dump();
    const std::string right = json({{"password", kPassword}}).dump();
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(http("POST", "/api/v1/login", {}, wrong).status, 400) << i;
    }
    // Held-back tries hold no thread: a burst of them is answered at once.
    int heard = 0;
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        const HttpReply reply = http("POST", "/api/v1/login", {}, wrong);
        heard += reply.status == 400 ? 1 : 0;
        if (reply.status == 429) {
            ++refused;
            const int retryAfter = std::atoi(reply.header("retry-after").c_str());
            EXPECT_GE(retryAfter, 1) << reply.header("retry-after");
            EXPECT_LE(retryAfter, 30) << reply.header("retry-after");
            ExpectCors(reply);
        }
    }
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(heard + refused, 20);
    // The fourth failure comes a second after the third at the earliest, the next two seconds later, ...
    int fit = 0;
    std::chrono::seconds delays{1};
    for (std::chrono::seconds delay{1}; delays <= elapsed; delays += delay) {
        ++fit;
        delay = std::min<std::chrono::seconds>(delay * 2, std::chrono::seconds(30));
    }
    EXPECT_LE(heard, fit) << std::chrono::duration<double>(elapsed).count() << " s";
    // Another address of the loopback is heard.
    const std::string other = Shell(
        "curl -s -o /dev/null -w '%{http_code}' --max-time 20 --interface 127.0.0.2 "
        "-H 'Content-Type: application/json' --data-binary " +
        Quote(wrong) + " " + Quote(url("/api/v1/login")));
    EXPECT_EQ(other, "400");
    // The right password, once the wait it is told has passed.
    int status = -1;
    for (int i = 0; i < 3 && status != 200; ++i) {
        const HttpReply reply = http("POST", "/api/v1/login", {}, right);
        status = reply.status;
        if (status == 429) {
            std::this_thread::sleep_for(std::chrono::seconds(std::atoi(reply.header("retry-after").c_str())));
        }
    }
    EXPECT_EQ(status, 200);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(http("POST", "/api/v1/login", {}, wrong).status, 400) << i;
    }
    EXPECT_EQ(ping(), 200);
}

// A flood of wrong passwords from ever new addresses, as fast as answers come and far past what they may
// try together: the operator, whose address logged in before (before a restart of the program too), logs
// in at once while it goes on, and no more of the flood is heard than the allowance the addresses share
// and what grew back of it while the test ran, whatever the speed of the machine.
TEST_F(LimitsTest, TheOperatorLogsInDuringALoginFlood) {
    // The fixture's login was the operator's; the restart forgets everything the program held.
    ASSERT_EQ(stopServer(), 0);
    const std::string kept = foundation::constants::DataDirectory() + "/webui/login-addresses";
    std::ifstream keptFile(kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(keptFile), {}), "127.0.0.1\n");
    startServer();
    // The server's own figures (LoginThrottle): the tries shared by the addresses that never logged in,
    // and how fast one of them grows back.
    constexpr int kShared = 100;
    constexpr std::chrono::seconds kRefill{30};
    constexpr int kFloodThreads = 4;
    const std::string wrong = json({{"password", "wrong-one"}}).dump();
    const std::string request =
        "POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
        "application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(wrong.size()) + "\r\n\r\n" + wrong;
    std::atomic<int> heard{0};
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::atomic<int> badRetryAfter{0};
    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::jthread> flood;
    for (int t = 0; t < kFloodThreads; ++t) {
        flood.emplace_back([&](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
                const int n = next++;
                const std::string from =
                    "127.1." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 1);
                RawClient client(port, 0, from.c_str());
                bool ended = false;
                const std::string got = client.send(request) ? client.receive(std::chrono::seconds(30), ended,
                                                                              std::string::npos, "\r\n\r\n")
                                                             : std::string();
                const int status = got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
                if (status == 400) {
                    ++heard;
                } else if (status == 429) {
                    ++refused;
                    const auto at = got.find("Retry-After: ");
                    const int seconds = at == std::string::npos ? 0 : std::atoi(got.c_str() + at + 13);
                    badRetryAfter += seconds < 1 || seconds > kRefill.count() ? 1 : 0;
                } else {
                    ++other;
                }
                // About a hundred tries a second in all.
                std::this_thread::sleep_for(std::chrono::milliseconds(10 * kFloodThreads));
            }
        });
    }
    ASSERT_TRUE(waitFor([&] { return heard >= kShared && refused >= 100; }, std::chrono::seconds(180)))
        << heard << " heard, " << refused << " refused";
    std::string logins;
    for (int i = 0; i < 3; ++i) {
        const auto asked = Clock::now();
        const HttpReply reply = http("POST", "/api/v1/login", {}, json({{"password", kPassword}}).dump());
        char figure[64];
        std::snprintf(figure, sizeof(figure), "%s%d after %.2f s", i == 0 ? "" : ", ", reply.status,
                      std::chrono::duration<double>(Clock::now() - asked).count());
        logins += figure;
        EXPECT_EQ(reply.status, 200) << "login " << i << ": " << reply.body;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (auto& thread : flood) {
        thread.request_stop();
    }
    flood.clear();
    const auto elapsed = Clock::now() - start;
    std::printf(
        "== login flood from %d addresses, %.0f s: %d wrong passwords heard, %d answered 429; the "
        "operator's logins: %s (before the mend: 429 each)\n",
        next.load(), std::chrono::duration<double>(elapsed).count(), heard.load(), refused.load(),
        logins.c_str());
    EXPECT_LE(heard, kShared + static_cast<int>(elapsed / kRefill) + 1);
    EXPECT_EQ(badRetryAfter, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(ping(), 200);
}

// The worst this build's limits let clients make the program hold at once, with a token where one lets
// them hold more: every websocket a client that never reads while events pour in (just short of its
// cap), every large-body place a profile ZIP of the largest size nearly whole, every other connection an
// ordinary request of large headers and body nearly whole. What the program holds beyond its idle size
// stays within what a board spares for its clients (128 MiB; the sanitizer's shadow adds an eighth and
// its allocator more, so a sanitized build is held to a quarter more). The figures are the README's
// memory table.
TEST_F(SlowConsumerTest, TheWorstCombinationFitsTheBoard) {
    // Beside the one client that reads (it tells when the events are out).
    constexpr int kWebSockets = 47;
    constexpr int kPlaces = kLargeBodyPlaces;
    constexpr int kOrdinary = kOpenConnections - kPlaces;
    constexpr double kBudget = 128.0;
#if defined(__SANITIZE_ADDRESS__)
    constexpr double kAllowed = kBudget * 1.25;
#else
    constexpr double kAllowed = kBudget;
#endif
    qim::testing::CommandStub rauc(*root, "rauc");
    const double idle = rss();
    const double idleSpace = MemoryMiB(server->pid(), "VmSize");
    // From now on the program may map no more than 512 MiB beyond its idle size.
    const auto limit = static_cast<std::uint64_t>((idleSpace + 512) * kMiB);
    ASSERT_EQ(Shell("prlimit --pid " + std::to_string(server->pid()) + " --as=" + std::to_string(limit) +
                    " && echo ok"),
              "ok\n");
    // The server has read what was sent once its memory stops growing.
    const auto sample = [&] { return SettledMiB(server->pid(), "VmRSS", 20); };

    // Websockets that never read, each sent events until just short of what may wait for it.
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < kWebSockets; ++i) {
        stalled.push_back(std::make_unique<RawClient>(port, 4096));
        stalled.back()->send(
            "GET /ws/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
            Bearer(token) + "\r\n\r\n");
        bool ended = false;
        ASSERT_EQ(stalled.back()
                      ->receive(std::chrono::seconds(10), ended, std::string::npos, "\r\n\r\n")
                      .rfind("HTTP/1.1 101", 0),
                  0u)
            << i;
    }
    WsClient reader("ws://127.0.0.1:" + std::to_string(port) + "/ws/v1", {Bearer(token)});
    ASSERT_TRUE(reader.open()) << reader.upgrade();
    Publisher publisher(broker->port());
    ASSERT_TRUE(publisher.connected());
    const std::string topic = "application/" + applicationId + "/device/" + kSensor + "/event/up";
    ASSERT_TRUE(probeReaches(publisher, reader, topic));
    // Each event costs its frame and the records counted with it (4 KiB): 800 keep under the 4 MiB.
    constexpr int kEvents = 800;
    for (int i = 0; i < kEvents; ++i) {
        ASSERT_TRUE(
            publisher.publish(topic, SensorUplink(kSensor, "up-" + std::to_string(i)).SerializeAsString()));
    }
    const std::string last = "\"up-" + std::to_string(kEvents - 1) + "\"";
    for (bool seen = false; !seen;) {
        const auto line = reader.next(std::chrono::seconds(60));
        ASSERT_TRUE(line) << "the reading client missed events";
        seen = line->find(last) != std::string::npos;
    }
    const double withWebsockets = sample();
    EXPECT_EQ(log().find("dropped: it does not read its events"), std::string::npos);

    // Every large-body place: a ZIP of the largest size, all but its last 64 KiB sent.
    const std::uint64_t zip = 16 * kMiB;
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < kPlaces; ++i) {
        held.push_back(std::make_unique<RawClient>(port, 0, i % 2 == 0 ? "127.0.0.2" : "127.0.0.3"));
        ASSERT_TRUE(
            held.back()->send("POST /api/v1/sensors-profiles/import/zip HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/zip\r\n" +
                              Bearer(token) + "\r\nContent-Length: " + std::to_string(zip) + "\r\n\r\n" +
                              std::string(zip - 64 * 1024, 'z')))
            << i;
    }
    const double withPlaces = sample();
    // Every other connection: headers of 56 KiB and a body of 256 KiB, all but its last KiB sent.
    std::string pad;
    for (int i = 0; i < 7; ++i) {
        pad += "X-Pad-" + std::to_string(i) + ": " + std::string(8000, 'p') + "\r\n";
    }
    const std::uint64_t body = 256 * 1024 - 64 * 1024 / 8;
    for (int i = 0; i < kOrdinary; ++i) {
        const std::string from = "127.0.1." + std::to_string(10 + i % 4);
        held.push_back(std::make_unique<RawClient>(port, 0, from.c_str()));
        ASSERT_TRUE(held.back()->send(
            "POST /api/v1/downlinks HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/json\r\n" +
            pad + "Content-Length: " + std::to_string(body) + "\r\n\r\n" + std::string(body - 1024, ' ')))
            << i;
    }
    const double all = sample();
    const double peak = MemoryMiB(server->pid(), "VmHWM");
    const double space = MemoryMiB(server->pid(), "VmSize");
    // What still waits for the rest of its request (on a slow machine the body-rate rule may have
    // closed some of the first once their window passed: the figure is printed).
    int open = 0;
    for (const auto& client : held) {
        bool ended = false;
        const std::string got = client->receive(std::chrono::milliseconds(10), ended);
        open += !ended && got.empty() ? 1 : 0;
    }
    // The operator is served meanwhile, within the limit: a new address's connection and upload take the
    // place of the attackers' idlest.
    EXPECT_EQ(ping(), 200);
    EXPECT_EQ(http("POST", "/api/v1/login", {}, json({{"password", kPassword}}).dump()).status, 200);
    EXPECT_EQ(postSized("POST", "/api/v1/firmware/update", 20 * kMiB, "application/octet-stream", true, 120),
              202);
    EXPECT_TRUE(waitFor([&] { return rauc.calls().size() == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(log().find("bad_alloc"), std::string::npos);
    std::printf(
        "== the worst combination, RSS beyond the idle %.1f MiB: %d websockets not reading, %d events "
        "each: %.1f MiB (%.2f each); %d places of a 16 MiB ZIP: %.1f MiB (%.2f each); %d ordinary "
        "requests of 56 KiB headers and a 248 KiB body: %.1f MiB (%.3f each); in all %.1f MiB (peak %.1f), "
        "address space %.0f -> %.0f MiB; %d of %d requests still held\n",
        idle, kWebSockets, kEvents, withWebsockets - idle, (withWebsockets - idle) / kWebSockets, kPlaces,
        withPlaces - withWebsockets, (withPlaces - withWebsockets) / kPlaces, kOrdinary, all - withPlaces,
        (all - withPlaces) / kOrdinary, all - idle, peak - idle, idleSpace, space, open, kPlaces + kOrdinary);
    if (kMemoryBounded) {
        EXPECT_LT(all - idle, kAllowed);
        EXPECT_LT(space - idleSpace, 512.0);
    }
    held.clear();
    EXPECT_EQ(ping(), 200);
}

// A change-required flag the program cannot read keeps the guarded routes closed; the password route
// stays the way out.
TEST_F(LimitsTest, AnUnreadablePasswordChangeFlagKeepsTheInterfaceClosed) {
    EXPECT_EQ(http("GET", "/api/v1/statistics", {Bearer(token)}).status, 200);
    const std::string db = foundation::constants::ConfDbFolder() + "/configuration.db";
    const auto sql = [&](const std::string& statement) {
        Shell("sqlite3 " + Quote(db) + " " + Quote(statement));
    };
    const std::pair<const char*, const char*> kCases[] = {
        {"a number other than 0 and 1",
         "UPDATE settings SET value = 2 WHERE key = 'webui.password.change-required'"},
        {"a text", "UPDATE settings SET value = 'x' WHERE key = 'webui.password.change-required'"},
        {"no row", "DELETE FROM settings WHERE key = 'webui.password.change-required'"},
    };
    for (const auto& [name, statement] : kCases) {
        SCOPED_TRACE(name);
        sql(statement);
        const HttpReply closed = http("GET", "/api/v1/statistics", {Bearer(token)});
        EXPECT_EQ(closed.status, 403);
        EXPECT_EQ(closed.body, "");
        EXPECT_EQ(http("GET", "/api/v1/global-info", {Bearer(token)}).status, 200);
    }
    sql("INSERT INTO settings (key, value) VALUES ('webui.password.change-required', 0)");
    EXPECT_EQ(http("GET", "/api/v1/statistics", {Bearer(token)}).status, 200);
}

// A password change writes the new hash and the cleared flag together: a flag row a damaged store lost
// is made again and the interface opens; a flag that cannot be written leaves the old password.
TEST_F(LimitsTest, APasswordChangeWritesTheHashAndTheFlagTogether) {
    const std::string db = foundation::constants::ConfDbFolder() + "/configuration.db";
    const auto sql = [&](const std::string& statement) {
        return Shell("sqlite3 " + Quote(db) + " " + Quote(statement));
    };
    const auto change = [&](const std::string& from, const std::string& to) {
        return http("PUT", "/api/v1/users/me/password", {Bearer(token)},
                    nlohmann::json({{"currentPassword", from}, {"newPassword", to}}).dump());
    };
    const std::string flag = "SELECT value FROM settings WHERE key = 'webui.password.change-required'";

    sql("DELETE FROM settings WHERE key = 'webui.password.change-required'");
    EXPECT_EQ(http("GET", "/api/v1/statistics", {Bearer(token)}).status, 403);
    const HttpReply changed = change(kPassword, "Second-Horse-8");
    EXPECT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(sql(flag), "0\n");
    // The change ended the token it was made with; its answer carries the next one.
    EXPECT_EQ(http("GET", "/api/v1/statistics", {Bearer(token)}).status, 401);
    token = nlohmann::json::parse(changed.body, nullptr, false).value("token", "");
    EXPECT_EQ(http("GET", "/api/v1/statistics", {Bearer(token)}).status, 200);
    EXPECT_FALSE(login("Second-Horse-8").empty());

    // The store refuses any write of the flag: the new hash is rolled back with it.
    sql("CREATE TRIGGER keep_flag BEFORE UPDATE ON settings WHEN NEW.key = 'webui.password.change-required' "
        "BEGIN SELECT RAISE(ABORT, 'flag kept'); END");
    const HttpReply refused = change("Second-Horse-8", "Third-Horse-9");
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(
        http("POST", "/api/v1/login", {}, nlohmann::json({{"password", "Third-Horse-9"}}).dump()).status,
        400);
    EXPECT_FALSE(login("Second-Horse-8").empty());
}

// The uploaded bundle is readable by the program's user alone, in folders of its own.
TEST_F(LimitsTest, TemporaryFilesAreTheOwnersAlone) {
    qim::testing::CommandStub rauc(*root, "rauc");
    rauc.hold();
    EXPECT_EQ(postSized("POST", "/api/v1/firmware/update", 1000, "application/octet-stream", true), 202);
    ASSERT_TRUE(waitFor([&] { return rauc.started(); }));
    const std::string folder = foundation::constants::DataDirectory() + "/fw_upload";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::status(files[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    rauc.release();
    for (const char* name : {"/fw_upload", "/sys_logs_export"}) {
        EXPECT_EQ(fs::status(foundation::constants::DataDirectory() + name).permissions(),
                  fs::perms::owner_all)
            << name;
    }
}

}  // namespace
}  // namespace qim::panel::testing
