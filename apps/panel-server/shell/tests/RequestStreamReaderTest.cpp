// The front door's reading of a connection's bytes: what headers declare, where they end (as the server
// library reads them), the length a websocket frame announces; fed whole and one byte at a time.
#include <gtest/gtest.h>

#include <array>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "apps/panel-server/shell/RequestStreamReader.h"
#include "testing/FuzzMutation.h"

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

TEST(RequestStreamReaderTest, HeadersAreReadInAnyPieces) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Event> events;
        std::string method;
        std::string path;
        std::optional<std::uint64_t> length;
        bool chunked;
    };
    const std::string head = "POST /api/v1/firmware/update?x=1 HTTP/1.1\r\nHost: a\r\n";
    const std::vector<Case> cases = {
        {"no body",
         "\r\nGET /api/v1/ping HTTP/1.1\r\nHost: a\r\n\r\n",
         {Event::Started, Event::HeadersDone},
         "GET",
         "/api/v1/ping",
         std::nullopt,
         false},
        {"declared length",
         head + "content-LENGTH:  5 \r\n\r\n",
         {Event::Started, Event::HeadersDone},
         "POST",
         "/api/v1/firmware/update",
         5,
         false},
        {"chunked after another coding",
         head + "Transfer-Encoding: gzip, chunked\r\n\r\n",
         {Event::Started, Event::HeadersDone},
         "POST",
         "/api/v1/firmware/update",
         std::nullopt,
         true},
        {"two pipelined",
         "GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\n",
         {Event::Started, Event::HeadersDone, Event::Started, Event::HeadersDone},
         "POST",
         "/b",
         2,
         false},
        {"length not a number",
         head + "Content-Length: 5x\r\n\r\n",
         {Event::Started, Event::Malformed},
         "POST",
         "/api/v1/firmware/update",
         std::nullopt,
         false},
        {"two lengths",
         head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
         {Event::Started, Event::Malformed},
         "POST",
         "/api/v1/firmware/update",
         5,
         false},
        {"coding without chunked",
         head + "Transfer-Encoding: gzip\r\n\r\n",
         {Event::Started, Event::Malformed},
         "POST",
         "/api/v1/firmware/update",
         std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            RequestStreamReader reader;
            EXPECT_EQ(Feed(reader, c.bytes, piece), c.events);
            EXPECT_EQ(reader.head().method, c.method);
            EXPECT_EQ(reader.head().path, c.path);
            EXPECT_EQ(reader.head().contentLength, c.length);
            EXPECT_EQ(reader.head().chunked, c.chunked);
        }
    }
}

