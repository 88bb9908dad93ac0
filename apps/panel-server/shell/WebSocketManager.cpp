#include "apps/panel-server/shell/WebSocketManager.h"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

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
// What the token check gives for a token without an expiry.
constexpr std::int64_t kNeverSeconds = std::numeric_limits<std::int64_t>::max();

// The requested subprotocols, in order, without the blanks around them.
std::vector<std::string> RequestedProtocols(const HttpRequest& request) {
    std::vector<std::string> protocols;
    const auto header = request.header("Sec-WebSocket-Protocol");
    if (!header) {
        return protocols;
    }
    std::size_t begin = 0;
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
    return nlohmann::json{{"event", event}, {"data", data}}.dump();
}

// The list bodies hold shared items; the frames are sent once, so they are made here.
template <typename T>
nlohmann::json ListJson(std::vector<T> items) {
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
    uplinkCallbackHandle_ = eventLog_.uplinkCallbacks.add(
        ChirpStackEventLogManager::kGlobalKey,
        [this](const std::shared_ptr<const UplinkItem>& item) { sendUplinkEvent(item); });
    downlinkCallbackHandle_ = eventLog_.downlinkCallbacks.add(
        ChirpStackEventLogManager::kGlobalKey,
        [this](const std::shared_ptr<const DownlinkItem>& item) { sendDownlinkEvent(item); });
    // A queued downlink reaches the clients through the log alone, which announces it once it has taken
    // it in ("bridge/downlink/queued"): a subscription of this manager's own sent each one twice.
}

// The websockets refused for want of room after the last line about them, once its interval is over
// (or at the end).
void WebSocketManager::tellLateRefusals(std::uint64_t refused) const {
    if (refused > 0) {
        logger_->warn() << "Websocket connections refused: the most websockets were open (" << refused
                        << " refused since the last such line)";
    }
}

WebSocketManager::~WebSocketManager() {
    tellLateRefusals(refusals_.untold());
    eventLog_.uplinkCallbacks.remove(uplinkCallbackHandle_);
    eventLog_.downlinkCallbacks.remove(downlinkCallbackHandle_);
    std::set<std::shared_ptr<WsConnection>> connections;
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
    WsRoute route;
    route.path = kPath;
    route.accept = [this, gate = AuthCheckMiddleware(httpLogger, jwt)](const HttpRequest& request) {
        logger_->debug("New websocket connection requested");
        WsAcceptResult result;
        const auto protocols = RequestedProtocols(request);
        const bool bearerRequested = !protocols.empty() && protocols.front() == kBearerProtocol;
        if (bearerRequested) {
            result.subprotocol = kBearerProtocol;
        }
        std::int64_t validUntil = 0;
        if (!request.header("Authorization") && bearerRequested && protocols.size() >= 2) {
            HttpRequest withHeader = request;
            withHeader.headers.emplace_back("Authorization", "Bearer " + protocols[1]);
            result.refusal = gate.check(withHeader, &validUntil);
        } else {
            result.refusal = gate.check(request, &validUntil);
        }
        // The token is checked once, at the upgrade: the connection ends when the token would be refused.
        if (!result.refusal && validUntil < kNeverSeconds) {
            result.closeAt = std::chrono::system_clock::time_point(std::chrono::seconds(validUntil + 1));
        }
        return result;
    };
    route.onOpen = [this](const std::shared_ptr<WsConnection>& connection) { onOpen(connection); };
    route.onMessage = [this](WsConnection&, WsFrameKind kind, const std::string& payload) {
        // A client may put anything in a frame, its token too: only the kind and the length are traced.
        logger_->warn("Unexpected Websocket message received");
        logger_->trace() << (kind == WsFrameKind::Binary ? "[Binary]" : "[Text]") << ": " << payload.size()
                         << " bytes";
    };
    route.onClose = [this](WsConnection& connection, std::uint16_t code, const std::string& reason) {
        onClose(connection, code, reason);
    };
    route.onError = [this](WsConnection&, const std::string& error) {
        logger_->error() << "Websocket error received: " << error;
    };
    route.onShed = [this](WsConnection& connection, WsShedReason reason) {
        switch (reason) {
            case WsShedReason::Expired:
                logger_->info() << "Websocket connection " << connection.peer()
                                << " closed: its token has expired";
                break;
            case WsShedReason::Full:
                if (const auto refused = refusals_.count(); refused > 0) {
                    logger_->warn() << "Websocket connection " << connection.peer()
                                    << " refused: the most websockets are open already (" << refused
                                    << " refused since the last such line, at most one a "
                                    << kRefusalLogInterval.count() << " s)";
                }
                break;
            case WsShedReason::Silent:
                logger_->warn() << "Websocket connection " << connection.peer()
                                << " closed: it answered no ping";
                break;
            case WsShedReason::FrameTooLarge:
                logger_->warn() << "Websocket connection " << connection.peer()
                                << " closed: its client sent a frame larger than the server takes";
                break;
        }
        forget(connection);
    };
    return route;
}

