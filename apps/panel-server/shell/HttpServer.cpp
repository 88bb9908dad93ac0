// The one translation unit with the server library (its headers are the slowest of the program to build).
#include "apps/panel-server/shell/HttpServer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include <sys/socket.h>

#include <restinio/all.hpp>
#include <restinio/sync_chain/fixed_size.hpp>
#include <restinio/websocket/websocket.hpp>

#include "apps/panel-server/shell/BodyDiverter.h"
#include "apps/panel-server/shell/ConnectionGate.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/util/TimeUtil.h"

namespace qim::panel {

namespace {

// What every answer carries, so that the web interface may be served from elsewhere.
const std::pair<const char*, const char*> kCorsHeaders[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "HEAD, GET, POST, PUT, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Authorization, Content-Disposition"},
    // Retry-After too, so that a page reads how long to wait after a 429 or a 503.
    {"Access-Control-Expose-Headers", "Content-Disposition, Retry-After"},
};
// No answer is kept by a browser's cache: a sensor's keys never reach a disk that way.
constexpr const char* kNoStore = "no-store";
// How long a browser may keep a preflight's answer: two hours, the longest a browser keeps one.
constexpr const char* kPreflightMaxAge = "7200";

// The per-request context made by the first link of the chain.
struct RequestContextFactory {
    struct data_t {
        std::shared_ptr<logger::SubLoggerHelper> logger;
        // Told once the request's answer is written, or can no longer be.
        std::function<void()> answered;
    };
    void make_within(restinio::extra_data_buffer_t<data_t> buffer) { new (buffer.get()) data_t{}; }
};

using RequestHandle = restinio::generic_request_handle_t<RequestContextFactory::data_t>;
using Router =
    restinio::router::generic_express_router_t<restinio::router::std_regex_engine_t, RequestContextFactory>;
using Chain = restinio::sync_chain::fixed_size_chain_t<2, RequestContextFactory>;

// The library's lines into our handler; the text is built only for a level that gets through.
class LibraryLogger {
public:
    explicit LibraryLogger(std::shared_ptr<const CrowLogsHandler> handler) : handler_(std::move(handler)) {}
    template <typename Builder>
    void trace(Builder&& builder) {
        write(HttpLogLevel::Trace, builder);
    }
    template <typename Builder>
    void info(Builder&& builder) {
        write(HttpLogLevel::Info, builder);
    }
    template <typename Builder>
    void warn(Builder&& builder) {
        toldAt(HttpLogLevel::Warn, builder);
    }
    // The library calls a websocket client's frame that breaks the protocol an error, and so also the
    // echo of a refused client to our close code 1013 (its checker knows no code past 1011), and a
    // client that went away (reset before its connection was taken, before its answer was written, or
    // while its websocket waits for a frame or is being written to): the client's doing, told at the
    // lowest level. A parser error stays an error: the gate lets through only what it reads as the
    // library does.
    static bool ClientsDoing(const std::string& text) {
        for (const char* mark :
             {"] invalid paload", "] read socket error: ", "] unable to write: ", "] unable to init read: ",
              "] unable to write data: ", "'accept_current_connection': remote_endpoint: ",
              "] reading message header error: ", "] reading message payload error: ",
              "] try to write while socket is closed"}) {
            if (text.find(mark) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    template <typename Builder>
    void error(Builder&& builder) {
        toldAt(HttpLogLevel::Error, builder);
    }

private:
    // At the level the library gives, or traced when it is the client's doing.
    template <typename Builder>
    void toldAt(HttpLogLevel given, Builder& builder) {
        if (!handler_ || !(handler_->enabled(given) || handler_->enabled(HttpLogLevel::Trace))) {
            return;
        }
        std::string text = builder();
        const HttpLogLevel level = ClientsDoing(text) ? HttpLogLevel::Trace : given;
        if (handler_->enabled(level)) {
            handler_->log(level, text);
        }
    }
    template <typename Builder>
    void write(HttpLogLevel level, Builder& builder) {
        if (handler_ && handler_->enabled(level)) {
            handler_->log(level, builder());
        }
    }
    std::shared_ptr<const CrowLogsHandler> handler_;
};

std::string ReasonPhrase(int status);

// A text of our own as a JSON string (quotes, backslashes and control characters escaped).
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// An answer the gate writes itself, before the library has the request: the cross-origin headers, the
// routes' answer to missing credentials for a 401, a route's own answer, or the gate's reason in the
// routes' error shape ({"code", "message", "source"}), and the connection closed after it.
std::string GateAnswer(const ConnectionGate::Decision& decision, const RestResponse& missingCredentials) {
    const bool credentials = decision.status == 401 && decision.body.empty();
    std::string text =
        "HTTP/1.1 " + std::to_string(decision.status) + " " + ReasonPhrase(decision.status) + "\r\n";
    for (const auto& [name, value] : kCorsHeaders) {
        text += std::string(name) + ": " + value + "\r\n";
    }
    text += std::string("Cache-Control: ") + kNoStore + "\r\n";
    if (!decision.extraHeader.empty()) {
        text += decision.extraHeader + "\r\n";
    }
    std::string body = credentials ? missingCredentials.body : decision.body;
    std::string contentType = credentials ? missingCredentials.contentType : decision.contentType;
    if (!credentials && body.empty() && !decision.message.empty()) {
        body = "{\"code\":1,\"message\":" + JsonString(decision.message) + ",\"source\":\"\"}";
        contentType = "application/json";
    }
    if (!contentType.empty()) {
        text += "Content-Type: " + contentType + "\r\n";
    }
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

ConnectionGate::Peer ToPeer(const restinio::endpoint_t& endpoint) {
    return {endpoint.address().to_string(), endpoint.port()};
}

// The library's hooks into the gate: each new connection asks it, and it hears of each upgrade.
class GateHooks {
public:
    explicit GateHooks(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}
    restinio::ip_blocker::inspection_result_t inspect(
        const restinio::ip_blocker::incoming_info_t& incoming) noexcept {
        try {
            if (gate_->admit(ToPeer(incoming.remote_endpoint()))) {
                return restinio::ip_blocker::allow();
            }
        } catch (const std::exception&) {
        }
        return restinio::ip_blocker::deny();
    }
    void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
        if (!restinio::holds_alternative<restinio::connection_state::upgraded_to_websocket_t>(
                notice.cause())) {
            return;
        }
        try {
            gate_->upgraded(ToPeer(notice.remote_endpoint()));
        } catch (const std::exception&) {
        }
    }

private:
    const std::shared_ptr<ConnectionGate> gate_;
};

// How a socket finds the gate of its server: through the server's io_context, which makes every socket.
// The bodies written away as they arrive come with it.
class GateService final : public restinio::asio_ns::execution_context::service {
public:
    static inline restinio::asio_ns::execution_context::id id;
    explicit GateService(restinio::asio_ns::execution_context& context,
                         std::shared_ptr<ConnectionGate> shared = nullptr, RestResponse refusal = {},
                         BodyDiverter::Store storeBody = {},
                         std::shared_ptr<StoredBodies> storedBodies = nullptr,
                         const foundation::AbsLogger* serverLogger = nullptr)
        : service(context),
          gate(std::move(shared)),
          missingCredentials(std::move(refusal)),
          store(std::move(storeBody)),
          stored(std::move(storedBodies)),
          logger(serverLogger) {}
    void shutdown() override {}
    const std::shared_ptr<ConnectionGate> gate;
    const RestResponse missingCredentials;
    const BodyDiverter::Store store;
    const std::shared_ptr<StoredBodies> stored;
    const foundation::AbsLogger* const logger;
};

// The library's plain TCP socket, handing the gate what it reads before the library sees it, and
// telling it when an answer starts.
class GatedSocket : public restinio::asio_ns::ip::tcp::socket {
public:
    using Base = restinio::asio_ns::ip::tcp::socket;
    explicit GatedSocket(restinio::asio_ns::io_context& io)
        : Base(io),
          service_(restinio::asio_ns::has_service<GateService>(io)
                       ? &restinio::asio_ns::use_service<GateService>(
                             static_cast<restinio::asio_ns::execution_context&>(io))
                       : nullptr),
          gate_(service_ != nullptr ? service_->gate : nullptr),
          turn_(io) {}
    // The library moves a socket out of its pool at each accept (the one left behind takes the next
    // connection), and a socket that has read only at its upgrade to a websocket: its frames are the
    // library's.
    GatedSocket(GatedSocket&& other) noexcept
        : Base(std::move(other)),
          service_(other.service_),
          gate_(other.gate_),
          entry_(std::move(other.entry_)),
          entered_(other.entered_),
          diverter_(std::move(other.diverter_)),
          pending_(std::move(other.pending_)),
          pendingAnswer_(std::move(other.pendingAnswer_)),
          peer_(std::exchange(other.peer_, std::nullopt)),
          turn_(std::move(other.turn_)) {
        if (entered_ && diverter_) {
            diverter_->stop();
        }
    }
    GatedSocket& operator=(GatedSocket&& other) noexcept {
        leave();
        Base::operator=(std::move(other));
        service_ = other.service_;
        gate_ = other.gate_;
        entry_ = std::move(other.entry_);
        entered_ = other.entered_;
        diverter_ = std::move(other.diverter_);
        pending_ = std::move(other.pending_);
        pendingAnswer_ = std::move(other.pendingAnswer_);
        peer_ = std::exchange(other.peer_, std::nullopt);
        turn_ = std::move(other.turn_);
        return *this;
    }
    ~GatedSocket() { leave(); }

    // The peer's address, asked of the kernel once and kept. The library asks again where no exception
    // may pass (its admission check right after the accept, a websocket's upgrade notice): a peer that
    // reset in between would end the program. The first ask throws as asio's does when the peer is gone
    // already, which the library's accept takes as a connection to drop.
    using Base::remote_endpoint;
    endpoint_type remote_endpoint() const {
        if (!peer_) {
            peer_ = Base::remote_endpoint();
        }
        return *peer_;
    }
    // What the library's accept and admission check use: this socket, so that they ask for the peer
    // above.
    GatedSocket& lowest_layer() { return *this; }
    const GatedSocket& lowest_layer() const { return *this; }

    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (!is_open()) {
            // The library starts the next request's read when an answer's write completes, also after
            // the peer's end made it close the socket meanwhile (curl closing once it has the answer):
            // the read ends as cancelled, which the library ignores, not as a bad descriptor, which it
            // logs as an error. (The closed socket holds no descriptor number, so the read could never
            // have reached another connection's.)
            auto executor = restinio::asio_ns::get_associated_executor(handler, get_executor());
            restinio::asio_ns::post(executor, [inner = std::forward<Handler>(handler)]() mutable {
                inner(restinio::asio_ns::error::make_error_code(restinio::asio_ns::error::operation_aborted),
                      std::size_t{0});
            });
            return;
        }
        if (!pending_.empty()) {
            // What the diverter left for the library; the gate has read it already.
            const restinio::asio_ns::mutable_buffer first =
                *restinio::asio_ns::buffer_sequence_begin(buffers);
            const std::size_t n = std::min(pending_.size(), first.size());
            std::memcpy(first.data(), pending_.data(), n);
            pending_.erase(0, n);
            auto executor = restinio::asio_ns::get_associated_executor(handler, get_executor());
            restinio::asio_ns::post(executor, [inner = std::forward<Handler>(handler), n]() mutable {
                inner(restinio::asio_ns::error_code{}, n);
            });
            return;
        }
        if (!entered_ && gate_ && is_open()) {
            entered_ = true;
            restinio::asio_ns::error_code ignored;
            entry_ = gate_->enter(native_handle(), ToPeer(peer_ ? *peer_ : Base::remote_endpoint(ignored)));
            if (entry_ && service_->store && service_->stored) {
                diverter_ = std::make_unique<BodyDiverter>(service_->store, service_->stored);
            }
            if (!entry_) {
                // Shed before its first read: ends at once.
                Base::shutdown(shutdown_both, ignored);
            }
        }
        if (!entry_) {
            Base::async_read_some(buffers, std::forward<Handler>(handler));
            return;
        }
        if (pendingAnswer_) {
            // The library has read the requests before the refused one and reads on: the gate's answer
            // goes out once their answers are written.
            std::string answer = std::move(*pendingAnswer_);
            pendingAnswer_.reset();
            answerInTurn(std::move(answer), std::forward<Handler>(handler));
            return;
        }
        gate_->readStarted(*entry_);
        auto executor = restinio::asio_ns::get_associated_executor(handler, get_executor());
        Base::async_read_some(
            buffers,
            restinio::asio_ns::bind_executor(
                executor,
                [this, buffers, gate = gate_, entry = entry_, inner = std::forward<Handler>(handler)](
                    const restinio::asio_ns::error_code& error, std::size_t bytes) mutable {
                    if (error) {
                        inner(error, bytes);
                        return;
                    }
                    // A read that completed just before the library closed the socket (both on its
                    // strand): its descriptor number may already be another connection's, so neither
                    // the gate nor an answer may use it.
                    if (!is_open()) {
                        inner(restinio::asio_ns::error::make_error_code(
                                  restinio::asio_ns::error::operation_aborted),
                              std::size_t{0});
                        return;
                    }
                    // The library reads into one buffer.
                    const restinio::asio_ns::mutable_buffer first =
                        *restinio::asio_ns::buffer_sequence_begin(buffers);
                    const auto decision = gate->received(*entry, static_cast<const char*>(first.data()),
                                                         std::min(bytes, first.size()));
                    switch (decision.verdict) {
                        case ConnectionGate::Verdict::Pass:
                            pass(buffers, first, std::min(bytes, first.size()), std::move(inner));
                            return;
                        case ConnectionGate::Verdict::Answer: {
                            std::string answer = GateAnswer(decision, service_->missingCredentials);
                            if (decision.passBytes > 0) {
                                // The whole requests before the refused one are the library's: it
                                // answers them, then reads again, and the gate's answer goes out.
                                pendingAnswer_ = std::move(answer);
                                pass(buffers, first, decision.passBytes, std::move(inner));
                            } else {
                                answerInTurn(std::move(answer), std::move(inner));
                            }
                            return;
                        }
                        case ConnectionGate::Verdict::OversizeFrame:
                            if (entry->onOversizeFrame) {
                                entry->onOversizeFrame();
                            }
                            break;
                    }
                    drain(std::make_shared<std::array<char, 16384>>(), std::move(inner));
                }));
    }
    template <typename Buffers, typename Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        if (entry_) {
            gate_->answering(*entry_);
        }
        Base::async_write_some(buffers, std::forward<Handler>(handler));
    }
    void close() {
        leave();
        Base::close();
        turn_.cancel();
    }
    void close(restinio::asio_ns::error_code& error) {
        leave();
        Base::close(error);
        turn_.cancel();
    }

private:
    // The first size bytes of a read, as the library is to read them (BodyDiverter): as they came,
    // rewritten, or nothing yet (the socket reads on). A request the diverter refuses (411, or 401 for a
    // token ended while its body arrived) is answered by the gate after the answers owed to the requests
    // before it.
    template <typename Buffers, typename Handler>
    void pass(const Buffers& buffers, const restinio::asio_ns::mutable_buffer& first, std::size_t size,
              Handler&& inner) {
        if (!diverter_) {
            inner(restinio::asio_ns::error_code{}, size);
            return;
        }
        std::string out;
        const auto result = diverter_->read(static_cast<const char*>(first.data()), size, out);
        switch (result) {
            case BodyDiverter::Result::Same:
                inner(restinio::asio_ns::error_code{}, size);
                return;
            case BodyDiverter::Result::Changed:
                break;
            case BodyDiverter::Result::Refused:
            case BodyDiverter::Result::TokenEnded: {
                const bool chunked = result == BodyDiverter::Result::Refused;
                gate_->tell(
                    "HTTP connection " + entry_->peer.address + ":" + std::to_string(entry_->peer.port) +
                    (chunked ? " answered 411: a chunked body for a route that stores its body as it arrives"
                             : " answered 401: its token was ended while its body arrived"));
                ConnectionGate::Decision refusal;
                refusal.verdict = ConnectionGate::Verdict::Answer;
                refusal.status = chunked ? 411 : 401;
                if (chunked) {
                    refusal.message = "A chunked body is not taken here: send it with its Content-Length";
                }
                pendingAnswer_ = GateAnswer(refusal, service_->missingCredentials);
                break;
            }
        }
        if (out.empty()) {
            async_read_some(buffers, std::forward<Handler>(inner));
            return;
        }
        const std::size_t n = std::min(out.size(), first.size());
        std::memcpy(first.data(), out.data(), n);
        pending_.assign(out, n);
        inner(restinio::asio_ns::error_code{}, n);
    }

    // The gate's answer, once every answer owed on the connection is written (the library writes them
    // in order on its strand, and the gate hears of each): until then the library's read waits on the
    // socket's timer, which the last answer's write (or the socket's close) cancels. The timer holds the
    // library's handler, so that a run that stops meanwhile drops it with the connection.
    template <typename Handler>
    void answerInTurn(std::string text, Handler&& inner) {
        if (gate_->settled(*entry_, [this] { turn_.cancel(); })) {
            writeAnswer(std::move(text), std::forward<Handler>(inner));
            return;
        }
        heldAnswer_ = std::move(text);
        turn_.expires_at(restinio::asio_ns::steady_timer::time_point::max());
        auto executor = restinio::asio_ns::get_associated_executor(inner, get_executor());
        turn_.async_wait(restinio::asio_ns::bind_executor(
            executor,
            [this, inner = std::forward<Handler>(inner)](const restinio::asio_ns::error_code&) mutable {
                if (!is_open() || !entry_) {
                    inner(restinio::asio_ns::error::make_error_code(
                              restinio::asio_ns::error::operation_aborted),
                          std::size_t{0});
                    return;
                }
                writeAnswer(std::move(heldAnswer_), std::move(inner));
            }));
    }

    // Writes the gate's answer whole, ends the sending side, and drains. The peer has a few seconds
    // from the start of the answer to take it and close.
    template <typename Handler>
    void writeAnswer(std::string text, Handler&& inner) {
        gate_->answerWritten(*entry_);
        auto executor = restinio::asio_ns::get_associated_executor(inner, get_executor());
        auto shared = std::make_shared<std::string>(std::move(text));
        restinio::asio_ns::async_write(
            static_cast<Base&>(*this), restinio::asio_ns::buffer(*shared),
            restinio::asio_ns::bind_executor(
                executor, [this, shared, inner = std::forward<Handler>(inner)](
                              const restinio::asio_ns::error_code&, std::size_t) mutable {
                    restinio::asio_ns::error_code ignored;
                    Base::shutdown(shutdown_send, ignored);
                    drain(std::make_shared<std::array<char, 16384>>(), std::move(inner));
                }));
    }
    // Reads and drops until the peer closes or the gate ends the connection, then the library hears of
    // the end. The library's own handler keeps its connection, and so this socket, alive.
    template <typename Handler>
    void drain(std::shared_ptr<std::array<char, 16384>> scratch, Handler&& inner) {
        if (!is_open()) {
            // The library closed the socket while the gate's answer was written: a read on it now
            // would only report a bad descriptor.
            inner(restinio::asio_ns::error::make_error_code(restinio::asio_ns::error::operation_aborted),
                  std::size_t{0});
            return;
        }
        auto executor = restinio::asio_ns::get_associated_executor(inner, get_executor());
        Base::async_read_some(
            restinio::asio_ns::buffer(*scratch),
            restinio::asio_ns::bind_executor(
                executor, [this, scratch, inner = std::forward<Handler>(inner)](
                              const restinio::asio_ns::error_code& error, std::size_t) mutable {
                    if (error) {
                        inner(error, std::size_t{0});
                        return;
                    }
                    drain(std::move(scratch), std::move(inner));
                }));
    }
    void leave() noexcept {
        if (entry_) {
            gate_->leave(entry_);
            entry_.reset();
        }
    }
    GateService* service_;
    std::shared_ptr<ConnectionGate> gate_;
    std::shared_ptr<ConnectionGate::Entry> entry_;
    bool entered_ = false;
    // Made at the first read, for the connection's life.
    std::unique_ptr<BodyDiverter> diverter_;
    std::string pending_;  // what the diverter left for the library
    std::optional<std::string> pendingAnswer_;
    mutable std::optional<endpoint_type> peer_;
    // The gate's answer waiting for the answers owed before it, and what the library's read waits on.
    std::string heldAnswer_;
    restinio::asio_ns::steady_timer turn_;
};

struct Traits : restinio::traits_t<restinio::asio_timer_manager_t, LibraryLogger, Chain,
                                   restinio::default_strand_t, GatedSocket> {
    using extra_data_factory_t = RequestContextFactory;
    using ip_blocker_t = GateHooks;
    using connection_state_listener_t = GateHooks;
};
using Server = restinio::http_server_t<Traits>;

// Matches every method: the table of known paths answers preflights and wrong methods.
struct AnyMethod final : restinio::router::method_matcher_t {
    bool match(const restinio::http_method_id_t&) const noexcept override { return true; }
};

std::string ReasonPhrase(int status) {
    static const std::map<int, const char*> kReasons = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {411, "Length Required"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
    };
    const auto it = kReasons.find(status);
    return it != kReasons.end() ? it->second : "Unknown";
}

// Every answer leaves through here. The answer to HEAD is the GET's with its length and without its body.
restinio::request_handling_status_t Reply(const RequestHandle& request, const RestResponse& response) {
    const restinio::http_status_line_t status{
        restinio::http_status_code_t{static_cast<std::uint16_t>(response.status)},
        ReasonPhrase(response.status)};
    const auto fill = [&response](auto& builder) {
        for (const auto& [name, value] : kCorsHeaders) {
            builder.append_header(name, value);
        }
        builder.append_header(restinio::http_field::cache_control, kNoStore);
        if (!response.contentType.empty()) {
            builder.append_header(restinio::http_field::content_type, response.contentType);
        }
        for (const auto& [name, value] : response.headers) {
            builder.append_header(name, value);
        }
    };
    restinio::write_status_cb_t written;
    if (auto answered = request->extra_data().answered) {
        written = [answered = std::move(answered)](const restinio::asio_ns::error_code&) { answered(); };
    }
    if (request->header().method() == restinio::http_method_head()) {
        auto builder = request->create_response<restinio::user_controlled_output_t>(status);
        fill(builder);
        builder.set_content_length(response.body.size());
        return builder.done(std::move(written));
    }
    auto builder = request->create_response(status);
    fill(builder);
    builder.set_body(response.body);
    return builder.done(std::move(written));
}

// The body stays the library's: a firmware bundle is hundreds of MiB.
HttpRequest ToHttpRequest(const RequestHandle& request) {
    HttpRequest out(request->body());
    const auto& header = request->header();
    out.method = header.method().c_str();
    out.path = std::string(header.path());
    out.remoteAddress = request->remote_endpoint().address().to_string();
    header.for_each_field([&out](const restinio::http_header_field_t& field) {
        out.headers.emplace_back(field.name(), field.value());
    });
    // A query string that cannot be parsed counts as one without parameters.
    const auto query = restinio::try_parse_query<restinio::parse_query_traits::relaxed>(header.query());
    if (query) {
        std::vector<std::pair<std::string, std::string>> items;
        for (const auto& [name, value] : *query) {
            items.emplace_back(std::string(name), std::string(value));
        }
        out.query = QueryString(std::move(items));
    }
    return out;
}

// The names of a route's ":name" segments, in order.
std::vector<std::string> ParamNames(const std::string& path) {
    std::vector<std::string> names;
    for (std::size_t at = path.find(':'); at != std::string::npos; at = path.find(':', at + 1)) {
        std::size_t end = at + 1;
        while (end < path.size() &&
               (std::isalnum(static_cast<unsigned char>(path[end])) || path[end] == '_')) {
            ++end;
        }
        names.push_back(path.substr(at + 1, end - at - 1));
    }
    return names;
}

restinio::http_method_id_t MethodId(const std::string& method) {
    static const std::map<std::string, restinio::http_method_id_t> kMethods = {
        {"GET", restinio::http_method_get()},       {"HEAD", restinio::http_method_head()},
        {"POST", restinio::http_method_post()},     {"PUT", restinio::http_method_put()},
        {"DELETE", restinio::http_method_delete()}, {"PATCH", restinio::http_method_patch()},
    };
    const auto it = kMethods.find(method);
    if (it == kMethods.end()) {
        throw std::invalid_argument("unsupported HTTP method for a route: " + method);
    }
    return it->second;
}

// The answer to a preflight (OPTIONS): the cross-origin headers go with every answer.
RestResponse Preflight() {
    RestResponse response = RestResponse::Empty(204);
    response.headers.emplace_back("Access-Control-Max-Age", kPreflightMaxAge);
    return response;
}

// How long a websocket client may take to answer the server's close frame.
constexpr std::chrono::seconds kCloseFrameWait{5};

// The router matches paths with std::regex, which recurses once per character in libstdc++: a path of
// some ten thousand characters would end the process. The API's own paths are far shorter.
constexpr std::size_t kMaxPathLength = 2048;

const restinio::path2regex::options_t& MatchOptions() {
    // The library ignores letter case and accepts a trailing slash unless told otherwise.
    static const auto kOptions = restinio::path2regex::options_t{}.sensitive(true).strict(true);
    return kOptions;
}

namespace ws = restinio::websocket::basic;

// The close code that asks a client to come back later (the library has no name for it).
constexpr auto kTryAgainLater = static_cast<ws::status_code_t>(1013);

// Sec-WebSocket-Accept of an upgrade request: the key with the protocol's fixed suffix, SHA-1, base64.
std::string AcceptKey(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    return restinio::utils::base64::encode(
        restinio::utils::sha1::to_string(restinio::utils::sha1::make_digest(joined)));
}

// Our face of one upgraded connection. The library's handle is not safe to use from two threads at once
// (closing moves it out), so every use of it is under the connection's own mutex. The bytes handed to
// the library and not yet written are counted; the count outlives the connection, since the library
// reports written frames later.
class WsConnectionImpl final : public WsConnection {
public:
    // onClosing: the server has sent its close frame (the connection is to end soon, answered or not).
    WsConnectionImpl(const restinio::endpoint_t& peer, std::size_t maxWaitingBytes,
                     std::function<void(WsConnectionImpl&)> onDropped,
                     std::function<void(const restinio::endpoint_t&)> onClosing)
        : endpoint_(peer),
          remoteIp_(peer.address().to_string()),
          peer_(remoteIp_ + ":" + std::to_string(peer.port())),
          maxWaitingBytes_(maxWaitingBytes),
          onDropped_(std::move(onDropped)),
          onClosing_(std::move(onClosing)) {}

