/*
 * Turns events from the live log, the bridge's register updates and other callers into JSON text
 * frames for every open websocket, and decides who may open one. A connection enters through the
 * route's accept handler, which checks the token, and then through onOpen, which checks it again
 * and stores the connection with its token generation. Every send operation ends in sendEvent,
 * which queues one shared text on each stored connection and drops those that no longer take it.
 * The connection set and the register-update subscription change together under mutex_: the first
 * connection subscribes and removing the last one unsubscribes. Calls that may run a connection's
 * handlers are made with the mutex released, because those handlers lock it themselves.
 */
#include "apps/panel-server/shell/WebSocketManager.h"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "apps/panel-server/models/AbsResultListModel.h"
#include "apps/panel-server/models/BacnetRegisterModels.h"
#include "apps/panel-server/models/DownlinkModels.h"
#include "apps/panel-server/models/ModbusRegisterModels.h"
#include "apps/panel-server/models/SystemModels.h"
#include "apps/panel-server/models/UplinkModels.h"
#include "apps/panel-server/services/ChirpStackEventLogManager.h"
#include "apps/panel-server/shell/Gates.h"
#include "apps/panel-server/shell/JwtManager.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/db/BridgeDbManager.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/logger/LoggerManager.h"

namespace qim::panel {

namespace {

constexpr const char* kBearerProtocol = "bearer";
// The close frame of a connection whose token a password change ended.
constexpr std::uint16_t kPolicyViolation = 1008;
// The reason travels inside the close frame, where a control frame's payload is limited to 125
// bytes, 2 of them for the code, so this text must stay within 123 bytes.
constexpr const char* kPasswordChanged = "Password changed";

// What the token check gives for a token without an expiry.
constexpr std::int64_t kNeverSeconds = std::numeric_limits<std::int64_t>::max();

// The requested subprotocols, in order, without the blanks around them.
std::vector<std::string> RequestedProtocols(const HttpRequest& request) {
    // Items keep their position, which the accept handler relies on: "bearer, abc" gives
    // {"bearer", "abc"}, while "bearer,,abc" gives {"bearer", "", "abc"}, so the second item is
    // then empty and not the token.
    std::vector<std::string> protocols;
    const auto header = request.header("Sec-WebSocket-Protocol");
    if (!header) {
        return protocols;
    }
    std::size_t begin = 0;
    // With <= instead of <, an empty item after a trailing comma is kept too: for "bearer," begin
    // becomes 7, equal to the size, and one more empty item is added before begin passes the end.
    while (begin <= header->size()) {
        std::size_t end = header->find(',', begin);
        if (end == std::string::npos) {
            end = header->size();
        }
        std::string item = header->substr(begin, end - begin);
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        protocols.push_back(first == std::string::npos ? std::string()
                                                       : item.substr(first, last - first + 1));
        begin = end + 1;
    }
    return protocols;
}

std::string Envelope(const std::string& event, const nlohmann::json& data) {
    // Each inner pair starts with a string, so the library builds an object and not an array. Its
    // keys are written in sorted order, "data" before "event", so clients must read them by name.
    // dump throws if a string in data is not valid UTF-8.
    return nlohmann::json{{"event", event}, {"data", data}}.dump();
}

// The list bodies hold shared items; the frames are sent once, so they are made here.
template <typename T>
nlohmann::json ListJson(std::vector<T> items) {
    // items is this function's own vector, so its elements can be moved into the shared ones
    // without copying the registers' contents.
    std::vector<std::shared_ptr<const T>> shared;
    shared.reserve(items.size());
    for (auto& item : items) {
        shared.push_back(std::make_shared<const T>(std::move(item)));
    }
    return AbsResultListModel<T>(std::move(shared)).ToJson();
}

}  // namespace

WebSocketManager::WebSocketManager(const logger::LoggerManager& loggers,
                                   const bridge::db::BridgeDbManager& bridgeDb,
                                   bridge::core::BridgeEventManager& bridgeEvents,
                                   ChirpStackEventLogManager& eventLog, const foundation::ConfManager& conf)
    : logger_(loggers.createSubLogger("ws", foundation::LogLevel::TRACE)),
      bridgeDb_(bridgeDb),
      bridgeEvents_(bridgeEvents),
      eventLog_(eventLog),
      productVariant_(conf.getProductVariant()),
      bacnetDeviceMode_(conf.isBacnetDeviceMode()) {
    // Registered in the body, when every member is already built, since an event may arrive on
    // another thread as soon as the callback is added. The callbacks hold a bare this, so the
    // handles are kept for the destructor to remove them.
    uplinkCallbackHandle_ = eventLog_.uplinkCallbacks.add(
        ChirpStackEventLogManager::kGlobalKey,
        [this](const std::shared_ptr<const UplinkItem>& item) { sendUplinkEvent(item); });
    downlinkCallbackHandle_ = eventLog_.downlinkCallbacks.add(
        ChirpStackEventLogManager::kGlobalKey,
        [this](const std::shared_ptr<const DownlinkItem>& item) { sendDownlinkEvent(item); });
    // A queued downlink reaches the clients through the log alone, which announces it once it has taken
    // it in ("bridge/downlink/queued"): a subscription of this manager's own sent each one twice.
}

WebSocketManager::~WebSocketManager() {
    // The callbacks go first, so that the log no longer calls into a manager that is being taken
    // apart.
    eventLog_.uplinkCallbacks.remove(uplinkCallbackHandle_);
    eventLog_.downlinkCallbacks.remove(downlinkCallbackHandle_);
    // Declared outside the locked block so that the references swapped into it are released after
    // the mutex is. The swap bypasses eraseLocked, which is why the subscription is ended by hand
    // below. No close is requested here; only this manager's references are given up.
    Connections connections;
    {
        std::lock_guard lock(mutex_);
        if (registersUpdatedSubscription_) {
            bridgeEvents_.unsubscribe(*registersUpdatedSubscription_);
            registersUpdatedSubscription_.reset();
        }
        connections.swap(connections_);
    }
}

WsRoute WebSocketManager::makeRoute(const foundation::AbsLogger& httpLogger, const JwtManager& jwt) {
    // Kept for the second check in onOpen, which is skipped while this is null. The handlers below
    // capture this, so the manager must outlive the route as well.
    jwt_ = &jwt;
    WsRoute route;
    route.path = kPath;
    route.accept = [this, gate = AuthCheckMiddleware(httpLogger, jwt)](const HttpRequest& request) {
        logger_->debug("New websocket connection requested");
        WsAcceptResult result;
        const auto protocols = RequestedProtocols(request);
        const bool bearerRequested = !protocols.empty() && protocols.front() == kBearerProtocol;
        if (bearerRequested) {
            // Only "bearer" is selected, not the item carrying the token, so the answer does not
            // repeat the token. A browser that asked for subprotocols gives up the connection if
            // the answer selects none.
            result.subprotocol = kBearerProtocol;
        }
        JwtManager::Grant grant;
        // An "Authorization" header wins over the subprotocol pair. "bearer" without a second item
        // falls to the other branch and is judged on the request as it came.
        if (!request.header("Authorization") && bearerRequested && protocols.size() >= 2) {
            // The request is const, so the token is put as a header into a copy; the gate then
            // applies the same check to both ways of sending it.
            HttpRequest withHeader = request;
            withHeader.headers.emplace_back("Authorization", "Bearer " + protocols[1]);
            result.refusal = gate.check(withHeader, &grant);
        } else {
            result.refusal = gate.check(request, &grant);
        }
        // The token is checked once, at the upgrade: the connection ends when the token would be refused,
        // at its expiry or at a password change.
        result.tokenGeneration = grant.generation;
        // The comparison also keeps until + 1 from overflowing for a token without an expiry,
        // whose closeAt stays empty. For a token valid until second 1000, the connection is due to
        // be closed at 1001.
        if (!result.refusal && grant.until < kNeverSeconds) {
            result.closeAt = std::chrono::system_clock::time_point(std::chrono::seconds(grant.until + 1));
        }
        return result;
    };
    route.onOpen = [this](const std::shared_ptr<WsConnection>& connection, const WsAcceptResult& accepted) {
        onOpen(connection, accepted);
    };
    route.onMessage = [this](WsConnection&, WsFrameKind kind, const std::string& payload) {
        // A client may put anything in a frame, its token too: only the kind and the length are traced.
        clientEvents_.tell(kind == WsFrameKind::Binary ? "binary frame" : "text frame",
                           foundation::LogLevel::WARN, "Unexpected Websocket message received");
        logger_->trace() << (kind == WsFrameKind::Binary ? "[Binary]" : "[Text]") << ": " << payload.size()
                         << " bytes";
    };
    route.onClose = [this](WsConnection& connection, std::uint16_t code, const std::string& reason) {
        onClose(connection, code, reason);
    };
    route.onError = [this](WsConnection&, const std::string& error) {
        // A tab closed or a network gone: the client's doing (error is a text of the server's).
        clientEvents_.log(foundation::LogLevel::WARN, "Websocket error received: " + error);
    };
    route.onShed = [this](WsConnection& connection, WsShedReason reason) {
        switch (reason) {
            case WsShedReason::Expired:
                logger_->info() << "Websocket connection " << connection.peer()
                                << " closed: its token has expired";
                break;
            case WsShedReason::Full:
                clientEvents_.tell("refused: full", foundation::LogLevel::WARN,
                                   "Websocket connection " + connection.peer() +
                                       " refused: the most websockets are open already");
                break;
            case WsShedReason::Silent:
                clientEvents_.tell(
                    "closed: silent", foundation::LogLevel::WARN,
                    "Websocket connection " + connection.peer() + " closed: it answered no ping");
                break;
            case WsShedReason::FrameTooLarge:
                clientEvents_.tell(
                    "closed: too large", foundation::LogLevel::WARN,
                    "Websocket connection " + connection.peer() +
                        " closed: its client sent a frame or message larger than the server takes");
                break;
        }
        // onClose does not follow a shed, so the connection must leave the set here, or the
        // register subscription could outlive the last client. One refused as full was never
        // added, and forget then changes nothing.
        forget(connection);
    };
    return route;
}

void WebSocketManager::onOpen(const std::shared_ptr<WsConnection>& connection,
                              const WsAcceptResult& accepted) {
    // The requested subprotocol is not traced: it may carry the token.
    logger_->debug("New websocket connection opened (already accepted)");
    logger_->trace() << "conn.get_remote_ip(): " << connection->remoteIp();
    std::unique_lock lock(mutex_);
    // A password change between the upgrade's check and now closed the connections open then, not this
    // one: checked again under the lock that change takes too.
    if (jwt_ != nullptr && !jwt_->isCurrent(accepted.tokenGeneration)) {
        // Released before closing, because the connection's handlers may lead to forget, which
        // locks the same non-recursive mutex. The connection was not yet stored, so there is
        // nothing to erase.
        lock.unlock();
        connection->closeWith(kPolicyViolation, kPasswordChanged);
        logger_->info("1 websocket connection(s) closed: their tokens were ended");
        return;
    }
    const bool wasEmpty = connections_.empty();
    connections_.emplace(connection, accepted.tokenGeneration);
    // Only the step from no connection to one subscribes; a second client shares the existing
    // subscription.
    if (wasEmpty && !connections_.empty()) {
        subscribeToRegisterUpdatedEvents();
    }
}

void WebSocketManager::onClose(WsConnection& connection, std::uint16_t code, const std::string& reason) {
    logger_->debug() << "Websocket connection closed [status code: " << code << "] Reason: " << reason;
    forget(connection);
}

void WebSocketManager::forget(WsConnection& connection) {
    // The handlers pass a plain reference while the set is keyed by shared pointers, so the entry
    // is searched by address. Finding none is normal: broadcastLocked or closeTokensBefore may
    // have removed the connection before its close handler runs.
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->first.get() == &connection) {
            eraseLocked(it);
            break;
        }
    }
}

