/*
 * Serves Modbus TCP to many clients from one thread built around poll. Each round of
 * waitForActivity reads the clients that are ready, serves at most one framed request per client,
 * removes the closed ones, settles newcomers and then accepts connections. Once the regular places
 * are taken, a place policy decides whether a newcomer replaces a client, waits in an extra place
 * until it has been answered, or is refused. Answers go straight to the socket or through an
 * internal socket pair into the client's output buffer, so a slow reader does not hold up the
 * others. Another thread ends the loop through an event descriptor.
 */
#include "apps/modbus-gate/ModbusServerManager.h"

#include <linux/sockios.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <utility>

#include "apps/modbus-gate/ModbusManager.h"
#include "apps/modbus-gate/ModbusMbapHeader.h"
#include "apps/modbus-gate/SocketUtil.h"

namespace qim::modbusgate {

// steadyClock_ has to be set before clock_, which moves the parameter away. The places and the
// tallies use clock_, so they are judged on the same time.
ModbusServerManager::ModbusServerManager(const logger::LoggerManager& loggers,
                                         const foundation::ConfManager& conf, ModbusManager& modbus,
                                         ModbusMappingManager& mapping,
                                         bridge::core::BridgeEventManager& events, Clock clock)
    : AbsModbusTransportManager(loggers, "modbus/tcp", {"modbus", "tcp"}, conf, modbus, mapping, events,
                                clock),
      steadyClock_(!clock),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      places_(clock_),
      turnedAway_(kRefusalLogInterval, clock_),
      unasked_(kRefusalLogInterval, clock_),
      overlong_(kRefusalLogInterval, clock_),
      givenWay_{logger::LogTally(kRefusalLogInterval, clock_), logger::LogTally(kRefusalLogInterval, clock_),
                logger::LogTally(kRefusalLogInterval, clock_)} {
    // Room for the regular and the extra places together, the most acceptClient lets in, so adding
    // a client does not reallocate the list.
    clients_.reserve(kMaxClients + kWaitingPlaces);
}

// The thread is woken and joined before cleanup closes the descriptors it polls and frees the
// context it answers with.
ModbusServerManager::~ModbusServerManager() {
    stop();
    if (thread_.joinable()) {
        thread_.join();
    }
    cleanup();
}

const foundation::RConfItem<bool>& ModbusServerManager::getEnabledConfItem() const {
    return conf_.modbusTcpIpEnabled;
}

// Each step that fails returns false and leaves what was already created to cleanup. The order
// matters for stop, which closes the listening socket at once when there is no thread to wake.
bool ModbusServerManager::openTransport() {
    const std::string host = conf_.getValueOrDefault<std::string>(conf_.modbusTcpIpHost, "0.0.0.0");
    const int port = conf_.getValueOrDefault(conf_.modbusTcpIpPort, 502);
    logger_->trace() << "Starting Modbus TCP server on " << host << ":" << port;
    context_ = modbus_new_tcp(host.c_str(), port);
    if (context_ == nullptr) {
        logger_->error() << "Failed to create Modbus TCP context";
        return false;
    }
    logger_->trace() << "Modbus TCP context created successfully";
    // libmodbus's own debug output stays off (it prints through stdio, beside the console's lines): the
    // frames are a traffic line at TRACE.
    listenSocket_ = modbus_tcp_listen(context_, kBacklog);
    if (listenSocket_ == -1) {
        logger_->error() << "Failed to create server socket: " << modbus_strerror(errno);
        stop();
        return false;
    }
    // From here on the socket must not block: acceptClients calls accept until nothing is left,
    // and a blocking accept would then hold up all clients.
    setSocketReuseAddress(listenSocket_);
    if (!setSocketNonBlocking(listenSocket_)) {
        logger_->error() << "Failed to make server socket non-blocking: " << modbus_strerror(errno);
        stop();
        return false;
    }
    // A line each, so that every line of the console begins with its level.
    logger_->trace() << "Server socket created, listening on " << host << ":" << port << "...";
    logger_->trace() << "You can now connect with an external Modbus client";
    logger_->trace() << "Example: mbpoll -m tcp -0 -a 1 -r 1 -c 10 -1 -p " << port << " " << host;
    logger_->trace() << "Press Ctrl+C to stop the server.";
    // processAdu cuts the PDU out at ModbusMbapHeader::kLength while libmodbus builds the answer
    // with its own header length, so the two have to agree.
    const int headerLength = modbus_get_header_length(context_);
    if (headerLength != ModbusMbapHeader::kLength) {
        logger_->error() << "Modbus TCP header length is unexpectedly: " << headerLength;
        stop();
        return false;
    }
    stopEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent_ == -1) {
        logger_->error() << "Failed to create stop event: " << modbus_strerror(errno);
        stop();
        return false;
    }
    // libmodbus writes an answer into answerIn_ and processAdu reads it back from answerOut_ on
    // the same thread. The reading end is non-blocking, as nobody else could fill the channel
    // while this thread waits on it.
    int answers[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answers) != 0) {
        logger_->error() << "Failed to create the answer channel: " << modbus_strerror(errno);
        stop();
        return false;
    }
    answerIn_ = answers[0];
    answerOut_ = answers[1];
    setSocketNonBlocking(answerOut_);
    return true;
}

