// The websocket half of the server, on Beast's websocket stream.
#include "apps/panel-server/shell/WebSocketSession.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "apps/panel-server/shell/HttpConnection.h"
#include "apps/panel-server/shell/RequestStreamReader.h"

namespace qim::panel {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// How long a client may take to answer the server's close frame.
constexpr std::chrono::seconds kCloseFrameWait{5};
// What a frame costs besides its payload, counted with it (the stream's records of a frame waiting to be
// written, and ours), so that a burst of small frames for a client that does not read costs what it
// holds: the payload of a frame sent to every client is held once, its records per client.
constexpr std::size_t kFrameRecordBytes = 4096;
// Close codes from 5000 up are defined by nobody (RFC 6455 7.4.2: 3000-3999 registered, 4000-4999 private).
constexpr std::uint16_t kFirstUndefinedCloseCode = 5000;

// The socket under the websocket stream: it hands the stream first what the client sent behind its
// upgrade request, and looks at each client frame's header as it passes, so that a frame announcing more
// than the cap, or a close frame with an undefined status code, is never read: the stream then reads
// nothing more, and the connection is closed.
class FrameWatch {
public:
    using executor_type = tcp::socket::executor_type;
    FrameWatch(tcp::socket socket, std::string early, std::size_t maxFrameBytes)
        : socket_(std::move(socket)), early_(std::move(early)), maxFrameBytes_(maxFrameBytes) {
        reader_.startFrames();
    }
    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& socket() { return socket_; }
    // Told once, on the socket's executor, when a frame is refused: with 1009 for a frame announcing
    // more than the cap, 1002 for a close frame whose status code RFC 6455 does not define.
    void onRefused(std::function<void(std::uint16_t code)> told) { onRefused_ = std::move(told); }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                if (oversized_) {
                    drain(std::move(handler));
                    return;
                }
                if (!early_.empty()) {
                    const std::size_t n = asio::buffer_copy(into, asio::buffer(early_));
                    early_.erase(0, n);
                    const std::size_t passed = watch(into, n);
                    asio::post(socket_.get_executor(),
                               [this, handler = std::move(handler), passed]() mutable {
                                   if (oversized_ && passed == 0) {
                                       drain(std::move(handler));
                                   } else {
                                       std::move(handler)(beast::error_code{}, passed);
                                   }
                               });
                    return;
                }
                socket_.async_read_some(into, [this, into, handler = std::move(handler)](
                                                  const beast::error_code& error, std::size_t n) mutable {
                    if (error) {
                        std::move(handler)(error, n);
                        return;
                    }
                    const std::size_t passed = watch(into, n);
                    if (oversized_ && passed == 0) {
                        drain(std::move(handler));
                        return;
                    }
                    std::move(handler)(error, passed);
                });
            },
            token, buffers);
    }
    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    // The bytes of the read the stream may see: all of them, or none once a frame is too large.
    template <typename Buffers>
    std::size_t watch(const Buffers& buffers, std::size_t n) {
        std::size_t left = n;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && left > 0; ++it) {
            const asio::mutable_buffer part = *it;
            const std::size_t size = std::min(left, part.size());
            const char* data = static_cast<const char*>(part.data());
            for (std::size_t at = 0; at < size;) {
                const auto step = reader_.read(data + at, size - at);
                at += std::max<std::size_t>(step.consumed, 1);
                std::uint16_t refusal = 0;
                if (step.event == RequestStreamReader::Event::FrameHeader && maxFrameBytes_ != 0 &&
                    reader_.frameLength() > maxFrameBytes_) {
                    refusal = WebSocketSession::kTooBig;
                } else if (step.event == RequestStreamReader::Event::CloseCode &&
                           reader_.closeCode() >= kFirstUndefinedCloseCode) {
                    // Below, the stream refuses every code RFC 6455 does not allow itself (1002).
                    refusal = WebSocketSession::kProtocolError;
                }
                if (refusal != 0) {
                    oversized_ = true;
                    if (onRefused_) {
                        std::exchange(onRefused_, {})(refusal);
                    }
                    return 0;
                }
            }
            left -= size;
        }
        return n;
    }
    // Reads and drops until the socket ends; then the stream hears of the end.
    template <typename Handler>
    void drain(Handler&& handler) {
        auto scratch = std::make_shared<std::array<char, 4096>>();
        socket_.async_read_some(asio::buffer(*scratch),
                                [this, scratch, handler = std::forward<Handler>(handler)](
                                    const beast::error_code& error, std::size_t) mutable {
                                    if (error) {
                                        std::move(handler)(error, std::size_t{0});
                                        return;
                                    }
                                    drain(std::move(handler));
                                });
    }

    tcp::socket socket_;
    std::string early_;
    const std::size_t maxFrameBytes_;
    RequestStreamReader reader_;
    bool oversized_ = false;  // a frame was refused: the stream sees nothing more
    std::function<void(std::uint16_t)> onRefused_;
};