WebSocketManager::Connections::iterator WebSocketManager::eraseLocked(Connections::iterator it) {
    // Needs mutex_ held by the caller. The iterator after the erased entry is returned so that the
    // loops in broadcastLocked and closeTokensBefore can remove while walking the map.
    it = connections_.erase(it);
    if (connections_.empty()) {
        logger_->debug("Last user disconnected, unsubscribing from events.");
        if (registersUpdatedSubscription_) {
            bridgeEvents_.unsubscribe(*registersUpdatedSubscription_);
            registersUpdatedSubscription_.reset();
        }
    }
    return it;
}

bool WebSocketManager::subscribeToRegisterUpdatedEvents() {
    // Runs with mutex_ held, while the callback ends in sendEvent, which locks mutex_: the
    // callback must not be run from inside the subscribe call itself.
    const auto handle = bridgeEvents_.subscribeRegistersUpdate(
        [this](const std::vector<std::int64_t>& ids) { onRegistersUpdated(ids); });
    if (!handle) {
        // The optional stays empty, so eraseLocked has nothing to unsubscribe later. The
        // connection stays open and still gets the other events.
        logger_->warn("Failed to subscribe to register updated events");
        return false;
    }
    registersUpdatedSubscription_ = *handle;
    logger_->trace("Subscribed to register updated events");
    return true;
}