// One round of the server. False ends it, either because of a stop or because the listening socket
// failed; clients and listening socket are closed here, on the thread that polls them.
bool ModbusServerManager::runOnce() {
    // Counts not told yet are looked at once per kOverdueCheck, not every round: they are told at most
    // that long after they are due, as when nothing comes.
    if (const auto now = this->now(); now >= nextTallyLook_) {
        nextTallyLook_ = now + kOverdueCheck;
        logOverdueTallies(false);
    }
    if (waitForActivity() && isRunning()) {
        return true;
    }
    logger_->debug() << "Transport is stopping, leaving run";
    for (auto& client : clients_) {
        closeClient(client);
    }
    clients_.clear();
    shutdownAndClose(listenSocket_);
    listenSocket_ = -1;
    return false;
}

// A client with an unsent answer is watched for writing alone, which keeps it from piling up
// requests. One with a whole request in its framer needs no event, since it can be served at once;
// any other is watched for input.
short ModbusServerManager::pollEvents(const ModbusTcpClient& client) {
    if (!client.output.empty()) {
        return POLLOUT;
    }
    return client.framer.frame().empty() ? POLLIN : 0;
}

// Returns false when the server has to end, true for another round, also after a failed poll.
bool ModbusServerManager::waitForActivity() {
    // The stop event, the listening socket, then every client (at most kWaitingPlaces beyond
    // kMaxClients: the newcomers in the extra places).
    pollList_[0] = {stopEvent_, POLLIN, 0};
    // Slots 0 and 1 are fixed and client i goes into slot i + 2; the loop that reads the clients
    // relies on this.
    pollList_[1] = {listenSocket_, POLLIN, 0};
    std::size_t polled = 2;
    // A request already framed is served in this round without waiting for anything; counts not told
    // yet are told soon after they are due, also when nothing comes.
    // A newcomer in an extra place is looked at as often, to close it once its grace is over.
    int timeout = tallyWaiting() ? static_cast<int>(kOverdueCheck.count()) : -1;
    // Newcomers come in at the end of a round: they wait in the extra places now or not at all.
    bool newcomerWaits = false;
    // Finds the shortest timeout needed. Without counts or newcomers it stays -1 and poll waits
    // for an event; one waiting newcomer makes it kOverdueCheck; one framed request makes it 0,
    // and no later client can raise it again.
    for (const auto& client : clients_) {
        newcomerWaits = newcomerWaits || client.waiting;
        const short events = pollEvents(client);
        timeout = client.waiting && timeout < 0 ? static_cast<int>(kOverdueCheck.count()) : timeout;
        timeout = events == 0 ? 0 : timeout;
        pollList_[polled++] = {client.socket, events, 0};
    }
    // A signal is no fault and just starts another round. After a real error the pause keeps the
    // loop from spinning and flooding the log.
    if (poll(pollList_.data(), polled, timeout) < 0) {
        if (errno != EINTR) {
            logger_->error() << "Failed to wait for activity: " << modbus_strerror(errno);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return true;
    }
    // The event is not read back, so it stays readable and a further poll would return at once as
    // well.
    if (pollList_[0].revents != 0) {
        return false;
    }
    if ((pollList_[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        logger_->error() << "Server socket is not usable anymore";
        return false;
    }
    bool closed = false;
    // All clients are read before any is served. Closing one here just marks its socket with -1:
    // erasing it would shift the clients behind it away from their poll slots.
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (!takeIn(clients_[i], pollList_[i + 2].revents)) {
            closeClient(clients_[i]);
            closed = true;
        }
    }
    // Every request served in this round was whole before this count was read, so one check of the
    // store for commits, begun by the first read served, answers for all of them.
    const std::uint64_t receivedAtCheck = modbus_.storeChecks();
    // One request per client and round, so a client that sends many at once cannot keep the others
    // waiting. Clients closed by the loop above are skipped.
    for (auto& client : clients_) {
        if (client.socket >= 0 && !serveRequest(client, receivedAtCheck)) {
            closeClient(client);
            closed = true;
        }
    }
    if (closed) {
        clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                      [](const ModbusTcpClient& client) { return client.socket < 0; }),
                       clients_.end());
    }
    // Comes after serving, since an answer sent in this round can earn the newcomer its place, and
    // before accepting, so that waiting clients are settled ahead of new connections.
    if (newcomerWaits) {
        settleWaiting();
    }
    if ((pollList_[1].revents & POLLIN) != 0) {
        acceptClients();
    }
    return true;
}

