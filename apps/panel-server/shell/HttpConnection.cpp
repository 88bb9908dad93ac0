// The HTTP half of the server, on Beast's parser: one connection's loop.
#include "apps/panel-server/shell/HttpConnection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "apps/panel-server/shell/BodySource.h"
#include "apps/panel-server/shell/HeaderChecks.h"
#include "apps/panel-server/shell/HttpAnswer.h"
#include "apps/panel-server/shell/RequestStreamReader.h"
#include "apps/panel-server/shell/WebSocketSession.h"
#include "apps/panel-server/shell/WorkDone.h"

namespace qim::panel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using TimePoint = ConnectionGate::TimePoint;
using Duration = ConnectionGate::Duration;

// What one read takes from the socket at most; the connection's buffer holds a request's headers and
// one such read.
constexpr std::size_t kReadBytes = 16 * 1024;
// What an answer made by its source costs the connection at most: the piece being written.
constexpr std::size_t kAnswerPieceBytes = 64 * 1024;
// How long a peer that got its last answer may take to close its end.
constexpr std::chrono::seconds kLastWordLimit{5};
// A path is matched segment by segment; the API's own paths are far shorter.
constexpr std::size_t kMaxPathLength = 2048;

// The request of a websocket path that the stream's handshake would refuse, refused as it would be (400,
// or 426 for another protocol version), before the connection takes a place; none for an upgrade.
std::optional<RestResponse> NoUpgrade(const std::string& method,
                                      const http::request<http::buffer_body>& request) {
    // The stream keeps a key of at most this many characters (a 16-byte nonce in base64).
    constexpr std::size_t kKeyCharacters = 24;
    const auto key = request.find(http::field::sec_websocket_key);
    if (request.version() != 11 || method != "GET" || request.count(http::field::host) == 0 ||
        !http::token_list{request[http::field::connection]}.exists("upgrade") ||
        !http::token_list{request[http::field::upgrade]}.exists("websocket") || key == request.end() ||
        key->value().size() > kKeyCharacters || request.count(http::field::sec_websocket_version) == 0) {
        return HttpRouter::ErrorAnswer(400, "The request is no websocket upgrade this server takes");
    }
    if (request[http::field::sec_websocket_version] != "13") {
        RestResponse answer = HttpRouter::ErrorAnswer(426, "This server speaks websocket version 13");
        answer.headers.emplace_back("Sec-WebSocket-Version", "13");
        return answer;
    }
    return std::nullopt;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<HttpServerShared> server, tcp::socket socket)
        : server_(std::move(server)),
          settings_(server_->settings),
          gate_(server_->gate),
          socket_(std::move(socket)),
          executor_(socket_.get_executor()),
          watchdog_(executor_),
          buffer_(static_cast<std::size_t>(settings_.maxHeaderBytes) + 2 * kReadBytes),
          checks_(settings_, gate_) {}

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        beast::error_code error;
        const auto endpoint = socket_.remote_endpoint(error);
        if (error) {
            co_return;  // gone before its first look
        }
        peer_ = {endpoint.address().to_string(), endpoint.port()};
        peerText_ = peer_.address + ":" + std::to_string(peer_.port);
        // The closer holds no executor: the gate may outlive the server's run. Whether the client's
        // request waits to be read already is the kernel's to say, however busy this server is.
        const bool speaking = socket_.available(error) > 0 && !error;
        entry_ = gate_.admit(
            peer_,
            [weak = weak_from_this()] {
                if (const auto connection = weak.lock()) {
                    asio::post(connection->executor_, [connection] { connection->abort(); });
                }
            },
            speaking);
        if (!entry_) {
            socket_.close(error);
            co_return;
        }
        asio::co_spawn(socket_.get_executor(), watch(), asio::detached);
        try {
            co_await serve();
        } catch (const std::exception& e) {
            server_->logger.error(std::string("HTTP connection ") + peerText_ + " failed: " + e.what());
        }
        done_ = true;
        watchdog_.cancel();
        gate_.leave(entry_);
        if (!upgraded_) {
            socket_.close(error);
        }
    }

