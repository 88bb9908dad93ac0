// Requests on one connection of the real panel-server, as ordinary clients send them: kept alive, each
// sent as soon as the last answer was read (Python's http.client, curl), and pipelined in one write (raw
// bytes). Every request is answered once and in order, the gate's own refusal after the answers owed
// before it, and nothing of it is logged as an error.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/panel-server/tests/PanelServerFixture.h"
#include "apps/panel-server/tests/RawClient.h"
#include "testing/WaitFor.h"

namespace qim::panel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One answer read off a stream of answers.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

// The answers in a stream, in order; heads: which of them answer a HEAD (no body). A last answer not yet
// whole is left out.
std::vector<Answer> SplitAnswers(const std::string& stream, const std::vector<bool>& heads = {}) {
    std::vector<Answer> answers;
    std::size_t at = 0;
    while (at < stream.size()) {
        const auto end = stream.find("\r\n\r\n", at);
        if (end == std::string::npos || stream.compare(at, 9, "HTTP/1.1 ") != 0) {
            break;
        }
        Answer answer;
        answer.status = std::atoi(stream.c_str() + at + 9);
        answer.head = stream.substr(at, end + 4 - at);
        std::size_t length = 0;
        const auto field = answer.head.find("\r\nContent-Length: ");
        if (field != std::string::npos) {
            length = static_cast<std::size_t>(std::atoll(answer.head.c_str() + field + 18));
        }
        const bool head = answers.size() < heads.size() && heads[answers.size()];
        if (head) {
            length = 0;
        }
        if (end + 4 + length > stream.size()) {
            break;
        }
        answer.body = stream.substr(end + 4, length);
        at = end + 4 + length;
        answers.push_back(std::move(answer));
    }
    return answers;
}

std::vector<int> Statuses(const std::vector<Answer>& answers) {
    std::vector<int> statuses;
    for (const auto& answer : answers) {
        statuses.push_back(answer.status);
    }
    return statuses;
}

class ReusedConnectionsTest : public PanelServerTest {
protected:
    void SetUp() override {
        PanelServerTest::SetUp();
        startServer();
        token = login();
    }

    // What comes on the connection until the peer closes, or (until) answers are whole.
    static std::string Collect(RawClient& client, std::size_t answers, const std::vector<bool>& heads = {}) {
        std::string got;
        bool ended = false;
        const auto deadline = Clock::now() + qim::testing::kPatience;
        while (!ended && Clock::now() < deadline && SplitAnswers(got, heads).size() < answers) {
            got += client.receive(std::chrono::milliseconds(200), ended);
        }
        return got;
    }
    // What comes until the peer closes.
    static std::string UntilEnd(RawClient& client, bool& ended) {
        std::string got;
        ended = false;
        const auto deadline = Clock::now() + qim::testing::kPatience;
        while (!ended && Clock::now() < deadline) {
            got += client.receive(std::chrono::milliseconds(200), ended);
        }
        return got;
    }
    void expectNoErrorLine() const {
        const std::string out = log();
        EXPECT_EQ(out.find("[ERROR]"), std::string::npos) << out.substr(out.find("[ERROR]"), 400);
        EXPECT_EQ(out.find("parser error"), std::string::npos);
        EXPECT_EQ(out.find("response_context_table is full"), std::string::npos);
    }
    fs::path bodyFile(std::size_t bytes) const {
        const fs::path file = root->path() / ("body-" + std::to_string(bytes));
        if (!fs::exists(file)) {
            std::ofstream(file, std::ios::binary) << std::string(bytes, 'z');
        }
        return file;
    }

    std::string token;
};

constexpr int kRequests = 200;
constexpr const char* kZipRoute = "/api/v1/sensors-profiles/import/zip";