void WebSocketManager::onRegistersUpdated(const std::vector<std::int64_t>& ids) {
    // The two parts are independent: a variant with both sends two events for one update, Modbus
    // first.
    if (productVariant_.hasModbus()) {
        sendModbusRegisterValuesEvent(ids);
    }
    if (productVariant_.hasBacnet()) {
        sendBacnetRegisterValuesEvent(ids);
    }
}

std::size_t WebSocketManager::missingOf(const std::vector<std::int64_t>& ids, std::size_t found) const {
    // Enough rows were read, so the second query is spared; this also keeps the subtraction below
    // from wrapping around.
    if (found >= ids.size()) {
        return 0;
    }
    // A register without a Modbus (or BACnet) part is not missing from that part's rows; one that is gone
    // altogether is.
    const auto existing = bridgeDb_.regsService().mapIdsByDevEui(ids);
    if (!existing) {
        // Without the second query, registers that merely lack this part cannot be told apart, so
        // they are counted as missing too.
        return ids.size() - found;
    }
    std::set<std::int64_t> present;
    for (const auto& [devEui, ofDevice] : *existing) {
        present.insert(ofDevice.begin(), ofDevice.end());
    }
    // Sets make repeated ids count once. For ids {1, 2, 3, 3} with 2 rows found and registers 1
    // and 2 existing, asked holds 3 and present 2, so 1 is missing. If register 3 existed without
    // this part, the result would be 0.
    const std::set<std::int64_t> asked(ids.begin(), ids.end());
    return asked.size() > present.size() ? asked.size() - present.size() : 0;
}

