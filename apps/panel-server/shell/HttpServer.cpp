// The one translation unit with the server library (its headers are the slowest of the program to build).
#include "apps/panel-server/shell/HttpServer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include <sys/socket.h>

#include <restinio/all.hpp>
#include <restinio/sync_chain/fixed_size.hpp>
#include <restinio/websocket/websocket.hpp>

#include "foundation/logger/LogLevel.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::panel {

namespace {

// What every answer carries, so that the web interface may be served from elsewhere.
const std::pair<const char*, const char*> kCorsHeaders[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "HEAD, GET, POST, PUT, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Authorization, Content-Disposition"},
    {"Access-Control-Expose-Headers", "Content-Disposition"},
};
// No answer is kept by a browser's cache: a sensor's keys never reach a disk that way.
constexpr const char* kNoStore = "no-store";
// How long a browser may keep a preflight's answer: two hours, the longest a browser keeps one.
constexpr const char* kPreflightMaxAge = "7200";

// The per-request context made by the first link of the chain.
struct RequestContextFactory {
    struct data_t {
        std::shared_ptr<logger::SubLoggerHelper> logger;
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
        write(HttpLogLevel::Warn, builder);
    }
    template <typename Builder>
    void error(Builder&& builder) {
        write(HttpLogLevel::Error, builder);
    }

private:
    template <typename Builder>
    void write(HttpLogLevel level, Builder& builder) {
        if (handler_ && handler_->enabled(level)) {
            handler_->log(level, builder());
        }
    }
    std::shared_ptr<const CrowLogsHandler> handler_;
};

