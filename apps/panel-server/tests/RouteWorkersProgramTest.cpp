// The real panel-server while ChirpStack holds its calls: the routes that wait on it run on the route
// workers, so ping, login and global info are answered meanwhile, one token's flood leaves room for
// another's request, and the held requests are answered once ChirpStack answers (or at their turn's end).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/panel-server/tests/PanelServerFixture.h"
#include "apps/panel-server/tests/RawClient.h"
#include "testing/WaitFor.h"

namespace qim::panel::testing {
namespace {

constexpr const char* kList = "/api.DeviceService/List";
constexpr const char* kGet = "/api.DeviceService/Get";

// Holds every served call of the methods until released (or for two minutes at most).
class HeldCalls {
public:
    HeldCalls(qim::testing::ChirpStackStandIn& standIn, const std::vector<std::string>& methods)
        : state_(std::make_shared<State>()) {
        for (const auto& method : methods) {
            // Shared with the hook: the threads it holds wake after this object may be gone.
            standIn.onServed(method, [state = state_](const qim::testing::StandInCall&) {
                std::unique_lock lock(state->mutex);
                ++state->held;
                state->changed.notify_all();
                state->changed.wait_for(lock, std::chrono::seconds(120), [&] { return state->released; });
            });
        }
    }
    ~HeldCalls() { release(); }
    HeldCalls(const HeldCalls&) = delete;
    HeldCalls& operator=(const HeldCalls&) = delete;

    bool reached(int count) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, qim::testing::kPatience, [&] { return state_->held >= count; });
    }
    int held() const {
        const std::lock_guard lock(state_->mutex);
        return state_->held;
    }
    void release() const {
        {
            const std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int held = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

class RouteWorkersProgramTest : public PanelServerTest {
protected:
    void SetUp() override {
        PanelServerTest::SetUp();
        // The held calls end when the test lets them, not at the client's deadline.
        setConf("chirpstack.grpc.timeout-ms", 120000);
        startServer();
        token = login();
    }
    std::string get(const std::string& path, const std::string& with) const {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Bearer(with) +
               "\r\nConnection: close\r\n\r\n";
    }
    // The status line of the whole answer a client got.
    static std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

    // While a flood's exports are held, another token's GET of a sensor is served (it reaches ChirpStack
    // and gets the route's answer), and the flood holds its token's share of the workers only.
    void expectAnotherTokenServed(const HeldCalls& held, const std::string& other) const {
        const std::size_t gets = standIn->calls(kGet).size();
        const auto reply = http("GET", std::string("/api/v1/sensors/") + kUnknown, {Bearer(other)});
        EXPECT_EQ(reply.status, 404) << reply.body;
        EXPECT_GT(standIn->calls(kGet).size(), gets);
        EXPECT_EQ(held.held(), 3);
    }

    std::string token;
};

// Eight clients' sensor lists held in ChirpStack: ping, login and global info on new connections are
// answered while every call is still held, as fast as before (printed beside their idle times); once
// ChirpStack answers, each held list gets its 200, and each that found no worker of its token's share in
// its turn got 503 with when to come back.
TEST_F(RouteWorkersProgramTest, QuickRoutesAreAnsweredWhileChirpStackHoldsEveryCall) {
    const auto idle = quickRoutes(token);
    HeldCalls held(*standIn, {kList, kGet});
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(clients.back()->send(get("/api/v1/sensors", token)));
    }
    ASSERT_TRUE(held.reached(1));
    const auto busy = quickRoutes(token);
    // Nothing was let go meanwhile: each was answered beside the held calls.
    EXPECT_GE(held.held(), 1);
    for (std::size_t i = 0; i < busy.size(); ++i) {
        EXPECT_EQ(busy[i].status, 200) << busy[i].name;
        std::printf("== %s: %.3f s idle, %.3f s with 8 sensor lists held in ChirpStack\n", busy[i].name,
                    idle[i].seconds, busy[i].seconds);
    }
    held.release();
    int listed = 0;
    for (const auto& client : clients) {
        bool ended = false;
        const std::string answer = client->receive(qim::testing::kPatience, ended);
        const std::string status = Status(answer);
        if (status == "HTTP/1.1 200 OK") {
            ++listed;
        } else {
            EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable") << answer.substr(0, 400);
            EXPECT_NE(answer.find("\r\nRetry-After: 10\r\n"), std::string::npos) << answer.substr(0, 400);
        }
    }
    // At least the token's share ran, and each held call was one of them.
    EXPECT_GE(listed, 3);
    EXPECT_GE(listed, held.held());
}

// One token's flood of sensor exports, held in ChirpStack, takes no more than its share of the workers:
// another token's GET of a sensor is served meanwhile (it reaches ChirpStack and gets the route's answer).
TEST_F(RouteWorkersProgramTest, OneTokensFloodLeavesRoomForAnother) {
    const std::string other = login();
    ASSERT_NE(other, token);
    HeldCalls held(*standIn, {kList});
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 16; ++i) {
        flood.push_back(std::make_unique<RawClient>(port));
        std::string requests;
        for (int j = 0; j < 4; ++j) {
            requests += "GET /api/v1/sensors/export/csv?profileType=tavrin HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        Bearer(token) + "\r\n\r\n";
        }
        ASSERT_TRUE(flood.back()->send(requests));
    }
    ASSERT_TRUE(held.reached(3));
    // The flood's own share only: its other requests wait their turn, or were refused.
    expectAnotherTokenServed(held, other);
    held.release();
}

// One token is one holder however its header spells the scheme's name: 3 sensor exports as "Bearer" and
// 3 as "bearer", held in ChirpStack, run 3 at once (the token's share of the 6 workers), so another
// login's token (a token of its own, though it logged in within the same second) gets its GET served.
TEST_F(RouteWorkersProgramTest, OneTokenSpeltTwoWaysHoldsOneShare) {
    const std::string other = login();
    ASSERT_NE(other, token);
    HeldCalls held(*standIn, {kList});
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 6; ++i) {
        flood.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(flood.back()->send(
            "GET /api/v1/sensors/export/csv?profileType=tavrin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Authorization: " +
            std::string(i % 2 == 0 ? "Bearer " : "bearer ") + token + "\r\n\r\n"));
    }
    ASSERT_TRUE(held.reached(3));
    expectAnotherTokenServed(held, other);
    held.release();
}

}  // namespace
}  // namespace qim::panel::testing