void WebSocketManager::sendModbusRegisterValuesEvent(const std::vector<std::int64_t>& ids) {
    std::vector<ModbusRegisterDataCore> values;
    const auto registers = bridgeDb_.modbusRegsService().getRegsByIds(ids, false);
    if (!registers) {
        logger_->error("Failed to get any modbus registers values from DB.");
    } else {
        if (const auto missing = missingOf(ids, registers->size()); missing > 0) {
            clientEvents_.tell(
                "Modbus registers missing", foundation::LogLevel::WARN,
                std::to_string(missing) + " Modbus registers values requested from DB are not available.");
        }
        for (const auto& model : *registers) {
            values.push_back(ModbusRegisterDataCore::FromRegModel(model.getDevEui(), model, *logger_));
        }
    }
    // Reached after a failed query as well, so clients get a frame for each update, with whatever
    // rows could be read.
    sendEvent("modbusRegisterValue", ListJson(std::move(values)));
}

void WebSocketManager::sendBacnetRegisterValuesEvent(const std::vector<std::int64_t>& ids) {
    std::vector<BacnetRegisterDataCore> values;
    if (ids.empty()) {
        // No query is made for an empty list, but the event below is still sent, with no rows.
        logger_->warn("No BACnet register IDs provided, returning empty list.");
    } else if (const auto registers = bridgeDb_.bacnetRegsService().getRegsBySharedIds(ids); !registers) {
        logger_->error("Failed to fetch updated BACnet registers from bridge");
    } else {
        if (const auto missing = missingOf(ids, registers->size()); missing > 0) {
            clientEvents_.tell(
                "BACnet registers missing", foundation::LogLevel::WARN,
                std::to_string(missing) + " BACnet registers values requested from DB are not available");
        }
        for (const auto& model : *registers) {
            auto value = BacnetRegisterDataCore::FromBridge(model, bacnetDeviceMode_, *logger_);
            // A register that cannot be converted is left out with a warning, so that it does not
            // hold back the others.
            if (!value) {
                logger_->warn() << "Failed to convert BACnet register model '" << model.getName()
                                << "' to WebSocket data core";
                continue;
            }
            values.push_back(std::move(*value));
        }
    }
    sendEvent("bacnetRegisterValue", ListJson(std::move(values)));
}

