// The front door's reading of a connection's bytes: what headers declare, what a body costs, where a
// request ends, the length a websocket frame announces; fed whole and one byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/panel-server/shell/RequestStreamReader.h"

namespace qim::panel {
namespace {

using Event = RequestStreamReader::Event;

// Feeds the bytes in pieces of that size and gathers the events.
std::vector<Event> Feed(RequestStreamReader& reader, const std::string& bytes, std::size_t piece) {
    std::vector<Event> events;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::string part = bytes.substr(at, piece);
        for (std::size_t done = 0; done < part.size();) {
            const auto step = reader.read(part.data() + done, part.size() - done);
            done += step.consumed;
            if (step.event != Event::None) {
                events.push_back(step.event);
            }
            if (step.event == Event::Malformed) {
                return events;
            }
        }
    }
    return events;
}

TEST(RequestStreamReaderTest, HeadersBodiesAndChunksAreReadInAnyPieces) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Event> events;
        std::string method;
        std::string path;
        std::uint64_t body;
        std::uint64_t chunks;
    };
    const std::string head = "POST /api/v1/firmware/update?x=1 HTTP/1.1\r\nHost: a\r\n";
    const std::vector<Case> cases = {
        {"no body",
         "\r\nGET /api/v1/ping HTTP/1.1\r\nHost: a\r\n\r\n",
         {Event::Started, Event::HeadersDone},
         "GET",
         "/api/v1/ping",
         0,
         0},
        {"declared length",
         head + "content-LENGTH:  5 \r\n\r\nhello",
         {Event::Started, Event::HeadersDone, Event::MessageDone},
         "POST",
         "/api/v1/firmware/update",
         5,
         0},
        {"chunked, extensions and trailers",
         head +
             "Transfer-Encoding: gzip, chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: v\r\n\r\n",
         {Event::Started, Event::HeadersDone, Event::MessageDone},
         "POST",
         "/api/v1/firmware/update",
         13,
         2},
        {"two pipelined",
         "GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi",
         {Event::Started, Event::HeadersDone, Event::Started, Event::HeadersDone, Event::MessageDone},
         "POST",
         "/b",
         2,
         0},
        {"length not a number",
         head + "Content-Length: 5x\r\n\r\n",
         {Event::Started, Event::Malformed},
         "POST",
         "/api/v1/firmware/update",
         0,
         0},
        {"two lengths",
         head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
         {Event::Started, Event::Malformed},
         "POST",
         "/api/v1/firmware/update",
         0,
         0},
        {"coding without chunked",
         head + "Transfer-Encoding: gzip\r\n\r\n",
         {Event::Started, Event::Malformed},
         "POST",
         "/api/v1/firmware/update",
         0,
         0},
        {"chunk size not hex",
         head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
         {Event::Started, Event::HeadersDone, Event::Malformed},
         "POST",
         "/api/v1/firmware/update",
         0,
         0},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            RequestStreamReader reader;
            EXPECT_EQ(Feed(reader, c.bytes, piece), c.events);
            EXPECT_EQ(reader.head().method, c.method);
            EXPECT_EQ(reader.head().path, c.path);
            EXPECT_EQ(reader.bodyBytes(), c.body);
            EXPECT_EQ(reader.chunks(), c.chunks);
        }
    }
}

// The cost counts a declared length as soon as the headers end (the library reserves it then), and a
// chunked body with its growth and a record per chunk.
TEST(RequestStreamReaderTest, CostCountsWhatTheLibraryHolds) {
    RequestStreamReader declared;
    const std::string head = "POST /u HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
    Feed(declared, head, head.size());
    EXPECT_EQ(declared.cost(), head.size() + 1000000);

    RequestStreamReader chunked;
    std::string bytes = "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::size_t headBytes = bytes.size();
    for (int i = 0; i < 1000; ++i) {
        bytes += "1\r\nx\r\n";
    }
    Feed(chunked, bytes, 3);
    EXPECT_EQ(chunked.chunks(), 1000u);
    EXPECT_EQ(chunked.cost(), headBytes + 1000 * RequestStreamReader::kChunkedBodyFactor +
                                  1000 * RequestStreamReader::kChunkRecordBytes);
}

// After an upgrade, each frame's announced length is seen before its payload, with all three length
// forms, masked or not.
TEST(RequestStreamReaderTest, WebsocketFramesAnnounceTheirLength) {
    std::string frames;
    frames += std::string("\x81\x85", 2) + "mask" + "hello";                         // 5, masked
    frames += std::string("\x82\x7e\x01\x00", 4) + std::string(256, 'b');            // 256
    frames += std::string("\x82\xff\x00\x00\x00\x00\x10\x00\x00\x00", 10) + "mask";  // 256 MiB, masked
    for (const std::size_t piece : {frames.size(), std::size_t{1}}) {
        RequestStreamReader r;
        r.startFrames();
        std::vector<std::uint64_t> lengths;
        for (std::size_t at = 0; at < frames.size(); at += piece) {
            const std::string part = frames.substr(at, piece);
            for (std::size_t done = 0; done < part.size();) {
                const auto step = r.read(part.data() + done, part.size() - done);
                done += step.consumed;
                if (step.event == Event::FrameHeader) {
                    lengths.push_back(r.frameLength());
                }
            }
        }
        EXPECT_EQ(lengths, (std::vector<std::uint64_t>{5, 256, 256ull * 1024 * 1024})) << piece;
    }
}

}  // namespace
}  // namespace qim::panel
