#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apps/modbus-gate/AbsModbusTransportManager.h"
#include "apps/modbus-gate/ModbusTcpFramer.h"
#include "apps/modbus-gate/ModbusTcpPlacePolicy.h"

namespace qim::modbusgate {

// One connected Modbus TCP client: the bytes of its request still on the way, and the answer it has not
// taken yet; host is its address without the port, which its place is counted under.
struct ModbusTcpClient {
    int socket = -1;
    std::string address;
    std::string host;
    ModbusTcpFramer framer;
    std::chrono::steady_clock::time_point openedAt;
    // When a request of it was last answered; empty until one was.
    std::optional<std::chrono::steady_clock::time_point> lastServed;
    std::vector<std::uint8_t> output;
    // A newcomer in one of the server's extra places while every place is taken: it takes one by the
    // address-share rule once a request of it is answered, and goes when none is within the grace.
    bool waiting = false;
    // Whether any byte of it has come.
    bool sentAnything = false;
};

// The Modbus TCP server: one thread polls the listening socket, at most kMaxClients clients and a stop
// event, and serves the clients in turn, one request of each per round. A client is read without
// waiting, into its own framer; its answer is sent without waiting, and while part of it is still
// unsent nothing more is read from it, so a client that does not take its answers holds one answer and
// nobody else up. Each round takes every connection waiting (up to kBacklog). When all places are
// taken, ModbusTcpPlacePolicy names the client whose place a newcomer takes. A newcomer that could take
// one only by the address-share rule waits in one of kWaitingPlaces extra places until a request of it
// is answered, and only then is the named client closed; one that completes no request in the grace is
// closed, so that a connection that sends nothing (a port scan, a health check) never closes a client
// that polls, however slowly. When every extra place is held, a waiter that has sent nothing gives way
// to the newcomer (the policy's waiterGivingWay), so connections that never ask, however often they
// come back, keep out no client that asks. When nothing is given, the newcomer is closed at once.
// Every unit id is answered.
class ModbusServerManager : public AbsModbusTransportManager {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int kMaxClients = 5;
    static constexpr int kBacklog = 32;
    // Two: a connection that never asks, however often it comes back, leaves one to a newcomer that does.
    static constexpr int kWaitingPlaces = 2;

    // clock: the time the places are judged on (the steady clock when not given).
    ModbusServerManager(const logger::LoggerManager& loggers, const foundation::ConfManager& conf,
                        ModbusManager& modbus, ModbusMappingManager& mapping,
                        bridge::core::BridgeEventManager& events, Clock clock = {});
    ~ModbusServerManager() override;
    ModbusServerManager(const ModbusServerManager&) = delete;
    ModbusServerManager& operator=(const ModbusServerManager&) = delete;

    // Wakes the thread through the stop event; without a thread closes the listening socket.
    void stop() override;

protected:
    const foundation::RConfItem<bool>& getEnabledConfItem() const override;
    bool openTransport() override;
    bool runOnce() override;
    void cleanup() override;
    bool ownTallyWaiting() const override;
    void logOverdueTallies(bool atStop) override;

private:
    // One poll pass; false when the thread must stop.
    bool waitForActivity();
    // Accepts the connections waiting, up to kBacklog of them.
    void acceptClients();
    // False when nothing more waits to be accepted.
    bool acceptClient();
    // The client (an index into clients_) whose place the policy gives to a newcomer of newcomerHost,
    // among the clients holding a place, and why.
    std::optional<ModbusTcpPlacePolicy::Choice> choosePlace(const std::string& newcomerHost,
                                                            bool newcomerAnswered) const;
    // Closes the chosen client for the newcomer, with its tallied line.
    void giveWay(const ModbusTcpPlacePolicy::Choice& choice, const std::string& newcomer);
    // The newcomers in the extra places, at the end of a round: each given a place once one is free or
    // once a request of it was answered, closed when none can be given or its grace is over.
    void settleWaiting();
    void settleWaiter(int socket);
    // Every extra place is held: closes the waiter that gives way to the newcomer, if one does.
    bool makeRoomToWait(const std::string& newcomer);
    // The tallied line of a newcomer closed for want of a place.
    void tellTurnedAway(const std::string& address);
    // The clients holding a place (not those in the extra places).
    std::size_t placed() const;
    // What the poll waits for on the client: room for its unsent answer, else its next bytes, else
    // nothing (a whole request is waiting to be served).
    static short pollEvents(const ModbusTcpClient& client);
    // The first half of the client's turn in a round: the rest of its answer, else, when no whole
    // request of it waits, what it has sent. False when the client must be closed.
    bool takeIn(ModbusTcpClient& client, short revents);
    // The second half: at most one request, once its answer is all sent. False when the client must be
    // closed.
    bool serveRequest(ModbusTcpClient& client, std::uint64_t receivedAtCheck);
    // Reads what the client has sent; false when it is gone.
    bool receive(ModbusTcpClient& client);
    // Sends as much of the client's answer as its socket takes now; false when it is gone.
    bool flush(ModbusTcpClient& client);
    bool processAdu(ModbusTcpClient& client, const std::uint8_t* buffer, int length,
                    std::uint64_t receivedAtCheck);
    void closeClient(ModbusTcpClient& client);
    void wakeUpThread();
    // The time on clock_, which the serving loop reads twice a request.
    std::chrono::steady_clock::time_point now() const {
        return steadyClock_ ? std::chrono::steady_clock::now() : clock_();
    }

    modbus_t* context_ = nullptr;
    int listenSocket_ = -1;
    int stopEvent_ = -1;
    // When a client's socket still holds earlier answers, libmodbus writes the answer into the first of
    // this pair, and the server takes it from the second into the client's output.
    int answerIn_ = -1;
    int answerOut_ = -1;
    std::vector<ModbusTcpClient> clients_;
    // No clock was given: the server reads steady_clock itself, not through clock_.
    const bool steadyClock_;
    std::array<pollfd, kMaxClients + kWaitingPlaces + 2> pollList_{};
    Clock clock_;
    // When the counts not told yet are looked at next.
    std::chrono::steady_clock::time_point nextTallyLook_{};
    ModbusTcpPlacePolicy places_;
    // Newcomers closed because no place could be given to them.
    logger::LogTally turnedAway_;
    // Newcomers closed in an extra place for completing no request in the grace, or for giving way to
    // the next newcomer.
    logger::LogTally unasked_;
    // Connections closed for announcing a request longer than any.
    logger::LogTally overlong_;
    // Clients closed for a newcomer, by the policy's reason.
    std::array<logger::LogTally, 3> givenWay_;
    // Frames whose MBAP header is refused, by the kind of reason.
    std::map<std::string, logger::LogTally> malformed_;
};

}  // namespace qim::modbusgate