void ModbusServerManager::acceptClients() {
    // Connections that came together (or while a request was served) are all taken now: one a round
    // would leave the rest in the backlog while the clients are served.
    for (int i = 0; i < kBacklog && acceptClient(); ++i) {
    }
}

// True means the backlog may hold more, also when this connection was refused or had gone before
// it was accepted; false ends the loop of acceptClients.
bool ModbusServerManager::acceptClient() {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof(peer);
    // Non-blocking: no answer waits on the client's socket.
    const int socket =
        accept4(listenSocket_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socket < 0) {
        if (errno == ECONNABORTED || errno == EINTR) {
            return true;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return false;
        }
        logger_->error() << "Failed to accept connection: " << modbus_strerror(errno);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return false;
    }
    const std::string address = formatPeerAddress(peer);
    // The address without its port, so that connections from one machine count as the same host in
    // the place policy.
    std::string host = address.substr(0, address.rfind(':'));
    bool waits = false;
    // With all places taken, the policy is asked twice. If it gives up a place to the newcomer as
    // it is, a client goes right away. If it would do so only for a newcomer already answered,
    // this one waits in an extra place, when there is one or a silent waiter can be closed.
    if (placed() >= static_cast<std::size_t>(kMaxClients)) {
        if (const auto choice = choosePlace(host, false)) {
            giveWay(*choice, address);
        } else if (choosePlace(host, true)) {
            waits = clients_.size() - placed() < static_cast<std::size_t>(kWaitingPlaces) ||
                    makeRoomToWait(address);
        }
    }
    // Counted again because giveWay may just have freed a place. A connection refused here has no
    // entry in clients_ yet, so its socket is closed directly.
    if (placed() >= static_cast<std::size_t>(kMaxClients) && !waits) {
        close(socket);
        tellTurnedAway(address);
        return true;
    }
    setTcpKeepAlive(socket, 10, 1, 3);
    if (!setTcpNoDelay(socket)) {
        logger_->warn() << "Failed to set TCP_NODELAY for client " << address << ": "
                        << modbus_strerror(errno);
    }
    if (!setSocketSendTimeout(socket, 2000)) {
        logger_->warn() << "Failed to set send timeout for client " << address << ": "
                        << modbus_strerror(errno);
    }
    // The values follow the order of the client's fields. The empty optional is lastServed: it
    // stays empty until the first answer and tells clients that were served from those that were
    // not.
    clients_.push_back({socket, address, std::move(host), {}, now(), std::nullopt, {}, waits, false});
    logger_->debug() << "Client " << address << " connected (" << placed() << "/" << kMaxClients << ")"
                     << (waits ? ", waiting for its first request before it takes a place" : "");
    return true;
}

// The line names the client refused now; the count, this one included, is added when earlier
// refusals went untold.
void ModbusServerManager::tellTurnedAway(const std::string& address) {
    if (const std::uint64_t told = countTally(turnedAway_); told != 0) {
        auto line = logger_->warn();
        line << "Refusing connection of client " << address << ": " << kMaxClients
             << " clients are already connected";
        if (told > 1) {
            line << " (" << told << " connections refused so since the last line)";
        }
    }
}

// Clients that hold a regular place. Those waiting in an extra place are left out, so
// clients_.size() - placed() is the number of waiters.
std::size_t ModbusServerManager::placed() const {
    return static_cast<std::size_t>(
        std::count_if(clients_.begin(), clients_.end(), [](const ModbusTcpClient& c) { return !c.waiting; }));
}

