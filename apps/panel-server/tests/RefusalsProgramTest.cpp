// What a refusal of the real panel-server costs it: no byte of a firmware body on the disk before its
// token verifies or when the route would refuse it anyway (an update running, a bundle that cannot fit),
// and a handful of log lines for a flood of refusals, none at ERROR.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/panel-server/tests/PanelServerFixture.h"
#include "apps/panel-server/tests/RawClient.h"
#include "foundation/base/Constants.h"
#include "testing/CommandStub.h"
#include "testing/WaitFor.h"

namespace qim::panel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qim::testing::waitFor;

constexpr const char* kUpload = "/api/v1/firmware/update";

// A figure of /proc/<pid>/io ("wchar": bytes the program handed to write calls, files and sockets).
std::uint64_t IoFigure(pid_t pid, const std::string& field) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value) {
        if (name == field + ":") {
            return value;
        }
    }
    return 0;
}

std::size_t FilesIn(const fs::path& folder) {
    std::error_code error;
    std::size_t files = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        ++files;
    }
    return files;
}

class RefusalsTest : public PanelServerTest {
protected:
    void SetUp() override {
        PanelServerTest::SetUp();
        startServer();
        token = login();
        uploads = fs::path(foundation::constants::DataDirectory()) / "fw_upload";
    }
    void TearDown() override {
        if (mounted) {
            ::umount2(uploads.c_str(), MNT_DETACH);
        }
        PanelServerTest::TearDown();
    }
    // The headers of an upload declaring that many bytes, and the answer that comes before any byte of
    // the body is sent (empty when none comes within the bound).
    std::string answerAtHeaders(std::uint64_t declared, bool withToken) const {
        RawClient client(port);
        client.send(std::string("POST ") + kUpload +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n" +
                    (withToken ? Bearer(token) + "\r\n" : std::string()) +
                    "Content-Length: " + std::to_string(declared) + "\r\n\r\n");
        bool ended = false;
        std::string got;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!ended && Clock::now() < deadline) {
            got += client.receive(std::chrono::milliseconds(200), ended);
        }
        return got;
    }
    std::string body(const std::string& answer) const {
        const auto end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    }

    std::string token;
    fs::path uploads;
    bool mounted = false;
};

// 200 tokenless uploads of 300 KiB, sent by Python's http.client as soon as each answer came: every one
// answered 401 with the cross-origin headers at its headers, no file made, nothing written.
TEST_F(RefusalsTest, ATokenlessUploadWritesNothing) {
    const fs::path script = root->path() / "tokenless.py";
    std::ofstream(script) << R"(import http.client, sys
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
body = b'x' * (300 * 1024)
statuses = {}
cors = 0
for i in range(count):
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
    try:
        conn.request('POST', path, body=body, headers={'Content-Type': 'application/octet-stream'})
        response = conn.getresponse()
        response.read()
        statuses[response.status] = statuses.get(response.status, 0) + 1
        cors += response.getheader('Access-Control-Allow-Origin') == '*'
    except Exception as e:
        statuses[-1] = statuses.get(-1, 0) + 1
    conn.close()
print(statuses.get(401, 0), cors, sum(statuses.values()))
)";
    constexpr int kUploads = 200;
    std::size_t mostFiles = 0;
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done) {
            mostFiles = std::max(mostFiles, FilesIn(uploads));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::uint64_t before = IoFigure(server->pid(), "wchar");
    std::istringstream out(Shell("python3 " + Quote(script.string()) + " " + std::to_string(port) + " " +
                                 kUpload + " " + std::to_string(kUploads)));
    done = true;
    watch.join();
    const std::uint64_t written = IoFigure(server->pid(), "wchar") - before;
    int refused = 0;
    int cors = 0;
    int all = 0;
    out >> refused >> cors >> all;
    EXPECT_EQ(refused, kUploads);
    EXPECT_EQ(cors, kUploads);
    EXPECT_EQ(mostFiles, 0u);
    EXPECT_EQ(FilesIn(uploads), 0u);
    // The answers and the log lines, far below one body (58.6 MiB before the mend).
    EXPECT_LT(written, 2 * kMiB);
    std::printf(
        "== %d tokenless uploads of 300 KiB: %d answered 401 (%d with CORS), %zu files at most, %llu "
        "bytes written (before the mend: 200 files, 58.6 MiB)\n",
        kUploads, refused, cors, mostFiles, static_cast<unsigned long long>(written));
}