// What the checks refuse from the whole headers: a field's line longer than is kept (its value is not
// what was sent), the Host fields and the credentials given more than once, the version.
TEST(RequestStreamReaderTest, LongLinesHostsAndCredentialsAreNoted) {
    struct Case {
        const char* name;
        std::string bytes;
        bool cut;
        std::size_t hosts;
        std::size_t authorizations;
        int version;
    };
    const std::string kept(RequestStreamReader::kKeptLineBytes - 1, ' ');
    const std::vector<Case> cases = {
        {"plain", "GET /a HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer x\r\n\r\n", false, 1, 1, 11},
        {"blanks before a length", "POST /a HTTP/1.1\r\nContent-Length:" + kept + " 268435456\r\n\r\n", true,
         0, 0, 11},
        {"a value just kept", "GET /a HTTP/1.0\r\nX:" + kept + "x\r\n\r\n", false, 0, 0, 10},
        {"two hosts, two credentials",
         "GET /a HTTP/1.1\r\nHost: a\r\nhost: b\r\nAuthorization: a\r\nAUTHORIZATION: b\r\n\r\n", false, 2, 2,
         11},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {c.bytes.size(), std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            RequestStreamReader reader;
            EXPECT_EQ(Feed(reader, c.bytes, piece).back(), Event::HeadersDone);
            EXPECT_EQ(reader.head().cut, c.cut);
            EXPECT_EQ(reader.head().hosts, c.hosts);
            EXPECT_EQ(reader.head().authorizations, c.authorizations);
            EXPECT_EQ(reader.head().version, c.version);
        }
    }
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

// A close frame's status code is read unmasked, after the frames before it, in any pieces; a close frame
// without a code has none to read.
TEST(RequestStreamReaderTest, CloseFramesTellTheirCode) {
    const std::string mask = "\x11\x22\x33\x44";
    std::string frames = std::string("\x81\x83", 2) + mask + "abc";
    frames += std::string("\x88\x80", 2) + mask;  // no code
    // 5000 (0x1388) and a reason, masked
    frames += std::string("\x88\x83", 2) + mask + static_cast<char>(0x13 ^ 0x11) +
              static_cast<char>(0x88 ^ 0x22) + static_cast<char>('x' ^ 0x33);
    frames += std::string("\x88\x02\x03\xe8", 4);  // 1000, unmasked
    for (const std::size_t piece : {frames.size(), std::size_t{1}}) {
        RequestStreamReader r;
        r.startFrames();
        std::vector<std::uint16_t> codes;
        for (std::size_t at = 0; at < frames.size(); at += piece) {
            const std::string part = frames.substr(at, piece);
            for (std::size_t done = 0; done < part.size();) {
                const auto step = r.read(part.data() + done, part.size() - done);
                done += step.consumed;
                if (step.event == Event::CloseCode) {
                    codes.push_back(r.closeCode());
                }
            }
        }
        EXPECT_EQ(codes, (std::vector<std::uint16_t>{5000, 1000})) << piece;
    }
}

// A chunked body read by the gate's grammar: where it ends (the empty line after its trailers), what it
// holds back of its last chunk until that is whole, and the chunk lines it refuses, in any pieces.
TEST(RequestStreamReaderTest, ChunkedBodiesAreReadInTheStrictGrammar) {
    const auto read = [](const std::string& bytes, std::size_t piece,
                         std::uint64_t* heldBeforeEnd = nullptr) {
        RequestStreamReader reader;
        reader.startChunks();
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t end = std::min(bytes.size(), (at / piece + 1) * piece);
            const auto step = reader.read(bytes.data() + at, end - at);
            at += step.consumed;
            if (step.event == Event::Malformed) {
                return std::string("refused at ") + std::to_string(at);
            }
            if (step.event == Event::BodyDone) {
                return "ends at " + std::to_string(at);
            }
            if (heldBeforeEnd != nullptr) {
                *heldBeforeEnd = reader.heldBytes();
            }
        }
        return std::string("open");
    };
    const std::string data = "3;x=\"a;b\\\"c\"\r\nabc\r\n10\r\n0123456789abcdef\r\n";
    const std::pair<std::string, std::string> kCases[] = {
        {data + "0\r\n\r\nGET /", "ends at " + std::to_string(data.size() + 5)},
        {data + "000;z\r\nT: v\r\n\r\n", "ends at " + std::to_string(data.size() + 15)},
        {data + "0\r\nT: v\r\n", "open"},
        {"5;a=\"b;c\r\nhello\r\n0\r\n\r\n", "refused at 9"},  // a quoted string open at the line end
        {"5;a=\"b\r\"\r\nhello\r\n0\r\n\r\n", "refused at 7"},
        {"5\nhello\r\n0\r\n\r\n", "refused at 2"},
        {"5\r\nhelloX\r\n0\r\n\r\n", "refused at 9"},
        {";a\r\n", "refused at 1"},
        {std::string(17, 'f') + "\r\n", "refused at 17"},
        {"1;" + std::string(RequestStreamReader::kKeptLineBytes, 'e') + "\r\n", "refused at 8193"},
        {"0\r\nT: a\x01\r\n\r\n", "refused at 8"},
    };
    for (const auto& [bytes, outcome] : kCases) {
        for (const std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{4}}) {
            EXPECT_EQ(read(bytes, piece), outcome) << bytes.substr(0, 40) << ", pieces of " << piece;
        }
    }
    std::uint64_t held = 0;
    EXPECT_EQ(read(data + "0\r\nT: v\r\n", 1, &held), "open");
    EXPECT_EQ(held, 9u);  // the last chunk and its trailer, not yet whole
}