// The HTTP connections open at once, and what each holds of the message it is receiving. The library
// reads every message whole into memory, keeps one time limit for waiting and reading alike and, when
// full, stops accepting, which leaves a new client unanswered in the listen queue. So the sockets report
// here what they read and write, and the gate
// - when full, closes a connection waiting for a next request to let the new one in (see idlestLocked),
//   and refuses the new one only when every connection is busy with a request;
// - closes a connection that waits for a next request longer than the idle limit, or that stops sending in
//   the middle of a message for longer than the stall limit, however long the message has been coming;
// - lets at most a few messages at once grow past the size of an ordinary request (a file upload), so
//   that the bodies in memory stay bounded with more connections than uploads.
// A websocket leaves the gate at its upgrade. An admitted connection that never reports its first read
// stops counting after a few seconds.
class ConnectionGate {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::size_t connections = 0;  // 0: no limit
        Clock::duration idle{};
        Clock::duration stall{};
        std::uint64_t ordinaryMessageBytes = 0;
        std::size_t largeMessages = 0;
        std::uint64_t largestMessageBytes = 0;
    };

    // One socket as the gate sees it; guarded by the gate's mutex.
    struct Entry {
        int fd = -1;
        restinio::endpoint_t peer;
        Clock::time_point lastAnswer;  // admission, or the start of the last answer
        Clock::time_point lastByte;
        bool reading = false;
        bool answered = true;  // nothing received since lastAnswer
        bool large = false;
        bool served = false;  // it has carried a request
        bool upgraded = false;
        bool shed = false;
        std::uint64_t messageBytes = 0;
    };

    ConnectionGate(const foundation::AbsLogger& logger, Limits limits) : logger_(logger), limits_(limits) {}

    restinio::ip_blocker::inspection_result_t inspect(const restinio::ip_blocker::incoming_info_t&) noexcept {
        std::string shedPeer;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            while (!admitted_.empty() && now - admitted_.front() > kStartLimit) {
                admitted_.pop_front();
            }
            if (limits_.connections != 0 && liveLocked() + admitted_.size() >= limits_.connections) {
                Entry* idlest = idlestLocked();
                if (idlest == nullptr) {
                    return restinio::ip_blocker::deny();
                }
                shedLocked(*idlest);
                shedPeer = ToString(idlest->peer);
            }
            admitted_.push_back(now);
        }
        if (!shedPeer.empty()) {
            logger_.debug("HTTP connection " + shedPeer + " closed while idle: a new client takes its place");
        }
        return restinio::ip_blocker::allow();
    }

    void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
        if (!restinio::holds_alternative<restinio::connection_state::upgraded_to_websocket_t>(
                notice.cause())) {
            return;
        }
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry->peer == notice.remote_endpoint()) {
                entry->upgraded = true;
                releaseLargeLocked(*entry);
            }
        }
    }

    std::shared_ptr<Entry> enter(int fd, const restinio::endpoint_t& peer) {
        auto entry = std::make_shared<Entry>();
        entry->fd = fd;
        entry->peer = peer;
        entry->lastAnswer = entry->lastByte = Clock::now();
        std::lock_guard lock(mutex_);
        if (!admitted_.empty()) {
            admitted_.pop_front();
        }
        entries_.insert(entry);
        return entry;
    }
    void leave(const std::shared_ptr<Entry>& entry) {
        std::lock_guard lock(mutex_);
        releaseLargeLocked(*entry);
        entries_.erase(entry);
    }
    void readStarted(Entry& entry) {
        std::lock_guard lock(mutex_);
        entry.reading = true;
    }
    // False when the message may not grow by these bytes: the connection is to be closed (logged).
    bool received(Entry& entry, std::size_t bytes) {
        std::string refusal;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            entry.reading = false;
            if (bytes == 0 || entry.upgraded) {
                return true;
            }
            if (entry.answered) {
                entry.answered = false;
                entry.messageBytes = 0;
            }
            entry.lastByte = now;
            entry.messageBytes += bytes;
            if (limits_.largestMessageBytes != 0 && entry.messageBytes > limits_.largestMessageBytes) {
                refusal =
                    " closed: its request passed " + std::to_string(limits_.largestMessageBytes) + " bytes";
            } else if (!entry.large && limits_.ordinaryMessageBytes != 0 &&
                       entry.messageBytes > limits_.ordinaryMessageBytes) {
                if (largeCount_ < limits_.largeMessages) {
                    entry.large = true;
                    ++largeCount_;
                } else {
                    refusal = " closed: " + std::to_string(largeCount_) + " requests larger than " +
                              std::to_string(limits_.ordinaryMessageBytes) +
                              " bytes are being received already";
                }
            }
            if (refusal.empty()) {
                return true;
            }
            refusal = "HTTP connection " + ToString(entry.peer) + refusal;
        }
        logger_.warn(refusal);
        return false;
    }
    void answering(Entry& entry) {
        std::lock_guard lock(mutex_);
        if (!entry.answered) {
            entry.answered = true;
            entry.messageBytes = 0;
        }
        entry.lastAnswer = Clock::now();
        entry.served = true;
        releaseLargeLocked(entry);
    }

    // Closes the connections past their idle or stall limit.
    void sweep() {
        std::vector<std::string> stalled;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            for (const auto& entry : entries_) {
                if (entry->upgraded || entry->shed || !entry->reading) {
                    continue;
                }
                if (entry->answered && limits_.idle != Clock::duration::zero() &&
                    now - entry->lastAnswer > limits_.idle) {
                    shedLocked(*entry);
                } else if (!entry->answered && limits_.stall != Clock::duration::zero() &&
                           now - entry->lastByte > limits_.stall) {
                    shedLocked(*entry);
                    stalled.push_back(ToString(entry->peer));
                }
            }
        }
        for (const auto& peer : stalled) {
            logger_.warn(
                "HTTP connection " + peer + " closed: nothing came for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.stall).count()) +
                " s in the middle of a request");
        }
    }

