// One HTTP connection's bytes to panel-server's front door: in reads whose sizes come from the input,
// through the connection gate with the limits the server runs with, on a clock the target steps, the
// library answering each whole request (a GET of "/ws" is upgraded to a websocket). Beside it, where the
// gate's stream reader lets a request through, the server library's own parser (http_parser) must frame
// it the same: its headers, its body and its end at the same byte.

#include <http_parser.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/panel-server/shell/ConnectionGate.h"
#include "apps/panel-server/shell/HttpServerManager.h"
#include "apps/panel-server/shell/RequestStreamReader.h"
#include "fuzz/common/Quiet.h"

namespace {

using qim::panel::ConnectionGate;
using qim::panel::HttpServerManager;
using qim::panel::RequestStreamReader;
using Event = RequestStreamReader::Event;

// Where each request of a stream ends, where its headers end and how long its body is.
struct Framing {
    struct Message {
        std::size_t headersEnd = 0;
        std::size_t end = 0;  // 0: not whole
        std::uint64_t body = 0;
        bool connect = false;  // the gate's reading of the method
    };
    std::vector<Message> messages;
    bool refused = false;
    bool upgraded = false;  // the library reads no more after the last request
};

// Fed one byte at a time, so that each callback knows its offset.
Framing LibraryFraming(const std::string& bytes) {
    struct State {
        Framing framing;
        std::size_t at = 0;
    } state;
    http_parser_settings settings{};
    settings.on_message_begin = [](http_parser* p) {
        static_cast<State*>(p->data)->framing.messages.emplace_back();
        return 0;
    };
    settings.on_headers_complete = [](http_parser* p) {
        auto* s = static_cast<State*>(p->data);
        s->framing.messages.back().headersEnd = s->at + 1;
        return 0;
    };
    settings.on_body = [](http_parser* p, const char*, std::size_t length) {
        static_cast<State*>(p->data)->framing.messages.back().body += length;
        return 0;
    };
    settings.on_message_complete = [](http_parser* p) {
        auto* s = static_cast<State*>(p->data);
        s->framing.messages.back().end = s->at + 1;
        return 0;
    };
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &state;
    for (; state.at < bytes.size(); ++state.at) {
        http_parser_execute(&parser, &settings, bytes.data() + state.at, 1);
        if (HTTP_PARSER_ERRNO(&parser) != HPE_OK) {
            state.framing.refused = true;
            break;
        }
        // An upgrade takes the bytes after the request: its headers and its body, if it declares one
        // (a CONNECT has none), are still the library's.
        if (parser.upgrade != 0 && !state.framing.messages.empty() &&
            state.framing.messages.back().end != 0) {
            state.framing.upgraded = true;
            break;
        }
    }
    return state.framing;
}

Framing GateFraming(const std::string& bytes) {
    Framing framing;
    RequestStreamReader reader;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto step = reader.read(bytes.data() + at, bytes.size() - at);
        if (step.consumed == 0 && step.event == Event::None) {
            __builtin_trap();  // no progress
        }
        at += step.consumed;
        switch (step.event) {
            case Event::Started:
                framing.messages.emplace_back();
                break;
            case Event::HeadersDone:
                framing.messages.back().headersEnd = at;
                framing.messages.back().connect = reader.head().method == "CONNECT";
                if (reader.phase() == RequestStreamReader::Phase::Complete) {
                    framing.messages.back().end = at;
                }
                break;
            case Event::MessageDone:
                framing.messages.back().end = at;
                break;
            case Event::Malformed:
                framing.refused = true;
                return framing;
            default:
                break;
        }
        if (!framing.messages.empty()) {
            framing.messages.back().body = reader.bodyBytes();
        }
    }
    return framing;
}

void CompareFraming(const std::string& bytes) {
    const Framing library = LibraryFraming(bytes);
    const Framing gate = GateFraming(bytes);
    for (std::size_t m = 0; m < gate.messages.size(); ++m) {
        const bool gateRefusedIt = gate.refused && m + 1 == gate.messages.size();
        const bool libraryRefusedIt = library.refused && m + 1 >= library.messages.size();
        const bool libraryUpgraded = library.upgraded && m >= library.messages.size();
        if (gateRefusedIt || libraryRefusedIt || libraryUpgraded) {
            return;
        }
        const auto want = m < library.messages.size() ? library.messages[m] : Framing::Message{};
        const auto& got = gate.messages[m];
        if (got.connect) {
            // Known apart: the library ends a CONNECT at its headers, whatever length it declares, and
            // hands what follows on as another protocol; the gate reads the declared body. No route
            // takes a CONNECT. Only its headers are compared.
            if (got.headersEnd != want.headersEnd) {
                __builtin_trap();
            }
            return;
        }
        if (got.headersEnd != want.headersEnd || got.end != want.end || got.body != want.body) {
            std::fprintf(stderr,
                         "request %zu framed otherwise: gate headers end %zu, end %zu, body %llu; library "
                         "headers end %zu, end %zu, body %llu%s\n",
                         m, got.headersEnd, got.end, static_cast<unsigned long long>(got.body),
                         want.headersEnd, want.end, static_cast<unsigned long long>(want.body),
                         library.upgraded ? " (upgraded)" : "");
            __builtin_trap();  // the gate passes a request the library frames otherwise
        }
    }
}

