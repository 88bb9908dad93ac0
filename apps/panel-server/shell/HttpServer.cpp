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
#include <utility>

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

// The number of HTTP connections open at once. The library's own limiter stops accepting when full, which
// leaves a new client waiting unanswered in the listen queue; this one closes it at once instead.
// A connection counts from its admission until the library reports it closed or upgraded; an admitted
// connection that never reports its start stops counting after a few seconds.
class ConnectionGate {
public:
    explicit ConnectionGate(std::size_t limit) : limit_(limit) {}

    restinio::ip_blocker::inspection_result_t inspect(const restinio::ip_blocker::incoming_info_t&) noexcept {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        while (!admitted_.empty() && now - admitted_.front() > kStartLimit) {
            admitted_.pop_front();
        }
        if (limit_ != 0 && open_.size() + admitted_.size() >= limit_) {
            return restinio::ip_blocker::deny();
        }
        admitted_.push_back(now);
        return restinio::ip_blocker::allow();
    }

    void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
        const auto cause = notice.cause();
        std::lock_guard lock(mutex_);
        if (restinio::holds_alternative<restinio::connection_state::accepted_t>(cause)) {
            if (!admitted_.empty()) {
                admitted_.pop_front();
            }
            open_.insert(notice.connection_id());
        } else {
            open_.erase(notice.connection_id());
        }
    }

private:
    static constexpr std::chrono::seconds kStartLimit{5};
    const std::size_t limit_;
    std::mutex mutex_;
    std::set<restinio::connection_id_t> open_;
    std::deque<std::chrono::steady_clock::time_point> admitted_;
};

struct Traits : restinio::traits_t<restinio::asio_timer_manager_t, LibraryLogger, Chain> {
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

// Every answer leaves through here.
restinio::request_handling_status_t Reply(const RequestHandle& request, const RestResponse& response) {
    auto builder = request->create_response(restinio::http_status_line_t{
        restinio::http_status_code_t{static_cast<std::uint16_t>(response.status)},
        ReasonPhrase(response.status)});
    for (const auto& [name, value] : kCorsHeaders) {
        builder.append_header(name, value);
    }
    if (!response.contentType.empty()) {
        builder.append_header(restinio::http_field::content_type, response.contentType);
    }
    for (const auto& [name, value] : response.headers) {
        builder.append_header(name, value);
    }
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
            if (maxWaitingBytes_ != 0 && waiting_->load() + payload.size() > maxWaitingBytes_) {
                dropped.swap(handle_);
            } else {
                try {
                    *waiting_ += payload.size();
                    handle_->send_message(
                        ws::final_frame, opcode, restinio::writable_item_t{payload},
                        [waiting = waiting_, size = payload.size()](const auto&) { *waiting -= size; });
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
    const std::shared_ptr<std::atomic<std::size_t>> waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
    mutable std::mutex mutex_;
    ws::ws_handle_t handle_;
};

// The open websockets of the server, so that stopping drops them before the listener closes.
class WsRegistry {
public:
    void add(const std::shared_ptr<WsConnectionImpl>& connection) {
        std::lock_guard lock(mutex_);
        open_.insert(connection);
    }
    void remove(const WsConnectionImpl& connection) {
        std::lock_guard lock(mutex_);
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if (it->get() == &connection) {
                open_.erase(it);
                return;
            }
        }
    }
    void closeAll() {
        std::set<std::shared_ptr<WsConnectionImpl>> open;
        {
            std::lock_guard lock(mutex_);
            open.swap(open_);
        }
        for (const auto& connection : open) {
            connection->close();
        }
    }

private:
    std::mutex mutex_;
    std::set<std::shared_ptr<WsConnectionImpl>> open_;
};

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
          connectionGate(std::make_shared<ConnectionGate>(settings.maxConnections)) {}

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
        for (const HttpRoute* route : ordered) {
            router->add_handler(
                MethodId(route->method), route->path, MatchOptions(),
                [route, names = ParamNames(route->path)](const RequestHandle& request,
                                                         restinio::router::route_params_t params) {
                    if (route->maxBodyBytes != 0 && request->body().size() > route->maxBodyBytes) {
                        return Reply(request, RestResponse::Empty(413));
                    }
                    HttpRequest in = ToHttpRequest(request);
                    for (const auto& name : names) {
                        in.pathParams.emplace_back(name, std::string(params[name]));
                    }
                    return Reply(request, route->handler(in));
                });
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
            std::string allow = "OPTIONS, HEAD";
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
        wsRegistry.add(connection);
        if (route.onOpen) {
            route.onOpen(connection);
        }
        activate(*handle);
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
            .handle_request_timeout(d.settings.handleRequestTimeout)
            .write_http_response_timelimit(d.settings.writeResponseTimeLimit)
            .incoming_http_msg_limits(
                restinio::incoming_http_msg_limits_t{}.max_body_size(d.settings.maxBodyBytes))
            .ip_blocker(d.connectionGate)
            .connection_state_listener(d.connectionGate);
        d.server = std::make_unique<Server>(restinio::external_io_context(d.io), std::move(settings));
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