// Asks the policy which client would give way and changes nothing, so it can be asked again with
// another newcomerAnswered. Waiters are not offered as candidates.
std::optional<ModbusTcpPlacePolicy::Choice> ModbusServerManager::choosePlace(const std::string& newcomerHost,
                                                                             bool newcomerAnswered) const {
    std::array<ModbusTcpPlacePolicy::Place, kMaxClients> taken{};
    std::array<std::size_t, kMaxClients> of{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < clients_.size() && count < taken.size(); ++i) {
        if (!clients_[i].waiting) {
            taken[count] = {clients_[i].host, clients_[i].openedAt, clients_[i].lastServed};
            of[count++] = i;
        }
    }
    auto choice = places_.giveWay(std::span(taken.data(), count), newcomerHost, newcomerAnswered);
    // The policy's index counts placed clients and is turned back into one of clients_. With
    // clients 0 and 2 placed and 1 waiting, the policy's index 1 stands for client 2.
    if (choice) {
        choice->index = of[choice->index];
    }
    return choice;
}

// Frees an extra place by closing a waiter the policy picks from opening times and whether
// anything was sent. Returns false, with nothing closed, when it picks none.
bool ModbusServerManager::makeRoomToWait(const std::string& newcomer) {
    std::array<ModbusTcpPlacePolicy::Waiter, kWaitingPlaces> waiters{};
    std::array<std::size_t, kWaitingPlaces> of{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < clients_.size() && count < waiters.size(); ++i) {
        if (clients_[i].waiting) {
            waiters[count] = {clients_[i].openedAt, clients_[i].sentAnything};
            of[count++] = i;
        }
    }
    const auto silent = places_.waiterGivingWay(std::span(waiters.data(), count));
    if (!silent) {
        return false;
    }
    auto& gone = clients_[of[*silent]];
    if (const std::uint64_t told = countTally(unasked_); told != 0) {
        auto line = logger_->warn();
        line << "Closing connection of client " << gone.address << " (nothing sent in "
             << std::chrono::duration_cast<std::chrono::seconds>(now() - gone.openedAt).count()
             << " s): client " << newcomer << " waits for its first answer in its place";
        if (told > 1) {
            line << " (" << told << " connections closed so since the last line)";
        }
    }
    // Closed and erased after the line is written: gone refers into clients_, and after the erase
    // it would no longer be this client.
    closeClient(gone);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(of[*silent]));
    return true;
}