private:
    enum class Phase { Waiting, Headers, Body, Handling, Writing, Draining };

    TimePoint now() const { return gate_.now(); }
    void enter(Phase phase) {
        phase_ = phase;
        phaseStart_ = lastProgress_ = now();
        static constexpr ConnectionGate::Phase kGatePhases[] = {
            ConnectionGate::Phase::Waiting,   ConnectionGate::Phase::Receiving,
            ConnectionGate::Phase::Receiving, ConnectionGate::Phase::Handling,
            ConnectionGate::Phase::Handling,  ConnectionGate::Phase::Closing};
        gate_.phase(*entry_, kGatePhases[static_cast<int>(phase)]);
    }
    // Ends the connection at once: what it waits for ends as aborted.
    void abort() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // Every limit of the connection, by what it does now.
    asio::awaitable<void> watch() {
        auto self = shared_from_this();
        Duration tick = std::chrono::seconds(1);
        for (const Duration limit :
             {settings_.idleTimeLimit, settings_.headerTimeLimit, settings_.bodyRateWindow}) {
            if (limit != Duration::zero()) {
                tick = std::min(tick, limit);
            }
        }
        tick = std::clamp<Duration>(tick / 4, std::chrono::milliseconds(50), std::chrono::seconds(1));
        while (!done_) {
            beast::error_code error;
            watchdog_.expires_after(tick);
            co_await watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, error));
            if (error || done_) {
                co_return;
            }
            if (const auto reason = overdue(now())) {
                if (!reason->empty()) {
                    tell("closed: " + *reason);
                }
                abort();
                co_return;
            }
        }
    }
    // Why the connection ends now (empty: nothing to tell), or none.
    std::optional<std::string> overdue(TimePoint at) {
        const auto seconds = [](Duration d) {
            return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        };
        switch (phase_) {
            case Phase::Waiting:
                if (settings_.idleTimeLimit != Duration::zero() &&
                    at - phaseStart_ > settings_.idleTimeLimit) {
                    return std::string();
                }
                return std::nullopt;
            case Phase::Headers:
                if (settings_.headerTimeLimit != Duration::zero() &&
                    at - phaseStart_ > settings_.headerTimeLimit) {
                    return "its request headers were not whole within " + seconds(settings_.headerTimeLimit) +
                           " s";
                }
                return std::nullopt;
            case Phase::Body: {
                if (settings_.bodyRateWindow == Duration::zero() ||
                    at - windowStart_ < settings_.bodyRateWindow) {
                    return std::nullopt;
                }
                const auto window = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(at - windowStart_).count());
                if (windowBytes_ * 1000 < settings_.minBodyRate * window) {
                    const std::uint64_t tenths = windowBytes_ * 10000 / std::max<std::uint64_t>(window, 1);
                    return "its body came at " + std::to_string(tenths / 10) + "." +
                           std::to_string(tenths % 10) + " bytes/s, less than " +
                           std::to_string(settings_.minBodyRate);
                }
                windowStart_ = at;
                windowBytes_ = 0;
                return std::nullopt;
            }
            case Phase::Writing:
                if (settings_.idleTimeLimit != Duration::zero() &&
                    at - lastProgress_ > settings_.idleTimeLimit) {
                    return "it took nothing of its answer for " + seconds(settings_.idleTimeLimit) + " s";
                }
                return std::nullopt;
            case Phase::Draining:
                return at - phaseStart_ > kLastWordLimit ? std::optional<std::string>(std::string())
                                                         : std::nullopt;
            case Phase::Handling:
                return std::nullopt;
        }
        return std::nullopt;
    }

    // One read into the buffer; 0 when the connection has ended.
    asio::awaitable<std::size_t> readSome() {
        const std::size_t room = buffer_.max_size() - buffer_.size();
        if (room == 0) {
            co_return 0;
        }
        beast::error_code error;
        const std::size_t n = co_await socket_.async_read_some(
            buffer_.prepare(std::min(room, kReadBytes)), asio::redirect_error(asio::use_awaitable, error));
        buffer_.commit(n);
        if (error || n == 0) {
            co_return 0;
        }
        gate_.active(*entry_);
        co_return n;
    }

    // Requests one after the other until the connection ends or becomes a websocket.
    asio::awaitable<void> serve() {
        std::size_t pipelined = 0;
        for (;;) {
            enter(Phase::Waiting);
            pipelined = buffer_.size() > 0 ? pipelined + 1 : 0;
            if (pipelined == 0 && co_await readSome() == 0) {
                co_return;
            }
            if (settings_.maxPipelinedRequests != 0 && pipelined >= settings_.maxPipelinedRequests) {
                tell("answered 503: " + std::to_string(pipelined) + " requests came before their answers");
                co_await refuse(
                    HeaderChecks::Busy(std::to_string(pipelined) +
                                       " requests of this connection came before their answers: send "
                                       "the next once they have come, or try again in 10 s"));
                co_return;
            }
            if (!co_await request()) {
                co_return;
            }
        }
    }

    // The gate's refusal of a request: its reason in the routes' error shape (or the given answer), and
    // the connection closed after it.
    asio::awaitable<void> refuse(int status, const std::string& message,
                                 std::optional<RestResponse> given = std::nullopt) {
        const RestResponse response = given ? std::move(*given) : HttpRouter::ErrorAnswer(status, message);
        if (co_await write(response, false, false)) {
            co_await linger();
        }
    }
    asio::awaitable<void> refuse(const RestResponse& response) { co_await refuse(0, {}, response); }
    // A refusal of the headers' checks, told when it has a line.
    asio::awaitable<void> refuse(const HeaderChecks::Refusal& refusal) {
        if (!refusal.told.empty()) {
            tell(refusal.told);
        }
        co_await refuse(0, {}, refusal.answer);
    }
    // Headers past their allowance: refused, and true.
    asio::awaitable<bool> refusedHeaders(const RequestStreamReader& reader) {
        const auto refusal = checks_.limits(reader);
        if (refusal) {
            co_await refuse(*refusal);
        }
        co_return refusal.has_value();
    }
    // A line of the connection, tallied by the gate.
    void tell(const std::string& what) { gate_.tell("HTTP connection " + peerText_ + " " + what); }

    // After the last answer: the peer has a few seconds to take it and close; what it sends is dropped.
    asio::awaitable<void> linger() {
        beast::error_code error;
        socket_.shutdown(tcp::socket::shutdown_send, error);
        enter(Phase::Draining);
        std::array<char, 4096> scratch{};
        while (!error) {
            co_await socket_.async_read_some(asio::buffer(scratch),
                                             asio::redirect_error(asio::use_awaitable, error));
        }
    }

    // Writes the answer; false when the connection ended first. A body from a source goes out a piece at
    // a time, each made once the socket has taken the one before it; without a length, each piece is a
    // chunk and an empty one ends the body, or for a client that takes no chunks the connection's end
    // does (keepAlive is then false).
    asio::awaitable<bool> write(const RestResponse& response, bool head, bool keepAlive, bool chunks = true) {
        enter(Phase::Writing);
        std::string text = HttpAnswer::Head(response, keepAlive, chunks);
        if (head || !response.source) {
            co_return co_await send({text, head ? std::string_view() : response.body, {}});
        }
        const bool chunked = chunks && !response.source->length();
        std::string_view piece;
        for (bool last = false; !last;) {
            if (!response.source->next(piece, kAnswerPieceBytes)) {
                server_->logger.error("HTTP connection " + peerText_ +
                                      ": its answer's body could not be made");
                co_return false;
            }
            last = piece.empty();
            if (chunked) {
                text += HttpAnswer::ChunkLine(piece.size());
            }
            if (!co_await send({text, piece, chunked ? "\r\n" : ""})) {
                co_return false;
            }
            text.clear();
        }
        co_return true;
    }
    // Writes the parts as the socket takes them; false when the connection ended first.
    asio::awaitable<bool> send(std::array<std::string_view, 3> texts) {
        std::array<asio::const_buffer, 3> parts;
        std::size_t total = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            parts[i] = asio::buffer(texts[i]);
            total += texts[i].size();
        }
        for (std::size_t sent = 0; sent < total;) {
            beast::error_code error;
            auto rest = beast::buffers_suffix<std::array<asio::const_buffer, 3>>(parts);
            rest.consume(sent);
            const std::size_t n =
                co_await socket_.async_write_some(rest, asio::redirect_error(asio::use_awaitable, error));
            if (error) {
                co_return false;
            }
            sent += n;
            lastProgress_ = now();
        }
        co_return true;
    }

    // Reads one request, hands it on, writes its answer; false when the connection is over.
    asio::awaitable<bool> request() {
        enter(Phase::Headers);
        RequestStreamReader reader;  // the strict grammar of the headers
        std::size_t scanned = 0;
        std::size_t headLength = 0;
        while (headLength == 0) {
            const auto data = static_cast<const char*>(buffer_.data().data());
            while (scanned < buffer_.size() && headLength == 0) {
                const auto step = reader.read(data + scanned, buffer_.size() - scanned);
                scanned += step.consumed;
                if (step.event == RequestStreamReader::Event::Malformed) {
                    tell("answered 400: a request outside the strict grammar");
                    co_await refuse(400,
                                    "The request is outside the strict HTTP/1.1 grammar this server reads");
                    co_return false;
                }
                if (step.event == RequestStreamReader::Event::HeadersDone) {
                    headLength = scanned;
                } else if (step.consumed == 0 && step.event != RequestStreamReader::Event::Started) {
                    break;
                }
            }
            if (headLength != 0) {
                break;
            }
            if (co_await refusedHeaders(reader)) {
                co_return false;
            }
            if (co_await readSome() == 0) {
                co_return false;
            }
        }
        if (co_await refusedHeaders(reader)) {
            co_return false;
        }
        const RequestStreamReader::Head& head = reader.head();
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headLength + 1, UINT32_MAX)));
        // The parser reads no more body than the length the checks read (a chunked body: its cap, below).
        parser.body_limit(head.chunked ? boost::optional<std::uint64_t>()
                                       : boost::optional<std::uint64_t>(head.contentLength.value_or(0)));
        std::uint64_t chunks = 0;
        auto onChunk = [&chunks](std::uint64_t, beast::string_view, beast::error_code&) { ++chunks; };
        parser.on_chunk_header(onChunk);
        beast::error_code error;
        const std::size_t used = parser.put(asio::buffer(buffer_.data().data(), headLength), error);
        if (error || !parser.is_header_done() || used != headLength) {
            tell("answered 400: a request outside the strict grammar");
            co_await refuse(400, "The request is outside the strict HTTP/1.1 grammar this server reads");
            co_return false;
        }
        buffer_.consume(used);

        // What the headers declare, before any byte of the body is read.
        const std::string& method = head.method;
        const std::string& path = head.path;
        auto checked = checks_.declared(reader, *entry_);
        if (const auto* refusal = std::get_if<HeaderChecks::Refusal>(&checked)) {
            co_await refuse(*refusal);
            co_return false;
        }
        const auto& passed = std::get<HeaderChecks::Passed>(checked);
        const auto& store = passed.store;
        gate_.headersPassed(*entry_);
        // A chunked body is held in memory (a stored body has its length): read only within its cap.
        const std::uint64_t heldCap = passed.cap != 0 ? passed.cap : settings_.maxBodyBytes;
        if (head.chunked && heldCap != 0) {
            parser.body_limit(heldCap);
        }

        // A client that waits to be told to send its body ("Expect: 100-continue") is told now.
        if (!parser.is_done() && parser.get().version() >= 11 &&
            beast::iequals(parser.get()[http::field::expect], "100-continue") &&
            !co_await send({"HTTP/1.1 100 Continue\r\n\r\n", {}, {}})) {
            co_return false;
        }

        // The body, at its rate, into memory or into its route's store.
        enter(Phase::Body);
        windowStart_ = now();
        windowBytes_ = 0;
        std::string body;
        // A body of a declared length held in memory takes its room at once, within the cap the checks
        // passed: grown piece by piece it would cost about twice its length (the allocator keeps what the
        // string outgrew).
        if (!store && !head.chunked) {
            if (const auto length = parser.content_length()) {
                body.reserve(static_cast<std::size_t>(*length));
            }
        }
        std::uint64_t bodyBytes = 0;
        bool more = buffer_.size() == 0;
        // A chunked body is read by the front door's grammar first (the bytes of buffer_ it has read); the
        // parser is given what that grammar passed, its last chunk only whole.
        std::size_t chunkRead = 0;
        if (head.chunked) {
            reader.startChunks();
        }
        while (!parser.is_done()) {
            if (more && co_await readSome() == 0) {
                co_return false;
            }
            std::size_t given = buffer_.size();
            if (head.chunked) {
                const auto data = static_cast<const char*>(buffer_.data().data());
                while (chunkRead < buffer_.size() && reader.phase() == RequestStreamReader::Phase::Chunks) {
                    const auto step = reader.read(data + chunkRead, buffer_.size() - chunkRead);
                    chunkRead += step.consumed;
                    if (step.event == RequestStreamReader::Event::Malformed) {
                        tell("answered 400: a chunk line outside the strict grammar");
                        co_await refuse(400,
                                        "A chunk line of the request's body is outside the HTTP/1.1 grammar");
                        co_return false;
                    }
                }
                given = chunkRead - static_cast<std::size_t>(reader.heldBytes());
            }
            parser.get().body().data = chunk_.data();
            parser.get().body().size = chunk_.size();
            const std::size_t consumed = parser.put(asio::buffer(buffer_.data().data(), given), error);
            buffer_.consume(consumed);
            chunkRead -= head.chunked ? consumed : 0;
            windowBytes_ += consumed;
            more = buffer_.size() == 0 || error == http::error::need_more;
            if (error == http::error::need_buffer || error == http::error::need_more) {
                error = {};
            }
            if (error == http::error::body_limit) {
                tell("answered 413: a chunked body past its cap of " + std::to_string(heldCap) + " bytes");
                co_await refuse(413, "The chunked body is larger than the " + std::to_string(heldCap) +
                                         " bytes this route takes");
                co_return false;
            }
            if (error) {
                tell("answered 400: a body outside the strict grammar");
                co_await refuse(400, "The request's body is outside the HTTP/1.1 grammar");
                co_return false;
            }
            const std::size_t got = chunk_.size() - parser.get().body().size;
            bodyBytes += got;
            if (store) {
                store->write(chunk_.data(), got);
                if (store->refused()) {
                    tell("answered 401: its token was ended while its body arrived");
                    co_await refuse(settings_.missingCredentials);
                    co_return false;
                }
            } else {
                body.append(chunk_.data(), got);
            }
            if (head.chunked) {
                if (const auto refusal = checks_.chunked(passed, bodyBytes, chunks, *entry_)) {
                    co_await refuse(*refusal);
                    co_return false;
                }
            }
        }
        if (store) {
            store->finish();
        }
        gate_.releaseLargePlace(*entry_);

        // The route's answer.
        enter(Phase::Handling);
        // A chunked body from an HTTP/1.0 client: its end is not to be trusted for the next request's start.
        bool keepAlive = parser.get().keep_alive() && !(head.chunked && parser.get().version() < 11);
        HttpRequest in(body);
        in.method = method;
        in.path = path;
        in.remoteAddress = peer_.address;
        for (const auto& field : parser.get()) {
            in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        const std::string_view target = parser.get().target();
        if (const auto question = target.find('?'); question != std::string_view::npos) {
            in.query = HttpRouter::ParseQuery(target.substr(question + 1));
        }
        in.storedBody = store;
        if (path.size() > kMaxPathLength) {
            const RestResponse refusal =
                method == "OPTIONS" ? HttpRouter::Preflight() : RestResponse::Empty(414);
            co_return co_await write(refusal, method == "HEAD", keepAlive) && keepAlive;
        }
        HttpRouter::Match match = server_->router.match(method, path);
        RestResponse response;
        if (match.answer) {
            response = std::move(*match.answer);
        } else if (match.webSocket != HttpRouter::kNone) {
            auto refusal = upgrade(server_->wsRoutes[match.webSocket], in, parser.get());
            if (!refusal) {
                co_return false;  // a websocket now
            }
            response = std::move(*refusal);
        } else {
            in.pathParams = std::move(match.params);
            RouteWorkers* workers = nullptr;
            if (match.route->onPasswordWorker && server_->passwordWorkers.enabled()) {
                workers = &server_->passwordWorkers;
            } else if (match.route->onWorker && server_->workers.enabled()) {
                workers = &server_->workers;
            }
            if (workers != nullptr) {
                // Named first: GCC 12 destroys a temporary of a co_await's operands twice.
                std::string holder = "address " + peer_.address;
                if (passed.verified) {
                    holder = "token " + passed.holder;
                }
                auto answer = co_await onWorker(*workers, *match.route, in, holder);
                if (!answer) {
                    co_return false;  // its client left: nothing to answer
                }
                response = std::move(*answer);
            } else {
                response = handle(*match.route, in);
            }
            if (response.later) {
                // The work it waits for ends within its own limit; no thread is held meanwhile.
                const std::shared_ptr<LaterAnswer> later = std::move(response.later);
                co_await waitFor(*later->after);
                response = answerLater(*later);
            }
        }
        if (const auto& lines = server_->requestLines; lines && lines->enabled(HttpLogLevel::Trace)) {
            // The path only: a query may carry what is nobody's business.
            lines->log(HttpLogLevel::Trace, "HTTP connection " + peerText_ + ": " + method + " " +
                                                path.substr(0, 200) + " answered " +
                                                std::to_string(response.status));
        }
        // A client that takes no chunks reads a body without a length to the connection's end.
        const bool takesChunks = parser.get().version() >= 11;
        if (!takesChunks && response.source && !response.source->length()) {
            keepAlive = false;
        }
        if (!co_await write(response, method == "HEAD", keepAlive, takesChunks)) {
            co_return false;
        }
        if (!keepAlive) {
            co_await linger();
            co_return false;
        }
        co_return true;
    }

    // A route's answer; what escapes it is answered 500.
    RestResponse handle(const HttpRoute& route, const HttpRequest& in) {
        if (route.maxBodyBytes != 0 && in.body.size() > route.maxBodyBytes) {
            return RestResponse::Empty(413);
        }
        try {
            return route.handler(in);
        } catch (const std::exception& e) {
            server_->logger.error(std::string("An uncaught exception occurred: ") + e.what());
        } catch (...) {
            server_->logger.error("An uncaught unknown object has been thrown");
        }
        return RestResponse::Empty(500);
    }

    // Until the work has ended, without holding a thread; a connection dropped meanwhile (the server
    // stopping) leaves.
    asio::awaitable<void> waitFor(WorkDone& done) {
        const auto timer =
            std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
        const auto number =
            done.onEnd([timer, executor = executor_] { asio::post(executor, [timer] { timer->cancel(); }); });
        if (!number) {
            co_return;
        }
        struct Leave {
            WorkDone& done;
            std::size_t number;
            ~Leave() { done.leave(number); }
        } leave{done, *number};
        while (!done.finished()) {
            beast::error_code ignored;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

    // The answer a route left for later, once its work has ended; what escapes it is answered 500.
    RestResponse answerLater(const LaterAnswer& later) {
        try {
            if (later.then) {
                return later.then();
            }
        } catch (const std::exception& e) {
            server_->logger.error(std::string("An uncaught exception occurred: ") + e.what());
        } catch (...) {
            server_->logger.error("An uncaught unknown object has been thrown");
        }
        return RestResponse::Empty(500);
    }

    // A route's answer made on one of the workers of the holder's, or 503 when none became free in
    // time; none when the client left before its job could start (the job never starts).
    asio::awaitable<std::optional<RestResponse>> onWorker(RouteWorkers& workers, const HttpRoute& route,
                                                          const HttpRequest& in, const std::string& holder) {
        const std::function<RestResponse()> job = [this, &route, &in] { return handle(route, in); };
        const std::function<bool()> wanted = [this] { return clientStays(); };
        auto answer = co_await workers.run(holder, job, wanted);
        if (answer) {
            co_return std::move(answer);
        }
        if (!clientStays()) {
            tell("closed: its client left while its request waited for a worker");
            co_return std::nullopt;
        }
        tell("answered 503: every worker it may take was busy");
        co_return HeaderChecks::Busy("The server is busy with other long requests: try again in " +
                                     std::string(HeaderChecks::kRetryAfter) + " s")
            .answer;
    }
    // Whether the client is still there to take an answer: its end of the connection is neither closed
    // nor reset (what it sent ahead, a pipelined request, may wait unread). A client that closes its
    // sending half while it waits counts as gone, as any HTTP client that left does. On the connection's
    // executor.
    bool clientStays() {
        char byte = 0;
        const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
    }

    // The upgrade request of a websocket path: refused by the route's check or for a request that is no
    // upgrade (the answer), or the connection handed to its websocket session (none).
    std::optional<RestResponse> upgrade(const WsRoute& route, const HttpRequest& in,
                                        const http::request<http::buffer_body>& request) {
        WsAcceptResult decision;
        try {
            decision = route.accept(in);
        } catch (const std::exception& e) {
            server_->logger.error(std::string("Websocket upgrade failed: ") + e.what());
            return RestResponse::Empty(500);
        }
        if (decision.refusal) {
            return decision.refusal;
        }
        if (auto refusal = NoUpgrade(in.method, request)) {
            return refusal;
        }
        WebSocketSession::Upgrade upgrade{in.headers, decision.subprotocol,
                                          beast::buffers_to_string(buffer_.data()),
                                          server_->registry.reserve()};
        gate_.upgraded(*entry_);
        upgraded_ = true;
        WebSocketSession::Start(
            server_, route, std::move(socket_), std::move(upgrade),
            [server = server_, &route, decision](const std::shared_ptr<WebSocketSession>& session,
                                                 WsRegistry::Place place) {
                const WsRegistry::Open open{session, &route, decision.closeAt};
                if (!place) {
                    // Full: the new one is told to come back later; the open ones stay.
                    WsRegistry::Shed(open, WsShedReason::Full, server->wsRefusals++);
                    return;
                }
                server->registry.add(open, std::move(place));
                if (route.onOpen) {
                    route.onOpen(session, decision);
                }
            });
        return std::nullopt;
    }

    const std::shared_ptr<HttpServerShared> server_;
    const HttpServer::Settings& settings_;
    ConnectionGate& gate_;
    tcp::socket socket_;
    const tcp::socket::executor_type executor_;
    asio::steady_timer watchdog_;
    beast::flat_buffer buffer_;
    const HeaderChecks checks_;
    std::array<char, kReadBytes> chunk_{};
    ConnectionGate::Peer peer_;
    std::string peerText_;
    std::shared_ptr<ConnectionGate::Entry> entry_;
    // On the connection's executor only.
    Phase phase_ = Phase::Waiting;
    TimePoint phaseStart_{};
    TimePoint lastProgress_{};
    TimePoint windowStart_{};
    std::uint64_t windowBytes_ = 0;
    bool done_ = false;
    bool upgraded_ = false;
};

}  // namespace