// 200 POSTs with a token on one kept-alive connection per body size, each sent as soon as the last
// answer was read, by Python's http.client and by curl: every one answered (the route's own refusal of a
// body that is no ZIP), on the one connection, and no parser error.
TEST_F(ReusedConnectionsTest, KeptAlivePostsAreAllAnswered) {
    const std::size_t kSizes[] = {100, 4 * 1024, 64 * 1024, 300 * 1024};
    const fs::path script = root->path() / "kept_alive.py";
    std::ofstream(script) << R"(import http.client, sys
port, path, token, file, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
body = open(file, 'rb').read()
conn = http.client.HTTPConnection('127.0.0.1', port, timeout=120)
answered = lost = 0
statuses = set()
for i in range(count):
    try:
        conn.request('POST', path, body=body, headers={'Authorization': 'Bearer ' + token,
                                                       'Content-Type': 'application/zip'})
        response = conn.getresponse()
        response.read()
        statuses.add(response.status)
        answered += 1
    except Exception as e:
        lost += 1
        conn.close()
        conn = http.client.HTTPConnection('127.0.0.1', port, timeout=120)
print(answered, lost, ','.join(str(s) for s in sorted(statuses)))
)";
    for (const std::size_t size : kSizes) {
        SCOPED_TRACE(size);
        const fs::path body = bodyFile(size);
        // Python's http.client: one connection, re-opened only when a request got no answer.
        std::istringstream python(Shell("python3 " + Quote(script.string()) + " " + std::to_string(port) +
                                        " " + kZipRoute + " " + Quote(token) + " " + Quote(body.string()) +
                                        " " + std::to_string(kRequests)));
        int answered = 0;
        int lost = -1;
        std::string statuses;
        python >> answered >> lost >> statuses;
        EXPECT_EQ(answered, kRequests);
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(statuses, "400");

        // curl: the same URL 200 times in one run reuses its connection; each answer's status and
        // whether it took a new connection.
        std::string command = "curl -s -w '%{http_code} %{num_connects}\\n' --max-time 600 -H " +
                              Quote(Bearer(token)) + " -H 'Content-Type: application/zip' --data-binary @" +
                              Quote(body.string());
        for (int i = 0; i < kRequests; ++i) {
            command += " -o /dev/null " + Quote(url(kZipRoute));
        }
        std::istringstream curl(Shell(command));
        int curlAnswered = 0;
        int connects = 0;
        int status = 0;
        int connected = 0;
        while (curl >> status >> connected) {
            curlAnswered += status == 400 ? 1 : 0;
            connects += connected;
        }
        EXPECT_EQ(curlAnswered, kRequests);
        EXPECT_EQ(connects, 1);
        std::printf(
            "== %zu-byte bodies x %d kept-alive POSTs: http.client %d answered, %d lost; curl %d answered "
            "on %d connection(s) (before the mend: 4 to 199 of 200 answered)\n",
            size, kRequests, answered, lost, curlAnswered, connects);
    }
    expectNoErrorLine();
}