// Goes through a copy of the waiters' sockets. No connection is accepted meanwhile, so a socket
// number closed on the way cannot come back as another client in this loop.
void ModbusServerManager::settleWaiting() {
    // By socket: a waiter given a place closes another client, which moves those behind it.
    std::array<int, kWaitingPlaces> waiters{};
    std::size_t count = 0;
    for (const auto& client : clients_) {
        if (client.waiting && count < waiters.size()) {
            waiters[count++] = client.socket;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        settleWaiter(waiters[i]);
    }
}

// Decides on one waiter: it moves into a free place, takes another client's place once answered,
// is closed when answered without one giving way, or is closed when its grace runs out. Otherwise
// it goes on waiting.
void ModbusServerManager::settleWaiter(int socket) {
    const auto newcomer = std::find_if(clients_.begin(), clients_.end(),
                                       [socket](const ModbusTcpClient& c) { return c.socket == socket; });
    if (newcomer == clients_.end() || !newcomer->waiting) {
        return;
    }
    // New clients are appended and erasing keeps the order, so the waiter that came first is
    // settled first and gets the free place.
    if (placed() < static_cast<std::size_t>(kMaxClients)) {
        // A client left meanwhile: its place is free.
        newcomer->waiting = false;
        return;
    }
    // A copy, because giveWay and the erases below change clients_, after which newcomer may point
    // to another client.
    const std::string address = newcomer->address;
    if (newcomer->lastServed) {
        if (const auto choice = choosePlace(newcomer->host, true)) {
            // The newcomer's answer is out; only now does the chosen client go.
            newcomer->waiting = false;
            // The waiting flag is cleared before this call for the same reason: the erase inside
            // can move the newcomer to another index. The choice stays valid, as no client was
            // added or removed since it was made.
            giveWay(*choice, address);
            return;
        }
        tellTurnedAway(address);
        closeClient(*newcomer);
        clients_.erase(newcomer);
        return;
    }
    const auto now = this->now();
    // A waiter whose age is exactly kGrace may still stay. Bytes without an answered request do
    // not extend the time.
    if (now - newcomer->openedAt <= ModbusTcpPlacePolicy::kGrace) {
        return;
    }
    if (const std::uint64_t told = countTally(unasked_); told != 0) {
        auto line = logger_->warn();
        line << "Closing connection of client " << address << " (no request answered in "
             << std::chrono::duration_cast<std::chrono::seconds>(now - newcomer->openedAt).count()
             << " s): " << kMaxClients << " clients are already connected";
        if (told > 1) {
            line << " (" << told << " connections closed so since the last line)";
        }
    }
    closeClient(*newcomer);
    clients_.erase(newcomer);
}

// Logs why the chosen client goes, then closes and erases it. choice.index has to be an index into
// clients_, as choosePlace returns it, and references to clients from that index on are not valid
// afterwards.
void ModbusServerManager::giveWay(const ModbusTcpPlacePolicy::Choice& choice, const std::string& newcomer) {
    auto& gone = clients_[choice.index];
    const auto now = this->now();
    const auto seconds = [&](std::chrono::steady_clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    };
    // Each reason has its own tally, so frequent closings for one reason do not hide the first
    // line of another. givenWay_ needs an entry for every Reason, since the enum value is the
    // index.
    if (const std::uint64_t told = countTally(givenWay_[static_cast<std::size_t>(choice.reason)]);
        told != 0) {
        auto line = logger_->warn();
        line << "Closing connection of client " << gone.address << " (";
        switch (choice.reason) {
            case ModbusTcpPlacePolicy::Reason::NeverServed:
                line << "no request answered in " << seconds(gone.openedAt) << " s";
                break;
            case ModbusTcpPlacePolicy::Reason::AddressShare:
                line << "its address holds "
                     << std::count_if(
                            clients_.begin(), clients_.end(),
                            [&](const ModbusTcpClient& c) { return !c.waiting && c.host == gone.host; })
                     << " places";
                break;
            case ModbusTcpPlacePolicy::Reason::Idle:
                // Needs a client that was answered at least once, as lastServed is empty before
                // that.
                line << "silent for " << seconds(*gone.lastServed) << " s";
                break;
        }
        line << "): " << kMaxClients << " clients are already connected and client " << newcomer
             << " takes its place";
        if (told > 1) {
            line << " (" << told << " connections closed so since the last line)";
        }
    }
    closeClient(gone);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(choice.index));
}

// Moves bytes for one client after poll: first what is left of its answer, then new input. False
// asks the caller to close the client.
bool ModbusServerManager::takeIn(ModbusTcpClient& client, short revents) {
    if (!client.output.empty()) {
        // Until its last answer is taken, the client is not read.
        if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
            return true;
        }
        // A successful flush may still leave bytes behind; the check that follows then puts off
        // reading to a later round.
        if (!flush(client)) {
            return false;
        }
        if (!client.output.empty()) {
            return true;
        }
    }
    // A client with a whole request is not read, even if it has hung up, so serveRequest handles
    // that request first. An unframeable one is not read either; serveRequest closes it in the
    // same round.
    if (client.framer.frame().empty() && !client.framer.unframeable() &&
        (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        return receive(client);
    }
    return true;
}

// Serves the one request at the front of the framer, if it is whole and the last answer has been
// sent. False asks the caller to close the client.
bool ModbusServerManager::serveRequest(ModbusTcpClient& client, std::uint64_t receivedAtCheck) {
    if (!client.output.empty()) {
        return true;
    }
    if (client.framer.unframeable()) {
        // Nothing tells where the next request would begin.
        if (const std::uint64_t told = countTally(overlong_); told != 0) {
            auto line = logger_->warn();
            line << "Client " << client.address
                 << " announced a request longer than Modbus TCP allows, closing its connection";
            if (told > 1) {
                line << " (" << told << " connections closed so since the last line)";
            }
        }
        return false;
    }
    const auto frame = client.framer.frame();
    if (frame.empty()) {
        return true;
    }
    // The frame is removed whatever the result, after processAdu has finished with its bytes. A
    // skipped frame left in place would be parsed again every round.
    const bool keep = processAdu(client, frame.data(), static_cast<int>(frame.size()), receivedAtCheck);
    client.framer.pop();
    return keep;
}