void beast_close_socket(FrameWatch& stream) {
    beast::error_code ignored;
    stream.socket().close(ignored);
}

template <typename Handler>
void async_teardown(beast::role_type role, FrameWatch& stream, Handler&& handler) {
    websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
}

class Session final : public WebSocketSession, public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<HttpServerShared> server, const WsRoute& route, tcp::socket socket,
            std::string early, WsRegistry::Place place)
        : server_(std::move(server)),
          route_(route),
          remoteIp_(Address(socket)),
          peer_(remoteIp_ + ":" + Port(socket)),
          strand_(socket.get_executor()),
          ws_(std::move(socket), std::move(early), server_->settings.wsMaxFrameBytes),
          closer_(strand_),
          place_(std::move(place)) {}

    void start(const Upgrade& upgrade, Opened opened) {
        websocket::stream_base::timeout timeouts =
            websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        ws_.auto_fragment(false);
        // A message is held whole until its last frame: it is bounded as one frame is.
        ws_.read_message_max(server_->settings.wsMaxFrameBytes);
        ws_.set_option(websocket::stream_base::decorator([subprotocol = upgrade.subprotocol](auto& response) {
            if (!subprotocol.empty()) {
                response.set(beast::http::field::sec_websocket_protocol, subprotocol);
            }
        }));
        ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
        ws_.next_layer().onRefused([self = weak_from_this()](std::uint16_t code) {
            if (const auto session = self.lock()) {
                session->refused(code);
            }
        });
        beast::http::request<beast::http::empty_body> request{beast::http::verb::get, "/", 11};
        for (const auto& [name, value] : upgrade.fields) {
            request.insert(name, value);
        }
        ws_.async_accept(request,
                         [self = shared_from_this(), opened = std::move(opened)](beast::error_code error) {
                             if (error) {
                                 self->place_.reset();
                                 self->end();
                                 return;
                             }
                             opened(self, std::move(self->place_));
                             self->read();
                             self->pump();
                         });
    }

    WsSendResult sendText(const std::shared_ptr<const std::string>& text) override {
        return push(Item{Item::Kind::Text, text, 0, {}, {}});
    }
    void ping() override { push(Item{Item::Kind::Ping, nullptr, 0, {}, {}}); }
    void close() override {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            outbox_.clear();
        }
        end();
    }
    bool closeThen(std::uint16_t code, const std::string& reason, std::function<void()> written) override {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return false;
            }
            closed_ = true;
            outbox_.push_back(Item{Item::Kind::Close, nullptr, code, reason, std::move(written)});
        }
        asio::post(strand_, [self = shared_from_this()] {
            self->pump();
            // The client has a few seconds to answer the close frame.
            self->closer_.expires_after(kCloseFrameWait);
            self->closer_.async_wait([self](const beast::error_code& error) {
                if (!error) {
                    self->end();
                }
            });
        });
        return true;
    }
    void closeWith(std::uint16_t code, const std::string& reason) override { closeThen(code, reason, {}); }
    std::chrono::steady_clock::time_point lastHeard() const override {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastHeard_.load()));
    }
    std::string remoteIp() const override { return remoteIp_; }
    std::string peer() const override { return peer_; }