// An upload while an update is being installed gets the route's 409 at its headers, and one that cannot
// fit the partition (an 8 MiB tmpfs) a 413 with a JSON message, before any byte of their bodies: no file.
TEST_F(RefusalsTest, AnUploadTheRouteWouldRefuseIsAnsweredAtItsHeaders) {
    qim::testing::CommandStub rauc(*root, "rauc");
    rauc.hold();
    EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 60 -H 'Content-Type: "
                    "application/octet-stream' -H " +
                    Quote(Bearer(token)) + " --data-binary 'bundle' " + Quote(url(kUpload))),
              "202");
    ASSERT_TRUE(waitFor([&] { return rauc.started(); }));
    const std::size_t filesBefore = FilesIn(uploads);
    const std::string busy = answerAtHeaders(kMiB, true);
    EXPECT_EQ(busy.rfind("HTTP/1.1 409", 0), 0u) << busy;
    EXPECT_NE(busy.find("Access-Control-Allow-Origin: *"), std::string::npos) << busy;
    EXPECT_EQ(FilesIn(uploads), filesBefore);
    rauc.release();
    ASSERT_TRUE(waitFor([&] { return FilesIn(uploads) == 0; })) << log();

    // The partition: 8 MiB, of which the stores beside the uploads keep 4 MiB.
    ASSERT_EQ(::geteuid(), 0u) << "the partition case mounts a tmpfs";
    ASSERT_EQ(::mount("tmpfs", uploads.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0) << std::strerror(errno);
    mounted = true;
    // Once the update has ended (its thread a moment after its file is gone), no longer 409.
    std::string full;
    ASSERT_TRUE(waitFor([&] {
        full = answerAtHeaders(6 * kMiB, true);
        return full.rfind("HTTP/1.1 409", 0) != 0;
    }));
    EXPECT_EQ(full.rfind("HTTP/1.1 413", 0), 0u) << full;
    EXPECT_NE(full.find("Content-Type: application/json"), std::string::npos) << full;
    EXPECT_NE(body(full).find("does not fit the data partition"), std::string::npos) << full;
    EXPECT_EQ(FilesIn(uploads), 0u);
    // One that fits goes through.
    const fs::path fits = root->path() / "fits.raucb";
    std::ofstream(fits, std::ios::binary) << std::string(kMiB, 'f');
    EXPECT_EQ(
        Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 60 -H 'Content-Type: "
              "application/octet-stream' -H " +
              Quote(Bearer(token)) + " --data-binary @" + Quote(fits.string()) + " " + Quote(url(kUpload))),
        "202");
    EXPECT_TRUE(waitFor([&] { return FilesIn(uploads) == 0; }));
    std::printf(
        "== an upload during an update: %.12s at its headers; 6 MiB declared on an 8 MiB tmpfs: %.12s "
        "%s (before the mend: both written whole first)\n",
        busy.c_str(), full.c_str(), body(full).c_str());
}

