#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/panel-server/shell/GlobalInfoState.h"
#include "apps/panel-server/shell/WebSocketRoute.h"
#include "foundation/base/AbsManager.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/conf/ProductVariant.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/logger/TalliedLogger.h"

namespace qim::logger {
class LoggerManager;
}
namespace qim::bridge::db {
class BridgeDbManager;
}
namespace qim::bridge::core {
class BridgeEventManager;
}

namespace qim::panel {

class ChirpStackEventLogManager;
class DownlinkItem;
class JwtManager;
class UplinkItem;

// The browser's live channel "/ws/v1": the open connections and the one message form, the envelope
// {"event": name, "data": value} sent as a text frame to every open connection. Other managers push
// through the send operations (a downlink, queued or changed, through the live log's announcement); clients'
// own frames carry nothing. Every change of the connection set and every broadcast happen under one mutex, so
// frames of different events never interleave.
class WebSocketManager : public foundation::AbsManager, public IGlobalInfoPush {
public:
    static constexpr const char* kPath = "/ws/v1";

    // Reads the product variant and the BACnet mode once: they decide the register-value events until
    // the next start. Listens to the live log for its whole life.
    WebSocketManager(const logger::LoggerManager& loggers, const bridge::db::BridgeDbManager& bridgeDb,
                     bridge::core::BridgeEventManager& bridgeEvents, ChirpStackEventLogManager& eventLog,
                     const foundation::ConfManager& conf);
    ~WebSocketManager() override;

    bool init() override { return true; }

    // The websocket path for the HTTP server. Its upgrade needs a valid bearer token, in the
    // "Authorization" header or, for browsers, which cannot set headers on a websocket, as the requested
    // subprotocol pair "bearer", token (the answer then selects "bearer"). A refusal is the token gate's
    // 401. jwt must outlive the route.
    WsRoute makeRoute(const foundation::AbsLogger& httpLogger, const JwtManager& jwt);

    // Sends the envelope to every open connection (built and dropped when none is open). The push of any
    // event; the named operations below are the system's events.
    void sendEvent(const std::string& event, const nlohmann::json& data);
    void sendGlobalInfoEvent(const GlobalInfoData& info) override;
    void sendUplinkEvent(const std::shared_ptr<const UplinkItem>& item);
    void sendDownlinkEvent(const std::shared_ptr<const DownlinkItem>& item);
    // The registers' current values as a Modbus client reads them ("modbusRegisterValue") or as BACnet
    // objects ("bacnetRegisterValue"); an unreadable database gives an error line and an empty array.
    void sendModbusRegisterValuesEvent(const std::vector<std::int64_t>& ids);
    void sendBacnetRegisterValuesEvent(const std::vector<std::int64_t>& ids);

    std::size_t connectionCount() const;
    // Closes every open connection whose token was issued for an older password generation than this
    // one (1008, "Password changed"): its client must open a new one with a token issued since.
    void closeTokensBefore(std::uint64_t generation);

private:
    void onOpen(const std::shared_ptr<WsConnection>& connection, const WsAcceptResult& accepted);
    void onClose(WsConnection& connection, std::uint16_t code, const std::string& reason);
    // Removes a connection closed by either side.
    void forget(WsConnection& connection);
    void onRegistersUpdated(const std::vector<std::int64_t>& ids);
    // How many registers of ids, of which found were read with the part asked for, are gone.
    std::size_t missingOf(const std::vector<std::int64_t>& ids, std::size_t found) const;
    // With mutex_ held.
    bool subscribeToRegisterUpdatedEvents();
    // A client over its cap is dropped with a warning naming it.
    void broadcastLocked(const std::string& text);
    // Removes a connection from the set; the last one ends the register-value subscription.
    using Connections = std::map<std::shared_ptr<WsConnection>, std::uint64_t>;
    Connections::iterator eraseLocked(Connections::iterator it);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const bridge::db::BridgeDbManager& bridgeDb_;
    bridge::core::BridgeEventManager& bridgeEvents_;
    ChirpStackEventLogManager& eventLog_;
    const foundation::ProductVariant productVariant_;
    const bool bacnetDeviceMode_;
    void* uplinkCallbackHandle_ = nullptr;
    void* downlinkCallbackHandle_ = nullptr;

    const JwtManager* jwt_ = nullptr;  // the route's (makeRoute)

    mutable std::mutex mutex_;
    // The open connections, each with the password generation of the token it was opened with.
    Connections connections_;
    // Present exactly while a connection is open.
    std::optional<void*> registersUpdatedSubscription_;
    // What clients cause as often as they like: tabs refused for want of room that come back together,
    // dozens a second, connections lost, frames sent, updates of registers that are gone.
    logger::TalliedLogger clientEvents_{*logger_};
};

}  // namespace qim::panel