using qim::fuzz::Quiet;

ConnectionGate::Limits ServerLimits() {
    ConnectionGate::Limits limits;
    limits.connections = HttpServerManager::kMaxConnections;
    limits.connectionsPerAddress = HttpServerManager::kMaxConnectionsPerAddress;
    limits.idle = HttpServerManager::kIdleTimeLimit;
    limits.headers = HttpServerManager::kHeaderTimeLimit;
    limits.minBodyRate = HttpServerManager::kMinBodyRate;
    limits.bodyRateWindow = HttpServerManager::kBodyRateWindow;
    limits.ordinaryMessageBytes = HttpServerManager::kOrdinaryRequestBytes;
    limits.largeMessages = HttpServerManager::kMaxLargeRequests;
    limits.largeMessagesPerAddress = HttpServerManager::kMaxLargeRequestsPerAddress;
    limits.largestBodyBytes = HttpServerManager::kMaxHeldBodyBytes;
    limits.headerBytes = HttpServerManager::kMaxHeaderBytes;
    limits.wsFrameBytes = HttpServerManager::kMaxWsFrameBytes;
    limits.whole = HttpServerManager::kRequestTimeout;
    // The server's route limits (HttpServerManager::BodyLimit, which lives with the routes).
    limits.routeBodyLimit = [](const std::string& method, const std::string& path) -> std::uint64_t {
        if (method == "POST" && path == "/api/v1/login") {
            return HttpServerManager::kMaxLoginBodyBytes;
        }
        if (method == "POST" && path == "/api/v1/firmware/update") {
            return HttpServerManager::kMaxRequestBodyBytes;
        }
        if (method == "POST" && path == "/api/v1/sensors-profiles/import/zip") {
            return HttpServerManager::kMaxZipBodyBytes;
        }
        return HttpServerManager::kMaxJsonBodyBytes;
    };
    limits.credentialsVerify = [](const std::string& authorization) {
        return authorization == "Bearer good.token.here";
    };
    return limits;
}

struct Door {
    ConnectionGate::TimePoint now = ConnectionGate::TimePoint{} + std::chrono::hours(1);
    ConnectionGate gate{Quiet(), ServerLimits(), [this] { return now; }, [](int) {}};
    std::uint16_t port = 1;
};

// The bytes through the gate as the server's sockets hand them over.
void ThroughTheGate(Door& door, const std::string& bytes) {
    const ConnectionGate::Peer peer{"192.0.2.7", door.port++};
    if (!door.gate.admit(peer)) {
        return;
    }
    const auto entry = door.gate.enter(7, peer);
    if (!entry) {
        return;
    }
    std::size_t at = 0;
    std::size_t piece = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes[0]) % 61;
    while (at < bytes.size()) {
        door.gate.readStarted(*entry);
        const std::size_t n = std::min(piece, bytes.size() - at);
        const auto decision = door.gate.received(*entry, bytes.data() + at, n);
        if (decision.verdict != ConnectionGate::Verdict::Pass) {
            if (decision.passBytes > n) {
                __builtin_trap();
            }
            if (decision.verdict == ConnectionGate::Verdict::Answer) {
                door.gate.answering(*entry);
                door.gate.answerWritten(*entry);
            }
            break;
        }
        at += n;
        piece = 1 + (piece * 13 + n) % 97;
        if (entry->reader.phase() == RequestStreamReader::Phase::Complete) {
            const auto head = entry->reader.head();
            door.gate.answering(*entry);
            if (head.method == "GET" && head.path == "/ws") {
                door.gate.upgrading(peer, [] {});
            }
        }
        door.now += std::chrono::milliseconds(piece * 37);
        door.gate.sweep();
    }
    door.gate.leave(entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Door door;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ThroughTheGate(door, bytes);
    CompareFraming(bytes);
    return 0;
}