// Two uploads at once on an 8 MiB partition (a double click): the room for the first is reserved from its
// headers, so the second, which fits alone but not beside it, is answered 413 at its headers; the first
// goes through, and afterwards the room is there again.
TEST_F(RefusalsTest, UploadsAtOnceReserveTheirRoomFromTheirHeaders) {
    qim::testing::CommandStub rauc(*root, "rauc");
    ASSERT_EQ(::geteuid(), 0u) << "the partition mounts a tmpfs";
    ASSERT_EQ(::mount("tmpfs", uploads.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0) << std::strerror(errno);
    mounted = true;
    const std::uint64_t bundle = 3 * kMiB;  // 4 MiB may be written beside the stores
    RawClient first(port);
    ASSERT_TRUE(first.send(std::string("POST ") + kUpload +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n" +
                           Bearer(token) + "\r\nContent-Length: " + std::to_string(bundle) + "\r\n\r\n"));
    // Its store exists once its headers were read.
    ASSERT_TRUE(waitFor([&] { return FilesIn(uploads) == 1; })) << log();
    const std::string second = answerAtHeaders(bundle, true);
    EXPECT_EQ(second.rfind("HTTP/1.1 413", 0), 0u) << second;
    EXPECT_NE(body(second).find("does not fit the data partition"), std::string::npos) << second;
    ASSERT_TRUE(first.send(std::string(bundle, 'f')));
    bool ended = false;
    const std::string answer = first.receive(std::chrono::seconds(60), ended, std::string::npos, "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 202", 0), 0u) << answer;
    // The update has ended (its last status is out, so a new one may begin) and its file is gone.
    ASSERT_TRUE(waitFor([&] {
        return FilesIn(uploads) == 0 &&
               Body(http("GET", "/api/v1/firmware/status", {Bearer(token)})).value("status", "") ==
                   "rebootNeeded";
    })) << log();
    EXPECT_EQ(rauc.calls().size(), 1u);
    // The room of the one installed is free again: the next is taken.
    RawClient third(port);
    ASSERT_TRUE(third.send(std::string("POST ") + kUpload +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n" +
                           Bearer(token) + "\r\nContent-Length: " + std::to_string(bundle) + "\r\n\r\n" +
                           std::string(bundle, 'g')));
    EXPECT_EQ(third.receive(std::chrono::seconds(60), ended, std::string::npos, "\r\n\r\n")
                  .rfind("HTTP/1.1 202", 0),
              0u);
    std::printf(
        "== two uploads of 3 MiB at once with 4 MiB of room: the second answered %.12s at its headers, "
        "the first %.12s (before the mend: both 500)\n",
        second.c_str(), answer.c_str());
}

// A path parameter that is no percent-encoded UTF-8, on every kind of route with one, with and without a
// token: answered 400 or 404 with the routes' JSON error body, the connection kept, and no ERROR line.
TEST_F(RefusalsTest, APathParameterThatIsNotUtf8IsAnswered) {
    const char* const kPaths[] = {
        "/api/v1/sensors/%F2",       "/api/v1/sensors/%C3",  "/api/v1/sensors/%FF/bacnet/device-properties",
        "/api/v1/sensors/%ED%A0%80",  // a surrogate
        "/api/v1/sensors/%G1",       "/api/v1/sensors/abc%",
    };
    for (const bool withToken : {false, true}) {
        RawClient client(port);
        for (const char* path : kPaths) {
            SCOPED_TRACE(std::string(path) + (withToken ? " with a token" : ""));
            ASSERT_TRUE(client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                    (withToken ? Bearer(token) + "\r\n" : std::string()) + "\r\n"));
            bool ended = false;
            std::string got;
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (!ended && Clock::now() < deadline &&
                   (got.find("\r\n\r\n") == std::string::npos || got.find('}') == std::string::npos)) {
                got += client.receive(std::chrono::milliseconds(200), ended);
            }
            EXPECT_FALSE(ended);
            EXPECT_TRUE(got.rfind("HTTP/1.1 400", 0) == 0 || got.rfind("HTTP/1.1 404", 0) == 0) << got;
            EXPECT_NE(got.find("Content-Type: application/json"), std::string::npos) << got;
            EXPECT_NE(body(got).find("\"code\""), std::string::npos) << got;
        }
    }
    EXPECT_EQ(http("HEAD", "/api/v1/ping").status, 200);
    const std::string out = log();
    EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out.substr(out.find("[ERROR]"), 300);
}