// Requests outside the strict grammar, each refused where its fault is read; one byte at a time too.
TEST(RequestStreamReaderTest, RequestsOutsideTheStrictGrammarAreRefused) {
    const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n";
    const std::string post = "POST /a HTTP/1.1\r\nHost: x\r\n";
    const std::pair<const char*, std::string> kCases[] = {
        {"space before a colon", post + "Content-Length : 5\r\n\r\nhello"},
        {"tab before a colon", post + "Transfer-Encoding\t: chunked\r\n\r\n0\r\n\r\n"},
        {"name not a token", get + "X(y): 1\r\n\r\n"},
        {"empty name", get + ": 1\r\n\r\n"},
        {"folded value", get + "X: a\r\n b\r\n\r\n"},
        {"folded first field", "GET /a HTTP/1.1\r\n Host: x\r\n\r\n"},
        {"control character in a value", get + "X: a\x01b\r\n\r\n"},
        {"CR alone in a value", get + "X: a\rb\r\n\r\n"},
        {"length with a sign", post + "Content-Length: +5\r\n\r\nhello"},
        {"length as a list", post + "Content-Length: 5, 5\r\n\r\nhello"},
        {"two different lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello"},
        {"length beside chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"chunked beside length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"},
        {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n"},
        {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n"},
        {"two coding fields", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"unknown coding alone", post + "Transfer-Encoding: identity\r\n\r\n"},
        {"two spaces after the method", "GET  /a HTTP/1.1\r\n\r\n"},
        {"no version", "GET /a\r\n\r\n"},
        {"version not HTTP/d.d", "GET /a HTTP/1.10\r\n\r\n"},
        {"space after the version", "GET /a HTTP/1.1 \r\n\r\n"},
        {"method not a token", "G(T /a HTTP/1.1\r\n\r\n"},
        {"space in the target", "GET /a b HTTP/1.1\r\n\r\n"},
        {"request line begins with a space", " GET /a HTTP/1.1\r\n\r\n"},
    };
    for (const auto& [name, bytes] : kCases) {
        for (const std::size_t piece : {bytes.size(), std::size_t{1}}) {
            SCOPED_TRACE(std::string(name) + ", pieces of " + std::to_string(piece));
            RequestStreamReader reader;
            const auto events = Feed(reader, bytes, piece);
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back(), Event::Malformed);
        }
    }
}

// Where each request of a stream ends, where its headers end and how long its body is: as read by the
// gate, and as read by the server library's parser (Beast's, as the connection runs it: a parser of its
// own for each request, the body into a buffer a piece at a time, no limit on the body's length). Reading
// stops at the first refusal, after an upgrade request, and after a request that does not keep the
// connection, which the connection answers and closes.
struct Framing {
    struct Message {
        std::size_t headersEnd = 0;
        std::size_t end = 0;  // 0: not whole
        std::uint64_t body = 0;
    };
    std::vector<Message> messages;
    bool refused = false;
    bool closed = false;  // the connection reads no more after the last request
};

Framing LibraryFraming(const std::string& bytes) {
    namespace http = boost::beast::http;
    Framing framing;
    for (std::size_t at = 0; at < bytes.size() && !framing.closed;) {
        auto& message = framing.messages.emplace_back();
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(bytes.size() + 1));
        parser.body_limit(boost::none);
        boost::beast::error_code error;
        // The headers, offered one more byte at a time, so that where they end is the byte that ended them.
        for (std::size_t length = 1; at + length <= bytes.size() && !parser.is_header_done(); ++length) {
            const std::size_t used = parser.put(boost::asio::buffer(bytes.data() + at, length), error);
            if (error == http::error::need_more) {
                error = {};
                continue;
            }
            if (error) {
                framing.refused = true;
                return framing;
            }
            at += used;
            message.headersEnd = at;
        }
        if (!parser.is_header_done()) {
            return framing;  // not whole
        }
        // The body, into a buffer of a few bytes, until the request is done or the stream ends.
        std::array<char, 7> piece{};
        for (bool progress = true; !parser.is_done() && at < bytes.size() && progress;) {
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
            const std::size_t used =
                parser.put(boost::asio::buffer(bytes.data() + at, bytes.size() - at), error);
            const std::size_t got = piece.size() - parser.get().body().size;
            at += used;
            message.body += got;
            // Without progress, what is left is a part the parser waits to see whole.
            progress = used > 0 || got > 0;
            if (error == http::error::need_buffer || error == http::error::need_more) {
                error = {};
            } else if (error) {
                framing.refused = true;
                return framing;
            }
        }
        if (!parser.is_done()) {
            return framing;  // not whole
        }
        message.end = at;
        framing.closed = parser.upgrade() || !parser.get().keep_alive();
    }
    return framing;
}

// The gate reads each request's headers; the body is then the library's, as the connection hands it
// on, so the gate reads on where the library ends the request. A chunked body's length is the library's.
Framing GateFraming(const std::string& bytes, const Framing& library) {
    Framing framing;
    RequestStreamReader reader;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto step = reader.read(bytes.data() + at, bytes.size() - at);
        at += step.consumed;
        if (step.event == Event::Started) {
            framing.messages.emplace_back();
        } else if (step.event == Event::Malformed) {
            framing.refused = true;
            return framing;
        } else if (step.event == Event::HeadersDone) {
            const std::size_t m = framing.messages.size() - 1;
            auto& message = framing.messages.back();
            message.headersEnd = at;
            if (m >= library.messages.size() || library.messages[m].end == 0) {
                // Not whole in the stream: only where its headers end is compared.
                message.body = m < library.messages.size() ? library.messages[m].body : 0;
                return framing;
            }
            if (reader.head().chunked) {
                // The chunks are read by the gate's grammar, up to where the body ends.
                message.body = library.messages[m].body;
                reader.startChunks();
                continue;
            }
            message.end = library.messages[m].end;
            message.body = reader.head().contentLength.value_or(0);
            at = message.end;
        } else if (step.event == Event::BodyDone) {
            framing.messages.back().end = at;
        }
    }
    return framing;
}