// The framer must have space left: recv into zero bytes returns 0, which would read here as a
// disconnect. takeIn calls this just for a client without a whole frame.
bool ModbusServerManager::receive(ModbusTcpClient& client) {
    const auto space = client.framer.space();
    const ssize_t n = recv(client.socket, space.data(), space.size(), MSG_DONTWAIT);
    if (n == 0) {
        logger_->debug() << "Client " << client.address << " disconnected";
        return false;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return true;
        }
        logger_->debug() << "Client " << client.address
                         << " disconnected or error occurred: " << modbus_strerror(errno);
        return false;
    }
    client.framer.received(static_cast<std::size_t>(n));
    // Set by any bytes, even part of a request. makeRoomToWait passes it to the policy; it does
    // not earn a place, which takes an answered request.
    client.sentAnything = true;
    return true;
}

// Sends as much as the socket takes now and keeps the rest: with 200 bytes waiting and 150 taken,
// 50 stay for the next POLLOUT. MSG_NOSIGNAL turns a closed peer into an error instead of a
// SIGPIPE that could end the process.
bool ModbusServerManager::flush(ModbusTcpClient& client) {
    const ssize_t n =
        send(client.socket, client.output.data(), client.output.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return true;
        }
        logger_->error() << "Failed to send reply: " << modbus_strerror(errno);
        return false;
    }
    client.output.erase(client.output.begin(), client.output.begin() + n);
    return true;
}

// Parses the header, has the request answered and brings the answer on its way. False closes the
// client; a frame with a bad header is skipped and the connection stays open.
bool ModbusServerManager::processAdu(ModbusTcpClient& client, const std::uint8_t* buffer, int length,
                                     std::uint64_t receivedAtCheck) {
    std::string why;
    const auto header = ModbusMbapHeader::Parse(buffer, length, why);
    if (!header) {
        // The client's frame, not the gateway's fault: no answer, and a line at most once per 10 s.
        // The kind is the reason without its figures; there are a handful of them.
        const std::string kind = why.substr(0, why.find_first_of(":("));
        // The text up to the first colon or bracket is the key, so reasons that differ just in
        // their figures share a tally. try_emplace creates one at the first frame of its kind and
        // finds the same one afterwards.
        auto& tally = malformed_.try_emplace(kind, kRefusalLogInterval, clock_).first->second;
        if (const std::uint64_t told = countTally(tally); told != 0) {
            auto line = logger_->warn();
            line << "Failed to parse MBAP header. Skipping: " << why;
            if (told > 1) {
                line << " (" << told << " frames skipped so since the last line)";
            }
        }
        return true;
    }
    // Per request: the level is read once, for this line and those of handleRequest.
    const bool tracing = logger_->isLevelEnabled(0);
    if (tracing) {
        logger_->trace() << "Received " << *header;
    }
    // libmodbus sends an answer in one call and counts a part taken as a failure, so it writes straight
    // to the client only when the client's socket holds nothing unacknowledged: then the socket takes
    // the whole answer at once. Otherwise (a client that sends before it reads) the answer goes through
    // the channel into the client's output.
    int queued = 0;
    // If the queue cannot be read, the answer goes through the channel, which does not depend on
    // the state of the client's socket.
    const bool direct = ioctl(client.socket, SIOCOUTQ, &queued) == 0 && queued == 0;
    modbus_set_socket(context_, direct ? client.socket : answerIn_);
    // The header's length field counts the unit id as well as the PDU, and the unit id is already
    // part of the header skipped here. A register read with length 6 therefore has a PDU of 5
    // bytes.
    const int sent = handleRequest(context_, buffer, length, buffer + ModbusMbapHeader::kLength,
                                   static_cast<std::uint8_t>(header->length - 1), tracing, receivedAtCheck);
    // The context does not keep the descriptor beyond the request, because clients are closed by
    // closeClient and the number may then belong to another connection.
    modbus_set_socket(context_, -1);
    if (sent <= 0) {
        return false;
    }
    // A whole request answered is what keeps a place; bytes alone do not.
    client.lastServed = now();
    if (direct) {
        return true;
    }
    // The whole answer is in the channel: libmodbus wrote it in one send, which one receive takes.
    const std::size_t held = client.output.size();
    // Grown by the expected size to receive in place, then cut to what came: with 9 bytes sent and
    // recv failing with -1, the output returns to its held size and carries no filler bytes.
    client.output.resize(held + static_cast<std::size_t>(sent));
    const ssize_t n =
        recv(answerOut_, client.output.data() + held, static_cast<std::size_t>(sent), MSG_DONTWAIT);
    client.output.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n != sent) {
        logger_->error() << "Failed to take the answer from its channel: " << modbus_strerror(errno);
        return false;
    }
    // Tried at once, without waiting for the next poll; whatever the socket does not take goes out
    // on POLLOUT.
    return flush(client);
}

