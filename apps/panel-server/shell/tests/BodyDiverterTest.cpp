// What the library reads when a route's body is written away as it arrives, for every way the bytes
// may be split between reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/panel-server/shell/BodyDiverter.h"

namespace qim::panel {
namespace {

struct Recorded : StoredBody {
    void write(const char* data, std::size_t size) override { bytes.append(data, size); }
    void finish() override { finished = true; }
    std::string bytes;
    bool finished = false;
};

struct Diverted {
    std::string library;  // what the library read, in order
    bool refused = false;
    std::vector<std::shared_ptr<Recorded>> stores;
    // What the library had read before the last byte of the input.
    std::string beforeLast;
    // Alive until the test is done: the bodies no route took go with it.
    std::unique_ptr<BodyDiverter> diverter;
};

// Stores the bodies of POST /fw.
Diverted Divert(const std::string& input, std::size_t split, const std::shared_ptr<StoredBodies>& stored) {
    Diverted run;
    auto stores = std::make_shared<std::vector<std::shared_ptr<Recorded>>>();
    run.diverter = std::make_unique<BodyDiverter>(
        [stores](const std::string& method, const std::string& path) -> std::shared_ptr<StoredBody> {
            if (method != "POST" || path != "/fw") {
                return nullptr;
            }
            stores->push_back(std::make_shared<Recorded>());
            return stores->back();
        },
        stored);
    BodyDiverter& diverter = *run.diverter;
    for (std::size_t at = 0; at < input.size() && !run.refused; at += split) {
        if (at + split >= input.size()) {
            run.beforeLast = run.library;
        }
        const std::string piece = input.substr(at, split);
        std::string out;
        switch (diverter.read(piece.data(), piece.size(), out)) {
            case BodyDiverter::Result::Same:
                EXPECT_TRUE(out.empty());
                run.library += piece;
                break;
            case BodyDiverter::Result::Changed:
                run.library += out;
                break;
            case BodyDiverter::Result::Refused:
            case BodyDiverter::Result::TokenEnded:
                run.refused = true;
                break;
        }
    }
    run.stores = *stores;
    return run;
}

// The library's text with each stored body's id replaced by "<id>", and the ids in order.
std::string WithoutIds(std::string text, std::vector<std::string>& ids) {
    const std::string header = std::string(StoredBodies::kHeader) + ": ";
    for (auto at = text.find(header); at != std::string::npos; at = text.find(header, at + 1)) {
        const auto end = text.find("\r\n", at);
        ids.push_back(text.substr(at + header.size(), end - at - header.size()));
        text.replace(at + header.size(), end - at - header.size(), "<id>");
    }
    return text;
}

TEST(BodyDiverter, TheLibraryReadsStoredRequestsWithoutTheirBodies) {
    const std::string kGet = "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string kJson = "POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    struct Case {
        const char* name;
        std::string input;
        std::string library;  // ids as "<id>"
        std::vector<std::string> bodies;
        bool refused = false;
    };
    const Case kCases[] = {
        {"requests of other routes pass as they came", "\r\n" + kGet + kJson, "\r\n" + kGet + kJson, {}},
        {"a stored body: length 0 and the id in place of the client's length, expectation and id",
         "POST /fw HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\nExpect: 100-continue\r\n"
         "x-gw-stored-body: forged\r\nContent-Type: application/octet-stream\r\n\r\nhello",
         "POST /fw HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n"
         "X-Gw-Stored-Body: <id>\r\n\r\n",
         {"hello"}},
        {"pipelined around a stored body, in order",
         kGet +
             "POST /fw HTTP/1.1\n\nPOST /fw HTTP/1.1\r\n"
             "Content-Length: 2\r\n\r\n\r\n" +
             kJson,
         kGet + "POST /fw HTTP/1.1\nContent-Length: 0\r\nX-Gw-Stored-Body: <id>\r\n\r\n" +
             "POST /fw HTTP/1.1\r\nContent-Length: 0\r\nX-Gw-Stored-Body: <id>\r\n\r\n" + kJson,
         {"", "\r\n"}},
        {"a chunked body for a stored route is refused",
         "POST /fw HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
         "",
         {},
         true},
    };
    for (const auto& c : kCases) {
        for (const std::size_t split : {std::size_t{1}, std::size_t{7}, c.input.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(split));
            const auto stored = std::make_shared<StoredBodies>();
            Diverted run = Divert(c.input, split, stored);
            std::vector<std::string> ids;
            EXPECT_EQ(WithoutIds(run.library, ids), c.library);
            EXPECT_EQ(run.refused, c.refused);
            ASSERT_EQ(ids.size(), c.bodies.size());
            ASSERT_EQ(run.stores.size(), c.bodies.size() + (c.refused ? 1 : 0));
            for (std::size_t i = 0; i < c.bodies.size(); ++i) {
                EXPECT_EQ(run.stores[i]->bytes, c.bodies[i]);
                EXPECT_TRUE(run.stores[i]->finished);
                EXPECT_EQ(stored->take(ids[i]), run.stores[i]);
                EXPECT_EQ(stored->take(ids[i]), nullptr);  // taken once
            }
            EXPECT_EQ(stored->take("forged"), nullptr);
            if (!c.bodies.empty() && split == 1) {
                // Nothing of the last stored request reaches the library before its body is whole.
                EXPECT_EQ(run.beforeLast.find("POST /fw HTTP/1.1\r\nHost"), std::string::npos);
            }
        }
    }
}

// A body no route took (its connection ended first) goes with its connection; so do the oldest of a
// connection that stores far more than its routes take.
TEST(BodyDiverter, BodiesNoRouteTookGoWithTheirConnection) {
    const auto stored = std::make_shared<StoredBodies>();
    std::string many;
    for (int i = 0; i < 20; ++i) {
        many += "POST /fw HTTP/1.1\r\nContent-Length: 1\r\n\r\nx";
    }
    Diverted run = Divert(many, many.size(), stored);
    EXPECT_EQ(run.stores.size(), 20u);
    run.diverter.reset();
    EXPECT_EQ(stored->size(), 0u);
    std::vector<std::string> ids;
    WithoutIds(run.library, ids);
    EXPECT_EQ(ids.size(), 20u);

    BodyDiverter open([](const std::string&, const std::string&) { return std::make_shared<Recorded>(); },
                      stored);
    std::string out;
    for (int i = 0; i < 20; ++i) {
        open.read(many.data(), many.size() / 20, out);
    }
    EXPECT_LE(stored->size(), 8u);
    EXPECT_GE(stored->size(), 1u);
}

// After the upgrade to a websocket every byte is the library's as it came.
TEST(BodyDiverter, AWebsocketsFramesPassAsTheyCame) {
    BodyDiverter diverter([](const std::string&, const std::string&) { return std::make_shared<Recorded>(); },
                          std::make_shared<StoredBodies>());
    diverter.stop();
    const std::string frames = "\x81\x85\x00\x00\x00\x00hello\nPOST /fw HTTP/1.1\r\n\r\n";
    std::string out;
    EXPECT_EQ(diverter.read(frames.data(), frames.size(), out), BodyDiverter::Result::Same);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qim::panel