// A flood of refusals of every kind a client without a token can cause (requests outside the grammar,
// bodies past their cap, tokenless uploads, forged tokens, pipelined requests and connections reset half
// way): a handful of lines, at most one per kind per 10 s with a count, none at ERROR.
TEST_F(RefusalsTest, AFloodOfRefusalsWritesAHandfulOfLines) {
    const std::string logBefore = log();
    const auto linesBefore = static_cast<std::size_t>(std::count(logBefore.begin(), logBefore.end(), '\n'));
    const std::string forged =
        "Authorization: Bearer eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ4In0.c2ln";
    const std::string kStreams[] = {
        "GET  /api/v1/ping HTTP/1.1\r\n\r\n",
        "POST /api/v1/modbus/settings HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n",
        "POST /api/v1/firmware/update HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
        "GET /api/v1/global-info HTTP/1.1\r\nHost: x\r\n" + forged + "\r\n\r\n",
        "HEAD /api/v1/ping HTTP/1.1\r\n\r\nHEAD /api/v1/ping HTTP/1.1\r\n\r\nHEAD /api/v1/ping "
        "HTTP/1.1\r\n\r\n",
    };
    constexpr int kRounds = 150;
    const auto start = Clock::now();
    int answered = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& stream : kStreams) {
            RawClient client(port);
            client.send(stream);
            bool ended = false;
            answered += client.receive(std::chrono::seconds(10), ended, std::string::npos, "\r\n\r\n")
                                    .rfind("HTTP/1.1 ", 0) == 0
                            ? 1
                            : 0;
        }
        // Reset half way through a request.
        RawClient reset(port);
        reset.send("GET /api/v1/ping HTTP/1.1\r\nHost:");
        reset.resetOnClose();
    }
    // Every kind's count is told once its interval is over (by the server's next pass after it, which a
    // loaded machine may hold up).
    std::this_thread::sleep_for(std::chrono::seconds(11));
    EXPECT_TRUE(waitFor(
        [&] { return log().find("such since the last such line", logBefore.size()) != std::string::npos; }));
    ASSERT_EQ(http("HEAD", "/api/v1/ping").status, 200);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string out = log();
    const std::size_t lines =
        static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) - linesBefore;
    EXPECT_EQ(answered, kRounds * static_cast<int>(std::size(kStreams)));
    EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out.substr(out.find("[ERROR]"), 300);
    // Five kinds, each at most once per 10 s and once more with its last count.
    const std::size_t bound = 5 * (2 + static_cast<std::size_t>(seconds / 10));
    EXPECT_LE(lines, bound) << out;
    EXPECT_NE(out.find("such since the last such line"), std::string::npos) << out;
    std::printf(
        "== %d refusals of 5 kinds and %d resets in %.1f s: %zu log lines (bound %zu), none at ERROR "
        "(before the mend: one WARN per refusal, 5,000 to 10,000 lines/s, and ERROR lines)\n",
        answered, kRounds, seconds, lines, bound);
}