    void attach(ws::ws_handle_t handle) {
        std::lock_guard lock(mutex_);
        handle_ = std::move(handle);
    }
    WsSendResult sendText(const std::shared_ptr<const std::string>& text) override {
        return send(ws::opcode_t::text_frame, text);
    }
    WsSendResult send(ws::opcode_t opcode, const std::string& payload) {
        return send(opcode, std::make_shared<const std::string>(payload));
    }
    // The payload is the library's to write as it is, without a copy.
    WsSendResult send(ws::opcode_t opcode, const std::shared_ptr<const std::string>& payload) {
        ws::ws_handle_t dropped;
        {
            std::lock_guard lock(mutex_);
            if (!handle_) {
                return WsSendResult::Closed;
            }
            const std::size_t cost = payload->size() + kFrameRecordBytes;
            if (maxWaitingBytes_ != 0 && outbox_->waitingBehindFirst() + cost > maxWaitingBytes_) {
                dropped.swap(handle_);
            } else {
                try {
                    outbox_->push(cost);
                    handle_->send_message(ws::final_frame, opcode, restinio::writable_item_t{payload},
                                          [outbox = outbox_](const auto&) { outbox->pop(); });
                    return WsSendResult::Queued;
                } catch (const std::exception&) {
                    handle_.reset();  // the library no longer has the connection
                    return WsSendResult::Closed;
                }
            }
        }
        dropped->kill();
        if (onDropped_) {
            onDropped_(*this);
        }
        return WsSendResult::Dropped;
    }
    void close() override {
        ws::ws_handle_t handle;
        {
            std::lock_guard lock(mutex_);
            handle.swap(handle_);
        }
        if (handle) {
            handle->kill();
        }
    }
    void closeWith(std::uint16_t code, const std::string& reason) override {
        closeWith(static_cast<ws::status_code_t>(code), reason);
    }
    // The server ends the connection: its close frame with the code and the reason goes out behind the
    // frames queued before it; written is called once it is out (or cannot be). False when the connection
    // was gone already.
    bool closeWith(ws::status_code_t code, const std::string& reason, std::function<void()> written = {}) {
        ws::ws_handle_t handle;
        {
            std::lock_guard lock(mutex_);
            handle.swap(handle_);
        }
        if (!handle) {
            return false;
        }
        try {
            handle->send_message(ws::final_frame, ws::opcode_t::connection_close_frame,
                                 restinio::writable_item_t{ws::status_code_to_bin(code) + reason},
                                 [written](const auto&) {
                                     if (written) {
                                         written();
                                     }
                                 });
        } catch (const std::exception&) {
            handle->kill();
            return false;
        }
        if (onClosing_) {
            onClosing_(endpoint_);
        }
        return true;
    }
    // Any frame from the peer, a pong too: it is alive.
    void heard() { lastHeard_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    std::chrono::steady_clock::time_point lastHeard() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastHeard_.load()));
    }
    // After the peer's close frame (the library has answered it): the answer leaves, then the socket closes.
    void release() {
        ws::ws_handle_t handle;
        {
            std::lock_guard lock(mutex_);
            handle.swap(handle_);
        }
        if (handle) {
            handle->shutdown();
        }
    }
    std::string remoteIp() const override { return remoteIp_; }
    std::string peer() const override { return peer_; }

private:
    // What a frame costs besides its payload, counted with it (the library's records of a frame waiting
    // to be written, and ours), so that a burst of small frames for a client that does not read costs
    // what it holds: the payload of a frame sent to every client is held once, its records per client.
    static constexpr std::size_t kFrameRecordBytes = 4096;

