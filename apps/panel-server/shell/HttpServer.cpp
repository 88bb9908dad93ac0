// The listener and the threads of the server; the connections are HttpConnection's and
// WebSocketSession's.
#include "apps/panel-server/shell/HttpServer.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>

#include "apps/panel-server/shell/HttpConnection.h"
#include "apps/panel-server/shell/WebSocketSession.h"
#include "foundation/util/TimeUtil.h"

namespace qim::panel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What one run of the server owns. Callbacks and threads refer to it by plain pointer or
// reference, so the threads must be joined before it is destroyed. The acceptor and the timer are
// declared after io because they must be destroyed before it.
struct HttpServer::Impl {
    const foundation::AbsLogger& httpLogger;
    const std::shared_ptr<const CrowLogsHandler> requestLines;
    Settings settings;
    std::vector<HttpRoute> routes;
    std::vector<WsRoute> wsRoutes;

    asio::io_context io;
    // After io: what the connections left in io hold of it goes with them.
    std::shared_ptr<HttpServerShared> shared;
    std::optional<tcp::acceptor> acceptor;
    asio::steady_timer sweepTimer{io};
    std::vector<std::thread> threads;
    std::atomic<int> runningThreads{0};
    // Stays true after a failed start and after stop, so a server can be started only once.
    bool started = false;
    std::mutex stopMutex;

    Impl(const foundation::AbsLogger& logger, std::shared_ptr<const CrowLogsHandler> lines, Settings s,
         std::vector<HttpRoute> r)
        : httpLogger(logger), requestLines(std::move(lines)), settings(std::move(s)), routes(std::move(r)) {}

    void accept() {
        // Each accepted socket gets a strand of its own, so handlers run through its executor do
        // not overlap although several threads run io.
        acceptor->async_accept(asio::make_strand(io),
                               [this](const boost::system::error_code& error, tcp::socket socket) {
                                   // Returning without a new accept ends the chain; otherwise each
                                   // completion starts the next one.
                                   if (error == asio::error::operation_aborted || !acceptor->is_open()) {
                                       return;
                                   }
                                   if (!error) {
                                       HttpConnection::Start(shared, std::move(socket));
                                   }
                                   accept();
                               });
    }

    // Every second the websockets whose closing time has come are closed, the websockets are pinged, and
    // the tallied lines whose interval is over are told.
    void sweepSoon() {
        // Armed again only after a sweep's work is done, so sweeps do not overlap and their
        // spacing is a second plus that work.
        sweepTimer.expires_after(std::chrono::seconds(1));
        sweepTimer.async_wait([this](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            for (const auto& due : shared->registry.takeDue(foundation::TimeUtil::Now())) {
                WsRegistry::Shed(due, WsShedReason::Expired);
            }
            // A zero interval turns off the silence check along with the pings.
            if (settings.wsPingInterval != std::chrono::steady_clock::duration::zero()) {
                for (const auto& silent :
                     shared->registry.pingAndTakeSilent(std::chrono::steady_clock::now(),
                                                        settings.wsPingInterval, settings.wsSilenceLimit)) {
                    WsRegistry::Shed(silent, WsShedReason::Silent);
                }
            }
            shared->gate.tellOverdue();
            sweepSoon();
        });
    }
};

HttpServer::HttpServer(const foundation::AbsLogger& httpLogger,
                       std::shared_ptr<const CrowLogsHandler> requestLines, Settings settings,
                       std::vector<HttpRoute> routes)
    : impl_(std::make_unique<Impl>(httpLogger, std::move(requestLines), std::move(settings),
                                   std::move(routes))) {}

// The threads are joined here, while impl_ still exists.
HttpServer::~HttpServer() { stop(); }

// start passes the collected routes on to the shared state, hence the need to add them before it.
void HttpServer::addWebSocketRoute(WsRoute route) { impl_->wsRoutes.push_back(std::move(route)); }

HttpServer::StartResult HttpServer::start(std::chrono::milliseconds waitLimit) {
    Impl& d = *impl_;
    if (d.started) {
        return StartResult::Failed;
    }
    d.started = true;
    try {
        d.shared = std::make_shared<HttpServerShared>(d.httpLogger, d.requestLines, d.settings, d.routes,
                                                      d.wsRoutes);
        const tcp::endpoint endpoint(asio::ip::make_address(d.settings.address), d.settings.port);
        d.acceptor.emplace(d.io);
        d.acceptor->open(endpoint.protocol());
        // Has to be set before bind to matter; it lets a restarted server bind while old
        // connections linger in TIME_WAIT.
        d.acceptor->set_option(asio::socket_base::reuse_address(true));
        d.acceptor->bind(endpoint);
        d.acceptor->listen(asio::socket_base::max_listen_connections);
    } catch (const std::exception& e) {
        d.httpLogger.error(std::string("HTTP server cannot listen: ") + e.what());
        // With no acceptor and no threads, terminated() stays true and stop has no listener to
        // close.
        d.acceptor.reset();
        return StartResult::Failed;
    }
    (void)waitLimit;  // the listener is open once bound: nothing to wait for
    // The accept and the timer are queued before the threads start, because run() on a context
    // without work returns at once and marks it stopped, which would end each thread's loop.
    d.accept();
    d.sweepSoon();
    // Set to the full count up front, so terminated() does not turn true while threads are still
    // being created. A setting of 0 still gives one thread.
    d.runningThreads = static_cast<int>(std::max<std::size_t>(d.settings.threads, 1));
    for (int i = 0; i < d.runningThreads.load(); ++i) {
        d.threads.emplace_back([&d] {
            // A handler's exception must not end a thread of the pool; the run ends only when stopped.
            while (!d.io.stopped()) {
                try {
                    // An exception leaves run() without stopping the context, so it can be called
                    // again directly.
                    d.io.run();
                } catch (const std::exception& e) {
                    d.httpLogger.error(std::string("HTTP server thread error: ") + e.what());
                }
            }
            --d.runningThreads;
        });
    }
    return StartResult::Started;
}

bool HttpServer::terminated() const { return impl_->runningThreads.load() == 0; }

void HttpServer::stop() {
    Impl& d = *impl_;
    // Serializes callers; a later one finds the thread list empty and the acceptor gone. None may
    // be a thread of the pool, which would then join itself.
    std::lock_guard<std::mutex> lock(d.stopMutex);
    if (d.shared) {
        d.shared->registry.closeAll(std::chrono::seconds(1));
    }
    if (d.acceptor) {
        // io.stop() may come before this runs; the reset at the end then closes the listener.
        asio::post(d.io, [&d] {
            boost::system::error_code ignored;
            d.acceptor->close(ignored);
        });
    }
    d.io.stop();
    for (auto& thread : d.threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    d.threads.clear();
    if (d.shared) {
        // The jobs under way end before what they use goes.
        d.shared->workers.join();
        // The server's threads are joined by now, so their handlers can hand the workers no
        // further jobs.
        d.shared->passwordWorkers.join();
    }
    d.acceptor.reset();
}

}  // namespace qim::panel