// GETs pipelined in one write, 3 and 8 (the depth the gate lets wait for their answers), answered in
// order: a token's 200, an unknown path's 404 and a HEAD-only path's 405 in turn. One more past the
// depth is answered 503 after the eight, and the connection closes.
TEST_F(ReusedConnectionsTest, PipelinedRequestsAreAnsweredInOrder) {
    const auto get = [&](int i) {
        switch (i % 3) {
            case 0:
                return "GET /api/v1/global-info HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Bearer(token) + "\r\n\r\n";
            case 1:
                return std::string("GET /api/v1/no-such-path HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            default:
                return std::string("GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
    };
    const int kExpected[] = {200, 404, 405};
    for (const int count : {3, 8, 9}) {
        SCOPED_TRACE(count);
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            bytes += get(i);
        }
        RawClient client(port);
        ASSERT_TRUE(client.send(bytes));
        std::vector<int> want;
        for (int i = 0; i < std::min(count, 8); ++i) {
            want.push_back(kExpected[i % 3]);
        }
        std::string got;
        if (count > 8) {
            want.push_back(503);
            bool ended = false;
            got = UntilEnd(client, ended);
            EXPECT_TRUE(ended);
        } else {
            got = Collect(client, want.size());
        }
        const auto answers = SplitAnswers(got);
        EXPECT_EQ(Statuses(answers), want) << got;
        if (count <= 8) {
            // Still open for the next request.
            ASSERT_TRUE(client.send(get(0)));
            EXPECT_EQ(Statuses(SplitAnswers(Collect(client, 1))), std::vector<int>{200});
        } else {
            EXPECT_NE(answers.back().head.find("Connection: close"), std::string::npos);
        }
    }
    expectNoErrorLine();
}

// The gate's refusal waits for the answers owed before it: a ping, a global-info and a POST declaring
// more than its route takes, in one write, get 405, 200 and then 413 with "Connection: close"; a HEAD, a
// POST and a request outside the grammar get 200, the route's answer and then 400.
TEST_F(ReusedConnectionsTest, TheGatesRefusalComesAfterTheAnswersOwed) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<bool> heads;
        std::vector<int> statuses;
    };
    const std::string auth = Bearer(token) + "\r\n";
    const Case kCases[] = {
        {"ping, global info, 2 MiB",
         "GET /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET /api/v1/global-info HTTP/1.1\r\nHost: x\r\n" +
             auth +
             "\r\n"
             "POST /api/v1/modbus/settings HTTP/1.1\r\nHost: x\r\n" +
             auth + "Content-Type: application/json\r\nContent-Length: 2097152\r\n\r\n",
         {},
         {405, 200, 413}},
        {"HEAD, POST, malformed",
         "HEAD /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n"
         "POST /api/v1/sensors-profiles/import/zip HTTP/1.1\r\nHost: x\r\n" +
             auth +
             "Content-Type: application/zip\r\nContent-Length: 2\r\n\r\nPK"
             "GET  /api/v1/ping HTTP/1.1\r\n\r\n",
         {true},
         {200, 400, 400}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        for (int run = 0; run < 5; ++run) {
            RawClient client(port);
            ASSERT_TRUE(client.send(c.bytes));
            bool ended = false;
            const std::string got = UntilEnd(client, ended);
            const auto answers = SplitAnswers(got, c.heads);
            EXPECT_EQ(Statuses(answers), c.statuses) << got;
            EXPECT_TRUE(ended);
            if (!answers.empty()) {
                EXPECT_NE(answers.back().head.find("Connection: close"), std::string::npos) << got;
            }
        }
    }
    expectNoErrorLine();
}

// The edges of the grammar, on one connection each: a chunk extension's quoted string open at its line
// end is answered 400 and the request behind it is not read (another reader would take it otherwise);
// HTTP/1.1 without a Host field, and two Authorization fields, 400; the scheme "bearer" in any letter
// case; a chunked body from an HTTP/1.0 client answered (the route refuses the password) and the
// connection closed after it.
TEST_F(ReusedConnectionsTest, TheGrammarsEdgesAreAnsweredAsHttpSays) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<bool> heads;
        std::vector<int> statuses;
        const char* inBody;  // of the last answer
    };
    const std::string auth = Bearer(token) + "\r\n";
    const std::string ping = "HEAD /api/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string login = "{\"password\":\"wrong-one\"}";
    const Case kCases[] = {
        {"a quoted string open at the line end",
         "POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5;a=\"b;c\r\nhello\r\n0\r\n\r\n" +
             ping,
         {},
         {400},
         "A chunk line"},
        {"HTTP/1.1 without Host", "HEAD /api/v1/ping HTTP/1.1\r\n\r\n" + ping, {}, {400}, "one Host field"},
        {"two Authorization fields",
         "GET /api/v1/global-info HTTP/1.1\r\nHost: x\r\n" + auth + auth + "\r\n" + ping,
         {},
         {400},
         "more than one Authorization"},
        {"the scheme in small letters",
         "GET /api/v1/global-info HTTP/1.1\r\nHost: x\r\nAuthorization: bearer " + token +
             "\r\n\r\nHEAD /api/v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         {false, true},
         {200, 200},
         ""},
        {"HTTP/1.0 with a chunked body",
         "POST /api/v1/login HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n18\r\n" +
             login + "\r\n0\r\n\r\n" + ping,
         {},
         {400},
         "The password is invalid"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        ASSERT_TRUE(client.send(c.bytes));
        bool ended = false;
        const std::string got = UntilEnd(client, ended);
        const auto answers = SplitAnswers(got, c.heads);
        EXPECT_EQ(Statuses(answers), c.statuses) << got;
        EXPECT_TRUE(ended);
        if (!answers.empty()) {
            EXPECT_NE(answers.back().head.find("Connection: close"), std::string::npos) << got;
            EXPECT_NE(answers.back().body.find(c.inBody), std::string::npos) << got;
        }
    }
    // A body sent once the interim answer came, as curl does; the last chunk in pieces of its own.
    {
        RawClient client(port);
        ASSERT_TRUE(
            client.send("POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Expect: 100-continue\r\nContent-Length: 24\r\n\r\n"));
        bool ended = false;
        EXPECT_EQ(client.receive(qim::testing::kPatience, ended, std::string::npos, "\r\n\r\n"),
                  "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(client.send(login));
        EXPECT_EQ(Statuses(SplitAnswers(Collect(client, 1))), std::vector<int>{400});
    }
    {
        RawClient client(port);
        ASSERT_TRUE(
            client.send("POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n18\r\n" +
                        login + "\r\n0\r\n"));
        for (const char* piece : {"\r", "\n"}) {
            // Each piece on its own read of the server, as far as the loopback keeps them apart.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(client.send(piece));
        }
        EXPECT_EQ(Statuses(SplitAnswers(Collect(client, 1))), std::vector<int>{400});
    }
    expectNoErrorLine();
}

}  // namespace
}  // namespace qim::panel::testing
