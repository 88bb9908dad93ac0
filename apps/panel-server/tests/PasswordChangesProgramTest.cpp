// Password changes of the real panel-server that race each other: two operators changing the one
// password at once, or the two requests of a double click.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "apps/panel-server/tests/PanelServerFixture.h"
#include "apps/panel-server/tests/RawClient.h"
#include "testing/WaitFor.h"

namespace qim::panel::testing {
namespace {

using nlohmann::json;

// The generation after the "#" of the stored hash; 0 for a hash without one.
std::uint64_t StoredGeneration(const std::string& stored) {
    const auto mark = stored.rfind('#');
    return mark == std::string::npos ? 0 : std::strtoull(stored.c_str() + mark + 1, nullptr, 10);
}

// The status and the body of the answer (status -1 when none came whole within the patience).
std::pair<int, std::string> ReadAnswer(const RawClient& client) {
    bool ended = false;
    std::string got = client.receive(qim::testing::kPatience, ended, std::string::npos, "\r\n\r\n");
    const auto end = got.find("\r\n\r\n");
    const auto field = got.find("\r\nContent-Length: ");
    if (got.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos || field == std::string::npos ||
        field > end) {
        return {-1, got};
    }
    const std::size_t whole = end + 4 + std::strtoull(got.c_str() + field + 18, nullptr, 10);
    if (got.size() < whole && !ended) {
        got += client.receive(qim::testing::kPatience, ended, whole - got.size());
    }
    if (got.size() < whole) {
        return {-1, got};
    }
    return {std::atoi(got.c_str() + 9), got.substr(end + 4, whole - end - 4)};
}

// Two changes of the one password, each with a token of its own, reach the server at once (both requests
// whole but for their last byte, then the last bytes back to back). Of two changes checked against one
// stored hash exactly one is stored: it is answered 200 and the other 409 with its JSON body, the stored
// generation goes up by one, and afterwards only the winner's new password logs in, neither the old one
// nor the loser's. A change whose current password was checked only once the other was stored did not
// race (it is answered 400 "The password is invalid"); such rounds are run again, a bounded number of
// times.
TEST_F(PanelServerTest, OfTwoPasswordChangesAtOnceExactlyOneIsStored) {
    startServer();
    constexpr int kRaces = 5;
    constexpr int kMostRounds = 25;
    const json kChangedMeanwhile = {
        {"code", 1}, {"source", "password"}, {"message", "The password was changed meanwhile; log in again"}};
    const json kInvalid = {{"code", 3}, {"source", "password"}, {"message", "The password is invalid"}};
    std::string current = kPassword;
    std::string tokens[2] = {login(), login()};
    int races = 0;
    int round = 0;
    for (; round < kMostRounds && races < kRaces; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::uint64_t before = StoredGeneration(storedConf("webui.password.argon2-encoded"));
        const std::string tried[2] = {"Left-Horse-" + std::to_string(round),
                                      "Right-Horse-" + std::to_string(round)};
        RawClient clients[2] = {RawClient(port), RawClient(port)};
        std::string requests[2];
        for (int i = 0; i < 2; ++i) {
            const std::string body = json({{"currentPassword", current}, {"newPassword", tried[i]}}).dump();
            requests[i] = "PUT /api/v1/users/me/password HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          Bearer(tokens[i]) +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
            ASSERT_TRUE(clients[i].connected());
            ASSERT_TRUE(clients[i].send(requests[i].substr(0, requests[i].size() - 1)));
        }
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(clients[i].send(requests[i].substr(requests[i].size() - 1)));
        }
        const std::pair<int, std::string> answers[2] = {ReadAnswer(clients[0]), ReadAnswer(clients[1])};

        const int winner = answers[0].first == 200 ? 0 : 1;
        const int loser = 1 - winner;
        ASSERT_EQ(answers[winner].first, 200) << answers[0].second << "\n" << answers[1].second;
        const bool raced = answers[loser].first == 409;
        if (raced) {
            ++races;
            EXPECT_EQ(json::parse(answers[loser].second, nullptr, false), kChangedMeanwhile);
        } else {
            ASSERT_EQ(answers[loser].first, 400) << answers[loser].second;
            EXPECT_EQ(json::parse(answers[loser].second, nullptr, false), kInvalid);
        }
        EXPECT_EQ(StoredGeneration(storedConf("webui.password.argon2-encoded")), before + 1);
        // Wrong passwords first, then the right one, whose login forgets the failures (at most two in a
        // row stay below the throttle's free ones).
        for (const std::string& refused : {current, tried[loser]}) {
            EXPECT_EQ(http("POST", "/api/v1/login", {}, json({{"password", refused}}).dump()).status, 400);
        }
        const json reply = json::parse(answers[winner].second, nullptr, false);
        const std::string renewed = reply.is_object() ? reply.value("token", "") : "";
        ASSERT_FALSE(renewed.empty()) << answers[winner].second;
        const std::string fresh = login(tried[winner]);
        for (const std::string& ended : tokens) {
            EXPECT_EQ(http("GET", "/api/v1/global-info", {Bearer(ended)}).status, 401);
        }
        for (const std::string& valid : {renewed, fresh}) {
            EXPECT_EQ(http("GET", "/api/v1/statistics", {Bearer(valid)}).status, 200);
        }
        current = tried[winner];
        tokens[0] = renewed;
        tokens[1] = fresh;
    }
    std::printf("== %d of %d rounds raced (%d wanted)\n", races, round, kRaces);
    EXPECT_EQ(races, kRaces);
}

}  // namespace
}  // namespace qim::panel::testing