// What a token holder causes as often as it likes: a query parameter that is no number, the crash route,
// an upload that is no ZIP archive, text frames on a websocket and websockets that vanish without a close
// frame. A thousand of each: at most one line per kind per 10 s and once more with its last count, none
// at ERROR.
TEST_F(RefusalsTest, ATokenHoldersFloodWritesAHandfulOfLines) {
    const std::string upgrade =
        "GET /ws/v1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        Bearer(token) + "\r\n\r\n";
    auto request = [&](const std::string& head, const std::string& body = {}) {
        return head + " HTTP/1.1\r\nHost: x\r\n" + Bearer(token) + "\r\n" +
               (body.empty() ? std::string()
                             : "Content-Type: application/zip\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n") +
               "\r\n" + body;
    };
    struct Kind {
        const char* name;
        std::string stream;
        const char* status;              // of its answer ("101" for a websocket)
        std::vector<const char*> lines;  // the kind's lines
    };
    const Kind kKinds[] = {
        {"limit=x",
         request("GET /api/v1/uplinks?limit=x"),
         "200",
         {"Error converting URL parameter 'limit'"}},
        {"crash", request("GET /api/v1/crash"), "500", {"An uncaught exception occurred: Simulated crash"}},
        {"no ZIP",
         request("POST /api/v1/sensors-profiles/import/zip", "not a zip archive"),
         "400",
         {"Sensors profiles import refused", "ArchiveReader: "}},
        {"vanished websocket", upgrade, "101", {"Websocket error received"}},
    };
    constexpr int kEvents = 1000;
    const std::string before = log();
    const auto start = Clock::now();
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        int answered = 0;
        for (int i = 0; i < kEvents; ++i) {
            RawClient client(port);
            client.send(kind.stream);
            bool ended = false;
            answered += client.receive(std::chrono::seconds(10), ended, std::string::npos, "\r\n\r\n")
                                    .rfind(std::string("HTTP/1.1 ") + kind.status, 0) == 0
                            ? 1
                            : 0;
            client.resetOnClose();
        }
        EXPECT_EQ(answered, kEvents);
    }
    // Text frames (masked, as a client's are) on one websocket.
    RawClient frames(port);
    frames.send(upgrade);
    bool ended = false;
    ASSERT_EQ(frames.receive(std::chrono::seconds(10), ended, std::string::npos, "\r\n\r\n")
                  .rfind("HTTP/1.1 101", 0),
              0u);
    std::string burst;
    for (int i = 0; i < kEvents; ++i) {
        burst += std::string("\x81\x82\0\0\0\0hi", 8);
    }
    ASSERT_TRUE(frames.send(burst));
    ASSERT_TRUE(frames.send(std::string("\x89\x84\0\0\0\0done", 10)));  // a ping after them
    EXPECT_NE(frames.receive(std::chrono::seconds(30), ended, std::string::npos, "done").find("done"),
              std::string::npos);
    // Every kind's count is told once its interval is over (by the server's next pass after it, which a
    // loaded machine may hold up).
    std::this_thread::sleep_for(std::chrono::seconds(11));
    EXPECT_TRUE(waitFor([&] {
        return log().find("such since the last such line, the last of them this one", before.size()) !=
               std::string::npos;
    }));
    ASSERT_EQ(http("HEAD", "/api/v1/ping").status, 200);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string out = log().substr(before.size());
    EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out.substr(out.find("[ERROR]"), 300);
    const std::size_t bound = 2 + static_cast<std::size_t>(seconds / 10);
    auto count = [&](const std::string& text) {
        std::size_t lines = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
            ++lines;
        }
        return lines;
    };
    for (const auto& kind : kKinds) {
        for (const char* line : kind.lines) {
            EXPECT_GE(count(line), 1u) << kind.name << ": " << line;
            EXPECT_LE(count(line), bound) << kind.name << ": " << line << "\n" << out;
        }
    }
    EXPECT_GE(count("Unexpected Websocket message received"), 1u);
    EXPECT_LE(count("Unexpected Websocket message received"), bound) << out;
    EXPECT_NE(out.find("such since the last such line, the last of them this one"), std::string::npos);
    std::printf(
        "== %d events of each of 5 kinds in %.1f s: %zu log lines at most per kind (bound %zu), none at "
        "ERROR (before: one line per event, the vanished websockets and the crash at ERROR)\n",
        kEvents, seconds,
        std::max({count("Error converting"), count("Simulated crash"), count("import refused"),
                  count("Websocket error received"), count("Unexpected Websocket message")}),
        bound);
}