private:
    struct Item {
        enum class Kind { Text, Ping, Close } kind;
        std::shared_ptr<const std::string> text;
        std::uint16_t code;
        std::string reason;
        std::function<void()> written;
        std::size_t cost = 0;  // counted in waiting_ while queued
    };
    static std::string Address(const tcp::socket& socket) {
        beast::error_code error;
        return socket.remote_endpoint(error).address().to_string();
    }
    static std::string Port(const tcp::socket& socket) {
        beast::error_code error;
        return std::to_string(socket.remote_endpoint(error).port());
    }

    void heard() { lastHeard_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

    WsSendResult push(Item item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return WsSendResult::Closed;
            }
            const std::size_t cost = (item.text ? item.text->size() : 0) + kFrameRecordBytes;
            const std::size_t max = server_->settings.wsMaxWaitingBytes;
            if (max == 0 || waiting_ + cost <= max) {
                waiting_ += cost;
                item.cost = cost;
                outbox_.push_back(std::move(item));
                asio::post(strand_, [self = shared_from_this()] { self->pump(); });
                return WsSendResult::Queued;
            }
            closed_ = true;
            outbox_.clear();
        }
        server_->registry.remove(*this);
        end();
        return WsSendResult::Dropped;
    }

    // On the strand: writes the next frame of the outbox unless one is being written.
    void pump() {
        if (writing_ || !open_) {
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (outbox_.empty()) {
                return;
            }
            current_ = std::move(outbox_.front());
            outbox_.pop_front();
            waiting_ -= current_->cost;
        }
        writing_ = true;
        auto done = [self = shared_from_this()](beast::error_code error, std::size_t = 0) {
            self->writing_ = false;
            if (self->current_ && self->current_->written) {
                self->current_->written();
            }
            self->current_.reset();
            if (error) {
                self->end();
                return;
            }
            self->pump();
        };
        switch (current_->kind) {
            case Item::Kind::Text:
                ws_.text(true);
                ws_.async_write(asio::buffer(*current_->text), std::move(done));
                return;
            case Item::Kind::Ping:
                ws_.async_ping({},
                               [done = std::move(done)](beast::error_code error) mutable { done(error); });
                return;
            case Item::Kind::Close:
                closing_ = true;
                ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(current_->code),
                                                        current_->reason),
                                [done = std::move(done)](beast::error_code error) mutable { done(error); });
                return;
        }
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->heard();
            if (error) {
                self->readEnded(error);
                return;
            }
            const std::string payload = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            if (!self->closing_ && self->route_.onMessage) {
                self->route_.onMessage(*self, self->ws_.got_text() ? WsFrameKind::Text : WsFrameKind::Binary,
                                       payload);
            }
            self->read();
        });
    }

    // The read side is over: the peer's close frame (the stream has answered it), a lost connection, or a
    // frame breaking the protocol. A close the server began is its own: the route has heard of it.
    void readEnded(const beast::error_code& error) {
        const bool ours = closing_ || shed_;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        server_->registry.remove(*this);
        if (!ours) {
            std::uint16_t code = 1006;
            std::string reason;
            if (error == websocket::error::message_too_big) {
                // The stream has sent its close frame ("message too big").
                if (route_.onShed) {
                    route_.onShed(*this, WsShedReason::FrameTooLarge);
                }
                end();
                return;
            }
            if (error == websocket::error::closed) {
                code = ws_.reason().code;
                reason = std::string(ws_.reason().reason.c_str());
            } else if (error.category() == websocket::make_error_code(websocket::error::closed).category()) {
                code = 1002;
                if (route_.onError) {
                    route_.onError(*this, "protocol error (status 1002)");
                }
            } else if (route_.onError) {
                route_.onError(*this, "connection lost");
            }
            if (route_.onClose) {
                route_.onClose(*this, code, reason);
            }
        }
        end();
    }

    // The socket's watch stopped the stream at a frame it refuses: one announcing more than the cap, or a
    // close frame with a status code RFC 6455 does not define (one the stream itself would take).
    void refused(std::uint16_t code) {
        shed_ = true;
        server_->registry.remove(*this);
        if (code == kTooBig) {
            closeThen(kTooBig, "Frame too large", {});
            if (route_.onShed) {
                route_.onShed(*this, WsShedReason::FrameTooLarge);
            }
            return;
        }
        closeThen(kProtocolError, "Undefined close code", {});
        if (route_.onError) {
            route_.onError(*this, "protocol error (status 1002)");
        }
        if (route_.onClose) {
            route_.onClose(*this, kProtocolError, {});
        }
    }

    // Ends the connection at once (on the strand).
    void end() {
        asio::post(strand_, [self = shared_from_this()] {
            self->open_ = false;
            self->place_.reset();
            beast::error_code ignored;
            self->ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
            self->ws_.next_layer().socket().close(ignored);
            self->closer_.cancel();
        });
    }

    const std::shared_ptr<HttpServerShared> server_;
    const WsRoute& route_;
    const std::string remoteIp_;
    const std::string peer_;
    tcp::socket::executor_type strand_;
    websocket::stream<FrameWatch> ws_;
    asio::steady_timer closer_;
    beast::flat_buffer buffer_;
    std::atomic<std::chrono::steady_clock::rep> lastHeard_{
        std::chrono::steady_clock::now().time_since_epoch().count()};
    // Written on the strand only.
    bool writing_ = false;
    bool open_ = true;
    bool closing_ = false;
    bool shed_ = false;
    std::optional<Item> current_;
    // Guarded by mutex_: what any thread may queue.
    std::mutex mutex_;
    std::deque<Item> outbox_;
    std::size_t waiting_ = 0;  // what waits behind the frame being written
    bool closed_ = false;      // nothing more is queued
    // Until opened takes it; on the strand.
    WsRegistry::Place place_;
};

}  // namespace

std::shared_ptr<WebSocketSession> WebSocketSession::Start(const std::shared_ptr<HttpServerShared>& server,
                                                          const WsRoute& route, tcp::socket socket,
                                                          Upgrade upgrade, Opened opened) {
    auto session = std::make_shared<Session>(server, route, std::move(socket), std::move(upgrade.early),
                                             std::move(upgrade.place));
    session->start(upgrade, std::move(opened));
    return session;
}

}  // namespace qim::panel