private:
    static std::string ToString(const restinio::endpoint_t& peer) {
        return peer.address().to_string() + ":" + std::to_string(peer.port());
    }
    std::size_t liveLocked() const {
        return static_cast<std::size_t>(
            std::count_if(entries_.begin(), entries_.end(),
                          [](const auto& entry) { return !entry->upgraded && !entry->shed; }));
    }
    // Among the connections waiting for a next request, one that never carried a request before one kept
    // alive after its answer, then one of the address holding the most connections, then the one waiting
    // longest; null when none waits.
    Entry* idlestLocked() const {
        std::map<restinio::asio_ns::ip::address, std::size_t> perAddress;
        for (const auto& entry : entries_) {
            if (!entry->upgraded && !entry->shed) {
                ++perAddress[entry->peer.address()];
            }
        }
        const auto rank = [&](const Entry& entry) {
            return std::make_tuple(!entry.served, perAddress[entry.peer.address()],
                                   Clock::time_point::max() - entry.lastAnswer);
        };
        Entry* best = nullptr;
        for (const auto& entry : entries_) {
            if (entry->upgraded || entry->shed || !entry->reading || !entry->answered) {
                continue;
            }
            if (best == nullptr || rank(*entry) > rank(*best)) {
                best = entry.get();
            }
        }
        return best;
    }
    // The socket's own strand closes it once it sees the end; it stops counting now. The descriptor
    // stays open until the socket has left the gate, which needs the mutex held here.
    void shedLocked(Entry& entry) {
        entry.shed = true;
        releaseLargeLocked(entry);
        ::shutdown(entry.fd, SHUT_RDWR);
    }
    void releaseLargeLocked(Entry& entry) {
        if (entry.large) {
            entry.large = false;
            --largeCount_;
        }
    }

    static constexpr std::chrono::seconds kStartLimit{5};
    const foundation::AbsLogger& logger_;
    const Limits limits_;
    std::mutex mutex_;
    std::set<std::shared_ptr<Entry>> entries_;
    std::deque<Clock::time_point> admitted_;
    std::size_t largeCount_ = 0;
};

// How a socket finds the gate of its server: through the server's io_context, which makes every socket.
class GateService final : public restinio::asio_ns::execution_context::service {
public:
    static inline restinio::asio_ns::execution_context::id id;
    explicit GateService(restinio::asio_ns::execution_context& context,
                         std::shared_ptr<ConnectionGate> shared = nullptr)
        : service(context), gate(std::move(shared)) {}
    void shutdown() override {}
    const std::shared_ptr<ConnectionGate> gate;
};