// What a page on another origin reads of each refusal, as raw requests (the last answer of each stream):
// every preflight answered 204 with the cross-origin headers, so that the page then reads the request's
// own answer; Retry-After readable; the gate's refusals and the 429 with a JSON body in the routes' error
// shape telling the limit or the wait (the 404, the 414 and the 401 keep their empty bodies).
TEST_F(RefusalsTest, AFrontEndOnAnotherOriginReadsEveryRefusal) {
    const std::string origin = "Host: x\r\nOrigin: http://front.example\r\n";
    const std::string preflight = "Access-Control-Request-Method: GET\r\n\r\n";
    const std::string longPath = "/api/v1/" + std::string(3000, 'a');
    const std::string longQuery = "/api/v1/ping?q=" + std::string(70 * 1024, 'q');
    std::string pipelined;
    for (int i = 0; i < 9; ++i) {
        pipelined += "HEAD /api/v1/ping HTTP/1.1\r\n" + origin + "\r\n";
    }
    std::string logins;
    // Wrong passwords in a row, pipelined (within the depth): past three, each waits 1 s doubling.
    for (int i = 0; i < 8; ++i) {
        logins += "POST /api/v1/login HTTP/1.1\r\n" + origin +
                  "Content-Type: application/json\r\nContent-Length: 24\r\n\r\n{\"password\":\"wrong-one\"}";
    }
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        const char* inBody;  // nullptr: an empty body
        bool retryAfter;
    };
    const Case kCases[] = {
        {"preflight of an unknown path", "OPTIONS /api/v1/no-such HTTP/1.1\r\n" + origin + preflight, 204,
         nullptr, false},
        {"preflight of a too-long path", "OPTIONS " + longPath + " HTTP/1.1\r\n" + origin + preflight, 204,
         nullptr, false},
        {"preflight with a 70 KiB query", "OPTIONS " + longQuery + " HTTP/1.1\r\n" + origin + preflight, 204,
         nullptr, false},
        {"unknown path", "GET /api/v1/no-such HTTP/1.1\r\n" + origin + "\r\n", 404, nullptr, false},
        {"too-long path", "GET " + longPath + " HTTP/1.1\r\n" + origin + "\r\n", 414, nullptr, false},
        {"outside the grammar", "GET  /api/v1/ping HTTP/1.1\r\n" + origin + "\r\n", 400,
         "strict HTTP/1.1 grammar", false},
        {"body past its cap",
         "POST /api/v1/modbus/settings HTTP/1.1\r\n" + origin + "Content-Length: 2097152\r\n\r\n", 413,
         "larger than the 1048576 bytes this route takes", false},
        {"headers past their allowance", "GET " + longQuery + " HTTP/1.1\r\n" + origin + "\r\n", 431,
         "larger than the 65536 bytes", false},
        {"tokenless upload",
         "POST /api/v1/firmware/update HTTP/1.1\r\n" + origin + "Content-Length: 10\r\n\r\n", 401, nullptr,
         false},
        {"pipelined past the depth", pipelined, 503, "try again in 10 s", true},
        {"logins too early", logins, 429, "try again in", true},
    };
    // Where the last answer begins, walking the answers by their lengths (the HEADs' answers here say 0).
    const auto lastAnswer = [](const std::string& got) {
        std::size_t last = std::string::npos;
        for (std::size_t at = 0; got.compare(at, 9, "HTTP/1.1 ") == 0;) {
            last = at;
            const auto end = got.find("\r\n\r\n", at);
            if (end == std::string::npos) {
                break;
            }
            const auto field = got.find("\r\nContent-Length: ", at);
            const std::size_t length = field != std::string::npos && field < end
                                           ? std::strtoull(got.c_str() + field + 18, nullptr, 10)
                                           : 0;
            at = end + 4 + length;
        }
        return last;
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.send(c.bytes));
        std::string got;
        bool ended = false;
        const bool closes = c.status != 204 && c.status != 404 && c.status != 414 && c.status != 429;
        const auto deadline = Clock::now() + qim::testing::kPatience;
        // Until the end, or the last answer's head is whole (a kept connection).
        while (!ended && Clock::now() < deadline) {
            got += client.receive(std::chrono::milliseconds(200), ended);
            const auto last = lastAnswer(got);
            if (!closes && last != std::string::npos && std::atoi(got.c_str() + last + 9) == c.status &&
                got.find("\r\n\r\n", last) != std::string::npos) {
                got += client.receive(std::chrono::milliseconds(300), ended);
                break;
            }
        }
        const auto last = lastAnswer(got);
        ASSERT_NE(last, std::string::npos) << got.substr(0, 300);
        const std::string answer = got.substr(last);
        const auto end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << answer;
        const std::string head = answer.substr(0, end + 2);
        const std::string body = answer.substr(end + 4);
        EXPECT_EQ(std::atoi(answer.c_str() + 9), c.status) << head;
        EXPECT_NE(head.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Access-Control-Expose-Headers: Content-Disposition, Retry-After\r\n"),
                  std::string::npos)
            << head;
        EXPECT_EQ(head.find("Retry-After: ") != std::string::npos, c.retryAfter) << head;
        if (c.inBody == nullptr) {
            EXPECT_EQ(body, "") << head;
        } else {
            EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
            EXPECT_EQ(body.rfind("{\"code\":", 0), 0u) << body;
            EXPECT_NE(body.find(c.inBody), std::string::npos) << body;
        }
    }
}