void WebSocketManager::onOpen(const std::shared_ptr<WsConnection>& connection) {
    // The requested subprotocol is not traced: it may carry the token.
    logger_->debug("New websocket connection opened (already accepted)");
    logger_->trace() << "conn.get_remote_ip(): " << connection->remoteIp();
    std::lock_guard lock(mutex_);
    const bool wasEmpty = connections_.empty();
    connections_.insert(connection);
    if (wasEmpty && !connections_.empty()) {
        subscribeToRegisterUpdatedEvents();
    }
}

void WebSocketManager::onClose(WsConnection& connection, std::uint16_t code, const std::string& reason) {
    tellLateRefusals(refusals_.overdue());
    logger_->debug() << "Websocket connection closed [status code: " << code << "] Reason: " << reason;
    forget(connection);
}

void WebSocketManager::forget(WsConnection& connection) {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() == &connection) {
            eraseLocked(it);
            break;
        }
    }
}

std::set<std::shared_ptr<WsConnection>>::iterator WebSocketManager::eraseLocked(
    std::set<std::shared_ptr<WsConnection>>::iterator it) {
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
    const auto handle = bridgeEvents_.subscribeRegistersUpdate(
        [this](const std::vector<std::int64_t>& ids) { onRegistersUpdated(ids); });
    if (!handle) {
        logger_->warn("Failed to subscribe to register updated events");
        return false;
    }
    registersUpdatedSubscription_ = *handle;
    logger_->trace("Subscribed to register updated events");
    return true;
}

void WebSocketManager::onRegistersUpdated(const std::vector<std::int64_t>& ids) {
    if (productVariant_.hasModbus()) {
        sendModbusRegisterValuesEvent(ids);
    }
    if (productVariant_.hasBacnet()) {
        sendBacnetRegisterValuesEvent(ids);
    }
}

void WebSocketManager::sendModbusRegisterValuesEvent(const std::vector<std::int64_t>& ids) {
    std::vector<ModbusRegisterDataCore> values;
    const auto registers = bridgeDb_.modbusRegsService().getRegsByIds(ids, false);
    if (!registers) {
        logger_->error("Failed to get any modbus registers values from DB.");
    } else {
        if (registers->size() < ids.size()) {
            logger_->warn() << (ids.size() - registers->size())
                            << " Modbus registers values requested from DB are not available.";
        }
        for (const auto& model : *registers) {
            values.push_back(ModbusRegisterDataCore::FromRegModel(model.getDevEui(), model, *logger_));
        }
    }
    sendEvent("modbusRegisterValue", ListJson(std::move(values)));
}

void WebSocketManager::sendBacnetRegisterValuesEvent(const std::vector<std::int64_t>& ids) {
    std::vector<BacnetRegisterDataCore> values;
    if (ids.empty()) {
        logger_->warn("No BACnet register IDs provided, returning empty list.");
    } else if (const auto registers = bridgeDb_.bacnetRegsService().getRegsBySharedIds(ids); !registers) {
        logger_->error("Failed to fetch updated BACnet registers from bridge");
    } else {
        if (registers->size() < ids.size()) {
            logger_->warn() << (ids.size() - registers->size())
                            << " BACnet registers values requested from DB are not available";
        }
        for (const auto& model : *registers) {
            auto value = BacnetRegisterDataCore::FromBridge(model, bacnetDeviceMode_, *logger_);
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
    const std::string text = Envelope(event, data);
    std::lock_guard lock(mutex_);
    broadcastLocked(text);
    logger_->trace() << "Event sent: " << event << " to " << connections_.size() << " connection(s)";
}

void WebSocketManager::broadcastLocked(const std::string& text) {
    const auto shared = std::make_shared<const std::string>(text);
    for (auto it = connections_.begin(); it != connections_.end();) {
        const WsSendResult result = (*it)->sendText(shared);
        if (result == WsSendResult::Queued) {
            ++it;
            continue;
        }
        if (result == WsSendResult::Dropped) {
            // Frames piled up unread: a client that stopped reading would hold them for ever.
            logger_->warn() << "Websocket connection " << (*it)->peer()
                            << " dropped: it does not read its events, and what waits for it passed the cap";
        }
        // Gone without its close handler (dropped now, or while answering one of its pings).
        it = eraseLocked(it);
    }
}

void WebSocketManager::closeAll() {
    std::set<std::shared_ptr<WsConnection>> closing;
    {
        std::lock_guard lock(mutex_);
        while (!connections_.empty()) {
            closing.insert(*connections_.begin());
            eraseLocked(connections_.begin());
        }
    }
    // Outside the lock: a close may run the connection's handlers, which take it.
    for (const auto& connection : closing) {
        connection->close();
    }
    if (!closing.empty()) {
        logger_->info() << closing.size() << " websocket connection(s) closed: their tokens were ended";
    }
}

std::size_t WebSocketManager::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

}  // namespace qim::panel