    const restinio::endpoint_t endpoint_;
    const std::string remoteIp_;
    const std::string peer_;
    const std::size_t maxWaitingBytes_;
    const std::function<void(WsConnectionImpl&)> onDropped_;
    const std::function<void(const restinio::endpoint_t&)> onClosing_;
    std::atomic<std::chrono::steady_clock::rep> lastHeard_{
        std::chrono::steady_clock::now().time_since_epoch().count()};
    // The frames handed to the library and not yet written, in order; the first is being written.
    // It outlives the connection, since the library reports written frames later.
    class Outbox {
    public:
        void push(std::size_t bytes) {
            std::lock_guard lock(mutex_);
            sizes_.push_back(bytes);
            total_ += bytes;
        }
        void pop() {
            std::lock_guard lock(mutex_);
            if (!sizes_.empty()) {
                total_ -= sizes_.front();
                sizes_.pop_front();
            }
        }
        std::size_t waitingBehindFirst() const {
            std::lock_guard lock(mutex_);
            return sizes_.empty() ? 0 : total_ - sizes_.front();
        }

    private:
        mutable std::mutex mutex_;
        std::deque<std::size_t> sizes_;
        std::size_t total_ = 0;
    };
    const std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
    mutable std::mutex mutex_;
    ws::ws_handle_t handle_;
};