void WebSocketManager::sendUplinkEvent(const std::shared_ptr<const UplinkItem>& item) {
    sendEvent("uplink", item->ToJson());
}

void WebSocketManager::sendDownlinkEvent(const std::shared_ptr<const DownlinkItem>& item) {
    sendEvent("downlink", item->ToJson());
}

void WebSocketManager::sendGlobalInfoEvent(const GlobalInfoData& info) {
    sendEvent("globalInfo", info.ToStatusJson());
}

void WebSocketManager::sendEvent(const std::string& event, const nlohmann::json& data) {
    // Serialized before the lock is taken, so a large list does not keep other threads waiting for
    // the mutex.
    const std::string text = Envelope(event, data);
    std::lock_guard lock(mutex_);
    broadcastLocked(text);
    // Counted after the broadcast: with 3 connections of which 1 was just dropped, it reports 2.
    logger_->trace() << "Event sent: " << event << " to " << connections_.size() << " connection(s)";
}

void WebSocketManager::broadcastLocked(const std::string& text) {
    // The text is copied once here, and each connection then holds a reference to the same string
    // until its frame is written.
    const auto shared = std::make_shared<const std::string>(text);
    for (auto it = connections_.begin(); it != connections_.end();) {
        // Called with mutex_ held, so sendText must not run a handler that ends in forget; the
        // session posts its teardown to its strand instead. Queued keeps the entry, Dropped
        // removes it with a warning, and Closed removes it silently.
        const WsSendResult result = it->first->sendText(shared);
        if (result == WsSendResult::Queued) {
            ++it;
            continue;
        }
        if (result == WsSendResult::Dropped) {
            // Frames piled up unread: a client that stopped reading would hold them for ever.
            logger_->warn() << "Websocket connection " << it->first->peer()
                            << " dropped: it does not read its events, and what waits for it passed the cap";
        }
        // Gone without its close handler (dropped now, or while answering one of its pings).
        it = eraseLocked(it);
    }
}

void WebSocketManager::closeTokensBefore(std::uint64_t generation) {
    // Holds its own references, since erasing an entry gives up the set's reference before the
    // connection is closed. JwtManager must already report the new generation when this runs: a
    // connection stored before the lock is found here, and one arriving after it is refused by
    // isCurrent in onOpen.
    std::vector<std::shared_ptr<WsConnection>> closing;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            // Strictly older: with generation 5, connections opened under 3 and 4 are closed, and
            // those under 5 stay.
            if (it->second < generation) {
                closing.push_back(it->first);
                it = eraseLocked(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock: a close may run the connection's handlers, which take it.
    for (const auto& connection : closing) {
        connection->closeWith(kPolicyViolation, kPasswordChanged);
    }
    if (!closing.empty()) {
        logger_->info() << closing.size() << " websocket connection(s) closed: their tokens were ended";
    }
}

std::size_t WebSocketManager::connectionCount() const {
    // The count may be out of date as soon as the lock is released, so it suits reporting, not
    // deciding whether a send will reach anyone.
    std::lock_guard lock(mutex_);
    return connections_.size();
}

}  // namespace qim::panel