// The library's plain TCP socket, reporting to the gate what it reads and when an answer starts.
class GatedSocket : public restinio::asio_ns::ip::tcp::socket {
public:
    using Base = restinio::asio_ns::ip::tcp::socket;
    explicit GatedSocket(restinio::asio_ns::io_context& io)
        : Base(io),
          gate_(restinio::asio_ns::has_service<GateService>(io)
                    ? restinio::asio_ns::use_service<GateService>(
                          static_cast<restinio::asio_ns::execution_context&>(io))
                          .gate
                    : nullptr) {}
    GatedSocket(GatedSocket&& other) noexcept
        : Base(std::move(other)), gate_(other.gate_), entry_(std::move(other.entry_)) {}
    GatedSocket& operator=(GatedSocket&& other) noexcept {
        leave();
        Base::operator=(std::move(other));
        gate_ = other.gate_;
        entry_ = std::move(other.entry_);
        return *this;
    }
    ~GatedSocket() { leave(); }

    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (!entry_ && gate_ && is_open()) {
            restinio::asio_ns::error_code ignored;
            entry_ = gate_->enter(native_handle(), remote_endpoint(ignored));
        }
        if (!entry_) {
            Base::async_read_some(buffers, std::forward<Handler>(handler));
            return;
        }
        gate_->readStarted(*entry_);
        auto executor = restinio::asio_ns::get_associated_executor(handler, get_executor());
        Base::async_read_some(
            buffers,
            restinio::asio_ns::bind_executor(
                executor, [gate = gate_, entry = entry_, inner = std::forward<Handler>(handler)](
                              const restinio::asio_ns::error_code& error, std::size_t bytes) mutable {
                    if (!error && !gate->received(*entry, bytes)) {
                        inner(restinio::asio_ns::error::make_error_code(
                                  restinio::asio_ns::error::no_buffer_space),
                              std::size_t{0});
                        return;
                    }
                    inner(error, bytes);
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
    }
    void close(restinio::asio_ns::error_code& error) {
        leave();
        Base::close(error);
    }

private:
    void leave() noexcept {
        if (entry_) {
            gate_->leave(entry_);
            entry_.reset();
        }
    }
    std::shared_ptr<ConnectionGate> gate_;
    std::shared_ptr<ConnectionGate::Entry> entry_;
};

struct Traits : restinio::traits_t<restinio::asio_timer_manager_t, LibraryLogger, Chain,
                                   restinio::default_strand_t, GatedSocket> {
    using extra_data_factory_t = RequestContextFactory;
    using ip_blocker_t = ConnectionGate;
    using connection_state_listener_t = ConnectionGate;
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
    if (request->header().method() == restinio::http_method_head()) {
        auto builder = request->create_response<restinio::user_controlled_output_t>(status);
        fill(builder);
        builder.set_content_length(response.body.size());
        return builder.done();
    }
    auto builder = request->create_response(status);
    fill(builder);
    builder.set_body(response.body);
    return builder.done();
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

// What a request's headers may add to the largest body.
constexpr std::uint64_t kHeaderAllowance = 1024 * 1024;

// The router matches paths with std::regex, which recurses once per character in libstdc++: a path of
// some ten thousand characters would end the process. The API's own paths are far shorter.
constexpr std::size_t kMaxPathLength = 2048;

const restinio::path2regex::options_t& MatchOptions() {
    // The library ignores letter case and accepts a trailing slash unless told otherwise.
    static const auto kOptions = restinio::path2regex::options_t{}.sensitive(true).strict(true);
    return kOptions;
}

namespace ws = restinio::websocket::basic;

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
    WsConnectionImpl(const restinio::endpoint_t& peer, std::size_t maxWaitingBytes,
                     std::function<void(WsConnectionImpl&)> onDropped)
        : remoteIp_(peer.address().to_string()),
          peer_(remoteIp_ + ":" + std::to_string(peer.port())),
          maxWaitingBytes_(maxWaitingBytes),
          onDropped_(std::move(onDropped)) {}

    void attach(ws::ws_handle_t handle) {
        std::lock_guard lock(mutex_);
        handle_ = std::move(handle);
    }
    WsSendResult sendText(const std::string& text) override { return send(ws::opcode_t::text_frame, text); }
    WsSendResult send(ws::opcode_t opcode, const std::string& payload) {
        ws::ws_handle_t dropped;
        {
            std::lock_guard lock(mutex_);
            if (!handle_) {
                return WsSendResult::Closed;
            }
            if (maxWaitingBytes_ != 0 && outbox_->waitingBehindFirst() + payload.size() > maxWaitingBytes_) {
                dropped.swap(handle_);
            } else {
                try {
                    outbox_->push(payload.size());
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
    const std::string remoteIp_;
    const std::string peer_;
    const std::size_t maxWaitingBytes_;
    const std::function<void(WsConnectionImpl&)> onDropped_;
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
    // The oldest connection, taken out to make room when the limit is reached; none when there is room.
    std::optional<Open> add(Open open) {
        std::lock_guard lock(mutex_);
        std::optional<Open> oldest;
        if (limit_ != 0 && open_.size() >= limit_) {
            oldest = std::move(open_.front());
            open_.erase(open_.begin());
        }
        open_.push_back(std::move(open));
        return oldest;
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
    void closeAll() {
        std::vector<Open> open;
        {
            std::lock_guard lock(mutex_);
            open.swap(open_);
        }
        for (const auto& item : open) {
            item.connection->close();
        }
    }

private:
    const std::size_t limit_;
    std::mutex mutex_;
    std::vector<Open> open_;
};

// Closes a connection the server ends by itself and tells its route.
void Shed(const WsRegistry::Open& open, WsShedReason reason) {
    open.connection->close();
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
    std::shared_ptr<ConnectionGate> connectionGate;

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
          connectionGate(std::make_shared<ConnectionGate>(
              logger, ConnectionGate::Limits{
                          settings.maxConnections, settings.idleTimeLimit, settings.stallTimeLimit,
                          settings.ordinaryRequestBytes, settings.maxLargeRequests,
                          settings.maxBodyBytes == 0 ? 0 : settings.maxBodyBytes + kHeaderAllowance})) {}

    // Every second (or faster for short limits), the gate closes the connections past their limits, and
    // the websockets whose closing time has come are closed.
    void sweepSoon() {
        const auto shortest = std::min(settings.idleTimeLimit == std::chrono::steady_clock::duration::zero()
                                           ? std::chrono::steady_clock::duration(std::chrono::seconds(1))
                                           : settings.idleTimeLimit,
                                       settings.stallTimeLimit == std::chrono::steady_clock::duration::zero()
                                           ? std::chrono::steady_clock::duration(std::chrono::seconds(1))
                                           : settings.stallTimeLimit);
        sweepTimer.expires_after(std::clamp<std::chrono::steady_clock::duration>(
            shortest / 4, std::chrono::milliseconds(100), std::chrono::seconds(1)));
        sweepTimer.async_wait([this](const restinio::asio_ns::error_code& error) {
            if (!error) {
                connectionGate->sweep();
                for (const auto& due : wsRegistry.takeDue(std::chrono::system_clock::now())) {
                    Shed(due, WsShedReason::Expired);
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
            const auto handler = [route, names = ParamNames(route->path)](
                                     const RequestHandle& request, restinio::router::route_params_t params) {
                if (route->maxBodyBytes != 0 && request->body().size() > route->maxBodyBytes) {
                    return Reply(request, RestResponse::Empty(413));
                }
                HttpRequest in = ToHttpRequest(request);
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
        for (const WsRoute& route : wsRoutes) {
            router->add_handler(
                restinio::http_method_get(), route.path, MatchOptions(),
                [this, &route](const RequestHandle& request, restinio::router::route_params_t) {
                    return upgrade(route, request);
                });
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
                                       RestResponse response = RestResponse::Empty(204);
                                       response.headers.emplace_back("Allow", allow);
                                       response.headers.emplace_back("Access-Control-Max-Age",
                                                                     kPreflightMaxAge);
                                       return Reply(request, response);
                                   }
                                   return Reply(request, RestResponse::Empty(405));
                               });
        }
        known->non_matched_request_handler(
            [](const RequestHandle& request) { return Reply(request, RestResponse::Empty(404)); });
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
        if (header.connection() != restinio::http_connection_header_t::upgrade ||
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
            [this](WsConnectionImpl& dropped) { wsRegistry.remove(dropped); });
        std::weak_ptr<WsConnectionImpl> weak = connection;
        auto handle = ws::upgrade<Traits>(
            *request, ws::activation_t::delayed, std::move(fields),
            [this, &route, weak](const ws::ws_handle_t&, const ws::message_handle_t& message) {
                OnWsFrame(route, wsRegistry, weak, *message);
            });
        connection->attach(handle);
        const auto oldest = wsRegistry.add({connection, &route, decision.closeAt});
        if (route.onOpen) {
            route.onOpen(connection);
        }
        activate(*handle);
        if (oldest) {
            Shed(*oldest, WsShedReason::Replaced);
        }
        return restinio::request_accepted();
    }

    Chain makeChain() {
        auto router = makeRouter();
        const foundation::AbsLogger* http = &httpLogger;
        return Chain{
            [http, router](const RequestHandle& request) {
                request->extra_data().logger = http->createSubLogger("CorsMid", foundation::LogLevel::TRACE);
                if (request->header().path().size() > kMaxPathLength) {
                    return Reply(request, RestResponse::Empty(414));
                }
                if (request->header().method() == restinio::http_method_options()) {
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
            .incoming_http_msg_limits(
                restinio::incoming_http_msg_limits_t{}.max_body_size(d.settings.maxBodyBytes))
            .ip_blocker(d.connectionGate)
            .connection_state_listener(d.connectionGate);
        restinio::asio_ns::make_service<GateService>(d.io, d.connectionGate);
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
    d.wsRegistry.closeAll();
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