HttpServerShared::HttpServerShared(const foundation::AbsLogger& httpLogger,
                                   std::shared_ptr<const CrowLogsHandler> lines, HttpServer::Settings s,
                                   std::vector<HttpRoute> r, std::vector<WsRoute> w)
    : logger(httpLogger),
      requestLines(std::move(lines)),
      settings(std::move(s)),
      routes(std::move(r)),
      wsRoutes(std::move(w)),
      router(routes,
             [this] {
                 std::vector<std::string> paths;
                 for (const auto& route : wsRoutes) {
                     paths.push_back(route.path);
                 }
                 return paths;
             }()),
      gate(httpLogger,
           ConnectionGate::Limits{settings.maxConnections, settings.maxConnectionsPerAddress,
                                  settings.maxLargeRequests, settings.maxLargeRequestsPerAddress,
                                  settings.headerTimeLimit != ConnectionGate::Duration::zero()
                                      ? settings.headerTimeLimit
                                      : ConnectionGate::Limits{}.arrival},
           settings.clock),
      registry(settings.maxWebSockets),
      workers(
          RouteWorkers::Limits{settings.routeWorkers, settings.routeWorkerShare, settings.routeWorkerWait}),
      passwordWorkers(RouteWorkers::Limits{settings.passwordWorkers, 1, settings.routeWorkerWait}) {}

void HttpConnection::Start(const std::shared_ptr<HttpServerShared>& server, tcp::socket socket) {
    const auto executor = socket.get_executor();
    auto connection = std::make_shared<Connection>(server, std::move(socket));
    asio::co_spawn(
        executor, [connection]() -> asio::awaitable<void> { co_await connection->run(); }, asio::detached);
}

}  // namespace qim::panel