// 94 tokenless connections, each with 64 KiB of empty header fields (16,384 of them) and a 256 KiB body:
// each answered 431 past the field cap, and the program holds next to nothing for them (the library
// kept a record of some 90 bytes per field: +148 MiB before the cap).
TEST_F(RefusalsTest, ManyEmptyHeaderFieldsCostNothing) {
    constexpr int kClients = 94;
    std::string fields;
    while (fields.size() < 64 * 1024 - 64) {
        fields += "a:\r\n";
    }
    const std::string request = "POST /api/v1/modbus/settings HTTP/1.1\r\nHost: x\r\n" + fields +
                                "Content-Length: 262144\r\n\r\n" + std::string(256 * 1024, 'b');
    const double before = MemoryMiB(server->pid(), "VmRSS");
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        const std::string from = "127.0.6." + std::to_string(10 + i / 2);
        clients.push_back(std::make_unique<RawClient>(port, 0, from.c_str()));
    }
    std::vector<std::thread> senders;
    for (const auto& client : clients) {
        senders.emplace_back([&client, &request] { client->send(request); });
    }
    double peak = before;
    int refused = 0;
    for (const auto& client : clients) {
        bool ended = false;
        const std::string got =
            client->receive(std::chrono::seconds(60), ended, std::string::npos, "\r\n\r\n");
        refused += got.rfind("HTTP/1.1 431", 0) == 0 ? 1 : 0;
        peak = std::max(peak, MemoryMiB(server->pid(), "VmRSS"));
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(refused, kClients);
    EXPECT_EQ(http("HEAD", "/api/v1/ping").status, 200);
    std::printf(
        "== %d connections of %zu empty header fields and a 256 KiB body: %d answered 431, RSS %.0f -> "
        "%.0f MiB at most (before the cap: 26 -> 174 MiB)\n",
        kClients, fields.size() / 4, refused, before, peak);
    EXPECT_LT(peak - before, 64.0);
}

// Clients that reset their connections at once, right after the connect or right after a websocket upgrade
// request, several at a time: the program stays up and serves the next request. (The library asks a
// socket for its peer again where no exception may pass; a peer gone by then ended the program.)
TEST_F(RefusalsTest, ConnectionsResetAtOnceLeaveTheProgramServing) {
    const std::string upgrade =
        "GET /ws/v1 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
        Bearer(token) + "\r\n\r\n";
    constexpr int kThreads = 8;
    constexpr int kClients = 1000;
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kClients; ++i) {
                RawClient client(port);
                if (t % 2 == 0) {
                    // Reset while the upgrade is being served: a little later each time, up to 2 ms.
                    client.send(upgrade);
                    std::this_thread::sleep_for(std::chrono::microseconds(i % 41 * 50));
                }
                client.resetOnClose();
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(http("HEAD", "/api/v1/ping").status, 200) << log();
    // A websocket that went away is told by its own line ("Websocket error received"), not the library's.
    const std::string out = log();
    EXPECT_EQ(out.find("[ERROR] [http"), std::string::npos) << out;
    EXPECT_EQ(out.find("[WARN] [http/crow]"), std::string::npos) << out;
    std::size_t upgraded = 0;
    for (auto at = out.find("Websocket error received"); at != std::string::npos;
         at = out.find("Websocket error received", at + 1)) {
        ++upgraded;
    }
    std::printf(
        "== %d connections reset at once, half of them after a websocket upgrade: %zu upgraded before "
        "their reset was seen (before the mend: the program ended in 2 of 4 runs)\n",
        kThreads * kClients, upgraded);
}

}  // namespace
}  // namespace qim::panel::testing