// A few thousand mutated request streams: wherever the gate reads a request the library takes, the length
// the gate reads is the body the library reads, and both end it at the same byte. A request the gate
// refuses never reaches the library, so the library's reading of what follows does not matter. The
// connection hands the library the headers as the gate read them and refuses the request unless the
// library ends them at the same byte (the library reads no line that ends in LF alone, which the gate
// takes): such a request never reaches a route either, and neither does anything after it.
TEST(RequestStreamReaderTest, TheGateFramesEveryRequestAsTheLibraryDoes) {
    const std::vector<std::string> seeds = {
        "GET /api/v1/ping HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer x.y.z\r\n\r\n",
        "POST /api/v1/login HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
        "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n"
        "0\r\nT: v\r\n\r\n",
        "HEAD /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"
        "GET /c HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "\r\nPUT /d HTTP/1.1\nContent-Length: 3\nX-Y:\t v \n\nabc",
        "POST /e HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"
        "GET /f HTTP/1.1\r\n\r\n",
        "POST /g HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;a=\"b;c\";d\r\nxy\r\n00\r\n\r\n"
        "HEAD /h HTTP/1.1\r\n\r\n",
    };
    std::vector<std::vector<std::uint8_t>> seedBytes;
    for (const auto& seed : seeds) {
        seedBytes.emplace_back(seed.begin(), seed.end());
    }
    const std::uint8_t interesting[] = {' ', ':', '\r', '\n', '\t', ';', ',', '0', 'f', 0, 0x7f, 0x80, 0xff};
    std::mt19937 rng(54);
    int compared = 0;
    int refusedByTheConnection = 0;
    for (int round = 0; round < 4000; ++round) {
        const auto& seed = seedBytes[static_cast<std::size_t>(round) % seedBytes.size()];
        const auto mutated = testing::Mutate(seed, seedBytes, interesting, rng);
        const std::string bytes(mutated.begin(), mutated.end());
        const Framing library = LibraryFraming(bytes);
        const Framing gate = GateFraming(bytes, library);
        for (std::size_t m = 0; m < gate.messages.size(); ++m) {
            const bool gateRefusedIt = gate.refused && m + 1 == gate.messages.size();
            const bool libraryRefusedIt = library.refused && m + 1 >= library.messages.size();
            const bool libraryClosed = library.closed && m >= library.messages.size();
            if (gateRefusedIt || libraryRefusedIt || libraryClosed) {
                break;
            }
            const auto want = m < library.messages.size() ? library.messages[m] : Framing::Message{};
            const auto& got = gate.messages[m];
            if (got.headersEnd != want.headersEnd) {
                ++refusedByTheConnection;
                break;
            }
            ++compared;
            ASSERT_EQ(got.end, want.end) << "round " << round << ", request " << m << ": " << bytes;
            ASSERT_EQ(got.body, want.body) << "round " << round << ", request " << m << ": " << bytes;
        }
    }
    EXPECT_GT(compared, 1000);
    std::printf(
        "== %d requests framed alike by the gate and the library; %d the connection refuses, as the "
        "library ends their headers elsewhere\n",
        compared, refusedByTheConnection);
}

}  // namespace
}  // namespace qim::panel