// The open websockets of the server, oldest first, so that stopping drops them before the listener
// closes, and the server closes those whose time has come.
class WsRegistry {
public:
    struct Open {
        std::shared_ptr<WsConnectionImpl> connection;
        const WsRoute* route = nullptr;
        std::optional<std::chrono::system_clock::time_point> closeAt;
    };

    explicit WsRegistry(std::size_t limit) : limit_(limit) {}
    // Holds a place for a connection before its 101 goes out, so that a client told 101 keeps it
    // whatever other upgrades run meanwhile: false when the most connections are open or held already.
    bool reserve() {
        std::lock_guard lock(mutex_);
        if (limit_ != 0 && open_.size() + reserved_ >= limit_) {
            return false;
        }
        ++reserved_;
        return true;
    }
    // A place held by reserve is given back unused.
    void release() {
        std::lock_guard lock(mutex_);
        --reserved_;
    }
    // The connection takes the place reserve held for it.
    void add(Open open) {
        std::lock_guard lock(mutex_);
        --reserved_;
        open_.push_back(std::move(open));
    }
    // Pings every connection when the interval has passed since the last round; the connections that
    // sent nothing, not even a pong, for the silence limit are taken out.
    std::vector<Open> pingAndTakeSilent(std::chrono::steady_clock::time_point now,
                                        std::chrono::steady_clock::duration interval,
                                        std::chrono::steady_clock::duration silence) {
        std::vector<Open> silent;
        std::vector<std::shared_ptr<WsConnectionImpl>> ping;
        {
            std::lock_guard lock(mutex_);
            const bool round = now - lastPing_ >= interval;
            if (round) {
                lastPing_ = now;
            }
            for (auto it = open_.begin(); it != open_.end();) {
                if (now - it->connection->lastHeard() > silence) {
                    silent.push_back(std::move(*it));
                    it = open_.erase(it);
                    continue;
                }
                if (round) {
                    ping.push_back(it->connection);
                }
                ++it;
            }
        }
        for (const auto& connection : ping) {
            connection->send(ws::opcode_t::ping_frame, std::string());
        }
        return silent;
    }
    void remove(const WsConnectionImpl& connection) {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(open_.begin(), open_.end(),
                                     [&](const Open& item) { return item.connection.get() == &connection; });
        if (it != open_.end()) {
            open_.erase(it);
        }
    }
    // The connections whose closing time has come, taken out.
    std::vector<Open> takeDue(std::chrono::system_clock::time_point now) {
        std::vector<Open> due;
        std::lock_guard lock(mutex_);
        for (auto it = open_.begin(); it != open_.end();) {
            if (it->closeAt && *it->closeAt <= now) {
                due.push_back(std::move(*it));
                it = open_.erase(it);
            } else {
                ++it;
            }
        }
        return due;
    }
    // Sends every connection its close frame ("going away") and waits, at most the limit, until they are
    // out.
    void closeAll(std::chrono::milliseconds limit) {
        std::vector<Open> open;
        {
            std::lock_guard lock(mutex_);
            open.swap(open_);
        }
        auto left = std::make_shared<std::atomic<std::size_t>>(0);
        for (const auto& item : open) {
            ++*left;
            if (!item.connection->closeWith(ws::status_code_t::going_away, "Server stopping",
                                            [left] { --*left; })) {
                --*left;
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (*left > 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    const std::size_t limit_;
    std::chrono::steady_clock::time_point lastPing_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::vector<Open> open_;
    std::size_t reserved_ = 0;  // places held for upgrades whose connections are not yet added
};

// What a client refused for want of room is told to wait: the k-th refusal kRetryFloor + k mod
// kRetrySpread seconds, so that tabs refused together come back spread over that many seconds.
constexpr unsigned kRetryFloor = 10;
constexpr unsigned kRetrySpread = 21;

// The close frame's code and reason for each end the server makes by itself; refusal: how many
// websockets were refused for want of room before this one.
void CloseFor(WsConnectionImpl& connection, WsShedReason reason, std::uint64_t refusal = 0) {
    switch (reason) {
        case WsShedReason::Expired:
            connection.closeWith(ws::status_code_t::policy_violation, "Token expired");
            return;
        case WsShedReason::Full:
            connection.closeWith(kTryAgainLater, "Too many websockets open, try again in " +
                                                     std::to_string(kRetryFloor + refusal % kRetrySpread) +
                                                     " s");
            return;
        case WsShedReason::Silent:
            connection.closeWith(ws::status_code_t::going_away, "No answer to pings");
            return;
        case WsShedReason::FrameTooLarge:
            connection.closeWith(ws::status_code_t::too_big_message, "Frame too large");
            return;
    }
}

// Closes a connection the server ends by itself and tells its route.
void Shed(const WsRegistry::Open& open, WsShedReason reason, std::uint64_t refusal = 0) {
    CloseFor(*open.connection, reason, refusal);
    if (open.route->onShed) {
        open.route->onShed(*open.connection, reason);
    }
}

// One frame of an open connection: pings answered, the close (the peer's, or the library's report of a
// lost connection, which no peer may send) handed on and the connection released.
void OnWsFrame(const WsRoute& route, WsRegistry& registry, const std::weak_ptr<WsConnectionImpl>& weak,
               const ws::message_t& message) {
    const auto connection = weak.lock();
    if (!connection) {
        return;
    }
    connection->heard();
    switch (message.opcode()) {
        case ws::opcode_t::ping_frame:
            connection->send(ws::opcode_t::pong_frame, message.payload());
            return;
        case ws::opcode_t::pong_frame:
            return;
        case ws::opcode_t::connection_close_frame: {
            const auto code = ws::status_code_from_bin(message.payload());
            const std::string reason = message.payload().size() > 2 ? message.payload().substr(2) : "";
            if (code == ws::status_code_t::connection_lost) {
                if (route.onError) {
                    route.onError(*connection, "connection lost");
                }
            } else if (code == ws::status_code_t::protocol_error ||
                       code == ws::status_code_t::invalid_message_data ||
                       code == ws::status_code_t::unexpected_condition) {
                if (route.onError) {
                    route.onError(*connection,
                                  "protocol error (status " + std::to_string(static_cast<int>(code)) + ")");
                }
            }
            if (route.onClose) {
                route.onClose(*connection, static_cast<std::uint16_t>(code), reason);
            }
            registry.remove(*connection);
            connection->release();
            return;
        }
        case ws::opcode_t::binary_frame:
            if (route.onMessage) {
                route.onMessage(*connection, WsFrameKind::Binary, message.payload());
            }
            return;
        default:
            if (route.onMessage) {
                route.onMessage(*connection, WsFrameKind::Text, message.payload());
            }
            return;
    }
}

}  // namespace

struct HttpServer::Impl {
    const foundation::AbsLogger& httpLogger;
    std::shared_ptr<const CrowLogsHandler> libraryLogs;
    Settings settings;
    std::vector<HttpRoute> routes;
    std::vector<WsRoute> wsRoutes;
    WsRegistry wsRegistry;
    std::atomic<std::uint64_t> wsRefusals{0};
    const std::shared_ptr<StoredBodies> storedBodies = std::make_shared<StoredBodies>();
    std::shared_ptr<ConnectionGate> connectionGate;
    std::shared_ptr<GateHooks> gateHooks;

    asio::io_context io;
    asio::steady_timer sweepTimer{io};
    std::unique_ptr<Server> server;
    std::vector<std::thread> threads;
    std::atomic<int> runningThreads{0};
    bool started = false;
    std::mutex stopMutex;

    Impl(const foundation::AbsLogger& logger, std::shared_ptr<const CrowLogsHandler> logs, Settings s,
         std::vector<HttpRoute> r)
        : httpLogger(logger),
          libraryLogs(std::move(logs)),
          settings(std::move(s)),
          routes(std::move(r)),
          wsRegistry(settings.maxWebSockets),
          connectionGate(std::make_shared<ConnectionGate>(logger, GateLimits(settings))),
          gateHooks(std::make_shared<GateHooks>(connectionGate)) {}

    static ConnectionGate::Limits GateLimits(const Settings& settings) {
        ConnectionGate::Limits limits;
        limits.connections = settings.maxConnections;
        limits.connectionsPerAddress = settings.maxConnectionsPerAddress;
        limits.idle = settings.idleTimeLimit;
        limits.headers = settings.headerTimeLimit;
        limits.minBodyRate = settings.minBodyRate;
        limits.bodyRateWindow = settings.bodyRateWindow;
        limits.ordinaryMessageBytes = settings.ordinaryRequestBytes;
        limits.largeMessages = settings.maxLargeRequests;
        limits.largeMessagesPerAddress = settings.maxLargeRequestsPerAddress;
        limits.largestBodyBytes = settings.maxBodyBytes;
        limits.headerBytes = settings.maxHeaderBytes;
        limits.headerFields = settings.maxHeaderFields;
        limits.wsFrameBytes = settings.wsMaxFrameBytes;
        limits.routeBodyLimit = settings.routeBodyLimit;
        limits.credentialsVerify = settings.credentialsVerify;
        limits.pipelineDepth = std::max<std::size_t>(settings.maxPipelinedRequests, 2);
        limits.storesBody = settings.bodyStored;
        if (const auto check = settings.storedBodyCheck) {
            limits.storedBodyCheck = [check](const std::string& method, const std::string& path,
                                             std::uint64_t length) -> std::optional<ConnectionGate::Refusal> {
                const auto response = check(method, path, length);
                if (!response) {
                    return std::nullopt;
                }
                return ConnectionGate::Refusal{response->status, response->contentType, response->body};
            };
        }
        // The library answers a route that takes longer itself; a request the gate holds whole is
        // ended soon after, answered or not.
        limits.whole = settings.handleRequestTimeout + kCloseFrameWait;
        return limits;
    }

    // Every second (or faster for short limits), the gate closes the connections past their limits, the
    // websockets whose closing time has come are closed, and the websockets are pinged.
    void sweepSoon() {
        using Duration = std::chrono::steady_clock::duration;
        Duration shortest = std::chrono::seconds(1);
        for (const Duration limit :
             {settings.idleTimeLimit, settings.headerTimeLimit, settings.bodyRateWindow}) {
            if (limit != Duration::zero()) {
                shortest = std::min(shortest, limit);
            }
        }
        sweepTimer.expires_after(
            std::clamp<Duration>(shortest / 4, std::chrono::milliseconds(100), std::chrono::seconds(1)));
        sweepTimer.async_wait([this](const restinio::asio_ns::error_code& error) {
            if (!error) {
                connectionGate->sweep();
                for (const auto& due : wsRegistry.takeDue(foundation::TimeUtil::Now())) {
                    Shed(due, WsShedReason::Expired);
                }
                if (settings.wsPingInterval != std::chrono::steady_clock::duration::zero()) {
                    for (const auto& silent :
                         wsRegistry.pingAndTakeSilent(std::chrono::steady_clock::now(),
                                                      settings.wsPingInterval, settings.wsSilenceLimit)) {
                        Shed(silent, WsShedReason::Silent);
                    }
                }
                sweepSoon();
            }
        });
    }

    std::shared_ptr<Router> makeRouter() {
        auto router = std::make_shared<Router>();
        // Fixed segments first, so that "/sensors/export" is not read as "/sensors/:devEui".
        std::vector<const HttpRoute*> ordered;
        for (const auto& route : routes) {
            ordered.push_back(&route);
        }
        std::stable_sort(ordered.begin(), ordered.end(), [](const HttpRoute* a, const HttpRoute* b) {
            return ParamNames(a->path).size() < ParamNames(b->path).size();
        });
        // HEAD on a GET route runs the GET (its answer's headers depend on it), unless the path has a HEAD
        // route of its own.
        std::set<std::string> ownHead;
        std::set<std::string> answersHead;
        for (const HttpRoute* route : ordered) {
            if (route->method == "HEAD") {
                ownHead.insert(route->path);
            }
            if (route->method == "HEAD" || route->method == "GET") {
                answersHead.insert(route->path);
            }
        }
        for (const HttpRoute* route : ordered) {
            const auto handler = [route, names = ParamNames(route->path), stored = storedBodies](
                                     const RequestHandle& request, restinio::router::route_params_t params) {
                if (route->maxBodyBytes != 0 && request->body().size() > route->maxBodyBytes) {
                    return Reply(request, RestResponse::Empty(413));
                }
                HttpRequest in = ToHttpRequest(request);
                if (const auto id = in.header(StoredBodies::kHeader)) {
                    in.storedBody = stored->take(*id);
                }
                for (const auto& name : names) {
                    in.pathParams.emplace_back(name, std::string(params[name]));
                }
                return Reply(request, route->handler(in));
            };
            router->add_handler(MethodId(route->method), route->path, MatchOptions(), handler);
            if (route->method == "GET" && !ownHead.count(route->path)) {
                router->add_handler(restinio::http_method_head(), route->path, MatchOptions(), handler);
            }
        }
        // HEAD on a websocket path gets the answer a GET would (no HEAD request can be upgraded).
        for (const WsRoute& route : wsRoutes) {
            for (const auto& method : {restinio::http_method_get(), restinio::http_method_head()}) {
                router->add_handler(
                    method, route.path, MatchOptions(),
                    [this, &route](const RequestHandle& request, restinio::router::route_params_t) {
                        return upgrade(route, request);
                    });
            }
            answersHead.insert(route.path);
        }
        // A known path asked with another method, or for its preflight.
        std::map<std::string, std::vector<std::string>> methodsByPath;
        std::vector<std::string> paths;
        for (const HttpRoute* route : ordered) {
            if (!methodsByPath.count(route->path)) {
                paths.push_back(route->path);
            }
            methodsByPath[route->path].push_back(route->method);
        }
        for (const WsRoute& route : wsRoutes) {
            if (!methodsByPath.count(route.path)) {
                paths.push_back(route.path);
            }
            methodsByPath[route.path].push_back("GET");
        }
        auto known = std::make_shared<Router>();
        for (const auto& path : paths) {
            std::string allow = answersHead.count(path) ? "OPTIONS, HEAD" : "OPTIONS";
            for (const auto& method : methodsByPath[path]) {
                if (method != "OPTIONS" && method != "HEAD") {
                    allow += ", " + method;
                }
            }
            known->add_handler(AnyMethod{}, path, MatchOptions(),
                               [allow](const RequestHandle& request, restinio::router::route_params_t) {
                                   if (request->header().method() == restinio::http_method_options()) {
                                       RestResponse response = Preflight();
                                       response.headers.emplace_back("Allow", allow);
                                       return Reply(request, response);
                                   }
                                   return Reply(request, RestResponse::Empty(405));
                               });
        }
        // A preflight of any other path is answered too, so that the page then reads the request's own
        // answer (its 404) rather than a failed fetch.
        known->non_matched_request_handler([](const RequestHandle& request) {
            if (request->header().method() == restinio::http_method_options()) {
                return Reply(request, Preflight());
            }
            return Reply(request, RestResponse::Empty(404));
        });
        router->non_matched_request_handler(
            [known](RequestHandle request) { return (*known)(std::move(request)); });
        return router;
    }

    // The upgrade request of a websocket path: refused by the route's check (no connection opens), or
    // answered 101 and opened; the route learns of the connection before its first frame is read.
    // The library closes the connection without an answer when a handler throws.
    restinio::request_handling_status_t upgrade(const WsRoute& route, const RequestHandle& request) {
        try {
            return upgradeOrRefuse(route, request);
        } catch (const std::exception& e) {
            httpLogger.error(std::string("Websocket upgrade failed: ") + e.what());
        }
        try {
            return Reply(request, RestResponse::Empty(500));
        } catch (const std::exception&) {
            return restinio::request_rejected();  // the connection is gone already
        }
    }
    restinio::request_handling_status_t upgradeOrRefuse(const WsRoute& route, const RequestHandle& request) {
        const WsAcceptResult decision = route.accept(ToHttpRequest(request));
        if (decision.refusal) {
            return Reply(request, *decision.refusal);
        }
        const auto& header = request->header();
        if (header.method() != restinio::http_method_get() ||
            header.connection() != restinio::http_connection_header_t::upgrade ||
            !header.has_field(restinio::http_field::sec_websocket_key)) {
            return Reply(request, RestResponse::Empty(400));
        }
        restinio::http_header_fields_t fields;
        fields.set_field(restinio::http_field::sec_websocket_accept,
                         AcceptKey(header.get_field(restinio::http_field::sec_websocket_key)));
        if (!decision.subprotocol.empty()) {
            fields.set_field(restinio::http_field::sec_websocket_protocol, decision.subprotocol);
        }
        auto connection = std::make_shared<WsConnectionImpl>(
            request->remote_endpoint(), settings.wsMaxWaitingBytes,
            [this](WsConnectionImpl& dropped) { wsRegistry.remove(dropped); },
            [gate = connectionGate](const restinio::endpoint_t& peer) {
                gate->closeWithin(ToPeer(peer), kCloseFrameWait);
            });
        std::weak_ptr<WsConnectionImpl> weak = connection;
        // The upgrade writes the 101: the place is taken before, so that
        // a client told 101 is not refused for the room a later upgrade took meanwhile.
        const bool room = wsRegistry.reserve();
        ws::ws_handle_t handle;
        try {
            handle = ws::upgrade<Traits>(
                *request, ws::activation_t::delayed, std::move(fields),
                [this, &route, weak](const ws::ws_handle_t&, const ws::message_handle_t& message) {
                    OnWsFrame(route, wsRegistry, weak, *message);
                });
        } catch (const std::exception&) {
            if (room) {
                wsRegistry.release();
            }
            throw;
        }
        connection->attach(handle);
        const WsRegistry::Open open{connection, &route, decision.closeAt};
        if (!room) {
            // Full: the new one is told to come back later; the open ones stay.
            connectionGate->upgrading(ToPeer(request->remote_endpoint()), nullptr);
            activate(*handle);
            Shed(open, WsShedReason::Full, wsRefusals++);
            return restinio::request_accepted();
        }
        wsRegistry.add(open);
        connectionGate->upgrading(ToPeer(request->remote_endpoint()), [this, &route, weak] {
            if (const auto oversized = weak.lock()) {
                wsRegistry.remove(*oversized);
                Shed({oversized, &route, std::nullopt}, WsShedReason::FrameTooLarge);
            }
        });
        if (route.onOpen) {
            route.onOpen(connection, decision);
        }
        activate(*handle);
        return restinio::request_accepted();
    }

    Chain makeChain() {
        auto router = makeRouter();
        const foundation::AbsLogger* http = &httpLogger;
        return Chain{
            [http, router, gate = connectionGate](const RequestHandle& request) {
                request->extra_data().logger = http->createSubLogger("CorsMid", foundation::LogLevel::TRACE);
                request->extra_data().answered = [gate, peer = ToPeer(request->remote_endpoint())] {
                    gate->answered(peer);
                };
                const bool preflight = request->header().method() == restinio::http_method_options();
                if (request->header().path().size() > kMaxPathLength) {
                    // Past the matcher's bound: a preflight is answered without it, the request 414.
                    return Reply(request, preflight ? Preflight() : RestResponse::Empty(414));
                }
                if (preflight) {
                    return (*router)(request);
                }
                return restinio::request_not_handled();
            },
            [router](const RequestHandle& request) { return (*router)(request); },
        };
    }
};

HttpServer::HttpServer(const foundation::AbsLogger& httpLogger,
                       std::shared_ptr<const CrowLogsHandler> libraryLogs, Settings settings,
                       std::vector<HttpRoute> routes)
    : impl_(std::make_unique<Impl>(httpLogger, std::move(libraryLogs), std::move(settings),
                                   std::move(routes))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::addWebSocketRoute(WsRoute route) { impl_->wsRoutes.push_back(std::move(route)); }

HttpServer::StartResult HttpServer::start(std::chrono::milliseconds waitLimit) {
    Impl& d = *impl_;
    if (d.started) {
        return StartResult::Failed;
    }
    d.started = true;
    try {
        restinio::server_settings_t<Traits> settings(d.settings.port, restinio::asio_ns::ip::tcp::v4());
        settings.address(d.settings.address)
            .logger(d.libraryLogs)
            .request_handler(d.makeChain())
            .read_next_http_message_timelimit(
                d.settings.requestTimeLimit == std::chrono::steady_clock::duration::zero()
                    ? std::chrono::steady_clock::duration(std::chrono::hours(24 * 365))
                    : d.settings.requestTimeLimit)
            .handle_request_timeout(d.settings.handleRequestTimeout)
            .write_http_response_timelimit(d.settings.writeResponseTimeLimit)
            .max_pipelined_requests(std::max<std::size_t>(d.settings.maxPipelinedRequests, 2))
            .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                          .max_body_size(d.settings.maxBodyBytes)
                                          .max_field_count(d.settings.maxHeaderFields != 0
                                                               ? d.settings.maxHeaderFields
                                                               : std::numeric_limits<std::size_t>::max()))
            .ip_blocker(d.gateHooks)
            .connection_state_listener(d.gateHooks);
        restinio::asio_ns::make_service<GateService>(d.io, d.connectionGate, d.settings.missingCredentials,
                                                     d.settings.storeBody, d.storedBodies, &d.httpLogger);
        d.server = std::make_unique<Server>(restinio::external_io_context(d.io), std::move(settings));
        d.sweepSoon();
    } catch (const std::exception& e) {
        d.httpLogger.error(std::string("HTTP server cannot be set up: ") + e.what());
        return StartResult::Failed;
    }
    auto opened = std::make_shared<std::promise<bool>>();
    auto result = opened->get_future();
    d.server->open_async([opened]() noexcept { opened->set_value(true); },
                         [opened, &d](std::exception_ptr error) noexcept {
                             try {
                                 std::rethrow_exception(error);
                             } catch (const std::exception& e) {
                                 d.httpLogger.error(std::string("HTTP server cannot listen: ") + e.what());
                             } catch (...) {
                                 d.httpLogger.error("HTTP server cannot listen");
                             }
                             d.io.stop();
                             opened->set_value(false);
                         });
    d.runningThreads = static_cast<int>(d.settings.threads);
    for (std::size_t i = 0; i < d.settings.threads; ++i) {
        d.threads.emplace_back([&d] {
            // A handler's exception must not end a thread of the pool; the run ends only when stopped or
            // when nothing is left to do (the listener failed).
            while (!d.io.stopped()) {
                try {
                    d.io.run();
                } catch (const std::exception& e) {
                    d.httpLogger.error(std::string("HTTP server thread error: ") + e.what());
                }
            }
            --d.runningThreads;
        });
    }
    if (result.wait_for(waitLimit) != std::future_status::ready) {
        return StartResult::TimedOut;
    }
    if (result.get()) {
        return StartResult::Started;
    }
    // The run is over: its threads end now, and nobody may take the server for a running one.
    for (auto& thread : d.threads) {
        thread.join();
    }
    d.threads.clear();
    return StartResult::Failed;
}

bool HttpServer::terminated() const { return impl_->runningThreads.load() == 0; }

void HttpServer::stop() {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.stopMutex);
    d.wsRegistry.closeAll(std::chrono::seconds(1));
    if (d.server && !d.io.stopped()) {
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        d.server->close_async([closed]() noexcept { closed->set_value(); },
                              [closed](std::exception_ptr) noexcept { closed->set_value(); });
        done.wait_for(std::chrono::seconds(5));
    }
    d.io.stop();
    for (auto& thread : d.threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    d.threads.clear();
    d.server.reset();
}

}  // namespace qim::panel
