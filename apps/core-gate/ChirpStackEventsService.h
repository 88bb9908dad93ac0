#pragma once

#include <memory>

#include "foundation/base/AbsManager.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/logger/TrafficLogger.h"

namespace integration {
class UplinkEvent;
class JoinEvent;
class AckEvent;
class TxAckEvent;
class StatusEvent;
class LocationEvent;
class LogEvent;
}  // namespace integration
namespace gw {
class UplinkFrame;
class DownlinkFrame;
}  // namespace gw
namespace qim::foundation {
class ChirpStackMqttManager;
}
namespace qim::bridge::core {
class BridgeUplinkService;
class BridgeUplinkQueue;
}  // namespace qim::bridge::core

namespace qim::app {

// core-gate's intake of ChirpStack's MQTT integration events: every device uplink goes to the bridge's
// uplink intake; the other event kinds are only logged, so they are subscribed only when the traffic
// verbosity lets their lines through (device events at DEBUG, gateway frames at TRACE). All handlers
// run on the MQTT client's network thread, one event at a time.
class ChirpStackEventsService : public foundation::AbsManager {
public:
    // trafficVerbosity 0..6 is the traffic logger's level. The references must outlive the service.
    ChirpStackEventsService(const logger::LoggerManager& loggers, int trafficVerbosity,
                            bridge::core::BridgeUplinkService& uplinks,
                            foundation::ChirpStackMqttManager& events);
    // stop.
    ~ChirpStackEventsService() override;
    ChirpStackEventsService(const ChirpStackEventsService&) = delete;
    ChirpStackEventsService& operator=(const ChirpStackEventsService&) = delete;

    // Starts the uplinks' store thread and makes the subscriptions; false only when the thread would
    // not start (a refused subscription is logged by the MQTT client, which also keeps those made
    // before its broker is reached).
    bool init() override;
    // Stores the uplinks still waiting and ends the store thread; uplinks that come afterwards (until
    // the MQTT client stops) are stored on the network thread.
    void stop();

    // The uplink handed to the store thread (true) or, without one, the result of storing it.
    bool onUplinkEvent(const integration::UplinkEvent& event);
    // An uplink as it came from the broker: refused (false, one WARN line) when its payload names no
    // DevEUI (an empty payload, for one) or another DevEUI than its topic; else onUplinkEvent.
    bool onUplinkMessage(const std::string& topic, const integration::UplinkEvent& event);
    void onJoinEvent(const integration::JoinEvent& event) const;
    void onAckEvent(const integration::AckEvent& event) const;
    void onTxAckEvent(const integration::TxAckEvent& event) const;
    void onStatusEvent(const integration::StatusEvent& event) const;
    void onLocationEvent(const integration::LocationEvent& event) const;
    void onLogEvent(const integration::LogEvent& event) const;
    void onGatewayUplinkFrame(const gw::UplinkFrame& frame) const;
    void onGatewayDownlinkFrame(const gw::DownlinkFrame& frame) const;

private:
    template <class Event>
    void subscribe(const char* topicFilter, void (ChirpStackEventsService::*handler)(const Event&) const);
    void subscribeUplinks();

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::unique_ptr<logger::TrafficLogger> traffic_;
    std::unique_ptr<bridge::core::BridgeUplinkQueue> uplinks_;
    foundation::ChirpStackMqttManager& events_;
};

}  // namespace qim::app