// Closes the socket but leaves the entry in clients_ for the caller to erase. The -1 marks it for
// that and makes a second call do nothing.
void ModbusServerManager::closeClient(ModbusTcpClient& client) {
    if (client.socket < 0) {
        return;
    }
    logger_->trace() << "Closing connection of client " << client.address;
    close(client.socket);
    client.socket = -1;
}

// Makes the event readable, which ends a poll without timeout. An eventfd takes its value as
// exactly eight bytes, hence the 64-bit integer.
void ModbusServerManager::wakeUpThread() {
    if (stopEvent_ < 0) {
        return;
    }
    const std::uint64_t one = 1;
    if (write(stopEvent_, &one, sizeof(one)) < 0) {
        logger_->error() << "Failed to wake up transport thread: " << modbus_strerror(errno);
    }
}

// Has to cover the same tallies as logOverdueTallies. One missing here would not shorten the poll
// timeout, and its count could stay untold until some client sends something.
bool ModbusServerManager::ownTallyWaiting() const {
    return turnedAway_.waiting() || unasked_.waiting() || overlong_.waiting() ||
           std::any_of(givenWay_.begin(), givenWay_.end(),
                       [](const logger::LogTally& tally) { return tally.waiting(); }) ||
           std::any_of(malformed_.begin(), malformed_.end(),
                       [](const auto& kind) { return kind.second.waiting(); }) ||
           AbsModbusTransportManager::ownTallyWaiting();
}

// Tells counts left over from faults that got no line of their own. These lines name no client, as
// a tally holds the number and not who caused it.
void ModbusServerManager::logOverdueTallies(bool atStop) {
    if (const std::uint64_t told = turnedAway_.tell(atStop); told != 0) {
        logger_->warn() << told << " more connections closed since the last line of this kind";
    }
    if (const std::uint64_t told = unasked_.tell(atStop); told != 0) {
        logger_->warn() << told << " more waiting connections closed since the last line of this kind";
    }
    if (const std::uint64_t told = overlong_.tell(atStop); told != 0) {
        logger_->warn() << told
                        << " more connections closed for a request longer than Modbus TCP allows since the "
                           "last line of this kind";
    }
    for (auto& tally : givenWay_) {
        if (const std::uint64_t told = tally.tell(atStop); told != 0) {
            logger_->warn() << told << " more clients closed for a newcomer since the last line of this kind";
        }
    }
    for (auto& [kind, tally] : malformed_) {
        if (const std::uint64_t told = tally.tell(atStop); told != 0) {
            logger_->warn() << told << " more frames skipped since the last line of this kind: " << kind;
        }
    }
    AbsModbusTransportManager::logOverdueTallies(atStop);
}

// With a thread running, it is just woken: it closes its clients and the listening socket itself,
// so no descriptor is closed while poll uses it. Without one, as after a failed openTransport, the
// socket is closed here. The flag is cleared first, so the woken thread finds it so.
void ModbusServerManager::stop() {
    markStopped();
    if (thread_.joinable()) {
        wakeUpThread();
    } else {
        shutdownAndClose(listenSocket_);
        listenSocket_ = -1;
    }
}

// Releases whatever is left, also after an openTransport that failed halfway. The thread must have
// ended, since it uses all of this.
void ModbusServerManager::cleanup() {
    for (auto& client : clients_) {
        closeClient(client);
    }
    clients_.clear();
    shutdownAndClose(listenSocket_);
    listenSocket_ = -1;
    // Each descriptor is set to -1 once closed, so a second cleanup does not close a number the
    // system has given out again, and wakeUpThread sees that the event is gone.
    for (int* descriptor : {&stopEvent_, &answerIn_, &answerOut_}) {
        if (*descriptor >= 0) {
            close(*descriptor);
            *descriptor = -1;
        }
    }
    if (context_ != nullptr) {
        modbus_free(context_);
        context_ = nullptr;
    }
    logger_->debug() << "Modbus TCP server manager resources cleaned up.";
}

}  // namespace qim::modbusgate
