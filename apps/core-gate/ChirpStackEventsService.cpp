/*
 * Connects ChirpStack's MQTT topics to the bridge's uplink queue and to the traffic log. An uplink
 * is checked against its topic, logged and submitted to the queue, whose thread init starts before
 * the first subscription is made. Every other event goes through one generic subscription to a
 * const handler that writes a single line and changes nothing. The subscriptions hold a plain
 * pointer to the service, so no event may be delivered once it is destroyed.
 */
#include "apps/core-gate/ChirpStackEventsService.h"

#include <cstdio>
#include <functional>
#include <string>

#include "bridge/core/BridgeUplinkQueue.h"
#include "bridge/core/BridgeUplinkService.h"
#include "bridge/model/DevEui.h"
#include "foundation/mqtt/ChirpStackMqttManager.h"
#include "gw/gw.pb.h"
#include "integration/integration.pb.h"

namespace qim::app {

namespace {

// The levels init asks about before subscribing. They have to match the debug() and trace() calls
// in the handlers, otherwise events would be received without giving a line, or lines would be
// missing.
constexpr int kTrace = 0;
constexpr int kDebug = 1;

// Works for any event type with device info. Missing info and a blank DevEUI both come back as an
// empty string, so callers have one case to test.
template <class Event>
std::string DevEuiOf(const Event& event) {
    return event.has_device_info() ? event.device_info().dev_eui() : std::string();
}

// "application/<application id>/device/<DevEUI>/event/up": the fourth level.
std::string DevEuiOfTopic(const std::string& topic) {
    // Each round moves start just past the next slash. For
    // "application/7/device/0102030405060708/event/up" it goes 0, 12, 14, 21, and the 16
    // characters up to the slash at 37 are returned.
    std::size_t start = 0;
    for (int level = 0; level < 3; ++level) {
        start = topic.find('/', start);
        if (start == std::string::npos) {
            return {};
        }
        ++start;
    }
    // Without a further slash find gives npos, and npos - start is still at least the length left,
    // so substr returns everything to the end.
    return topic.substr(start, topic.find('/', start) - start);
}

// Prints six decimals, so 87.5 becomes "87.500000%". The buffer holds even the largest float,
// which needs 39 digits before the point.
std::string Percent(float level) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(level));
    return std::string(text) + "%";
}

}  // namespace

ChirpStackEventsService::ChirpStackEventsService(const logger::LoggerManager& loggers, int trafficVerbosity,
                                                 bridge::core::BridgeUplinkService& uplinks,
                                                 foundation::ChirpStackMqttManager& events)
    : logger_(loggers.createSubLogger("chirp/evts", 0)),
      traffic_(std::make_unique<logger::TrafficLogger>(
          *logger_, std::vector<std::string>{"chirp/evts", "lora"}, trafficVerbosity)),
      uplinks_(std::make_unique<bridge::core::BridgeUplinkQueue>(*logger_, uplinks)),
      events_(events) {}

// The global manager may already have called stop through stopOwnThreads, so the queue's stop has
// to bear a second call, and one without a successful start.
ChirpStackEventsService::~ChirpStackEventsService() { stop(); }

void ChirpStackEventsService::stop() { uplinks_->stop(); }

// Event selects the message type of the subscription and the handler's parameter together, so the
// two cannot disagree. Only const handlers returning void fit, which is why uplinks have a
// subscription of their own.
template <class Event>
void ChirpStackEventsService::subscribe(const char* topicFilter,
                                        void (ChirpStackEventsService::*handler)(const Event&) const) {
    events_.subscribeToEventTopic<Event>(topicFilter,
                                         [this, handler](const Event& event) { (this->*handler)(event); });
}

// Uses the variant that also passes the topic, which onUplinkMessage needs for its comparison. The
// result is dropped here: a refusal shows only in the log.
void ChirpStackEventsService::subscribeUplinks() {
    events_.subscribeToEventTopicWithTopic<integration::UplinkEvent>(
        "application/+/device/+/event/up",
        [this](const std::string& topic, const integration::UplinkEvent& event) {
            onUplinkMessage(topic, event);
        });
}

bool ChirpStackEventsService::onUplinkMessage(const std::string& topic,
                                              const integration::UplinkEvent& event) {
    const std::string devEui = DevEuiOf(event);
    // Tested before the comparison, because a topic with too few levels also yields an empty
    // DevEUI and two empty strings must not pass as a match.
    if (devEui.empty()) {
        logger_->warn() << "Uplink event without DevEUI refused, topic: " << topic;
        return false;
    }
    const std::string topicDevEui = DevEuiOfTopic(topic);
    // Both sides go through the same normalization, so the comparison is between normalized forms,
    // while the warning shows the two as they were received.
    if (bridge::model::NormalizedDevEui(devEui) != bridge::model::NormalizedDevEui(topicDevEui)) {
        // Either one may be wrong: the uplink is applied to neither sensor.
        logger_->warn() << "Uplink event refused: its DevEUI " << devEui << " is not the DevEUI "
                        << topicDevEui << " of its topic " << topic;
        return false;
    }
    return onUplinkEvent(event);
}

bool ChirpStackEventsService::init() {
    // Comes before the subscriptions so that the first uplink finds the queue running; on failure
    // nothing is subscribed.
    if (!uplinks_->start()) {
        logger_->error() << "Uplink store thread not started";
        return false;
    }
    // Outside the verbosity checks: uplinks must reach the store even when none of their lines are
    // logged.
    subscribeUplinks();
    if (traffic_->isLevelEnabled(kDebug)) {
        subscribe<integration::JoinEvent>("application/+/device/+/event/join",
                                          &ChirpStackEventsService::onJoinEvent);
        subscribe<integration::AckEvent>("application/+/device/+/event/ack",
                                         &ChirpStackEventsService::onAckEvent);
        subscribe<integration::TxAckEvent>("application/+/device/+/event/txack",
                                           &ChirpStackEventsService::onTxAckEvent);
        subscribe<integration::StatusEvent>("application/+/device/+/event/status",
                                            &ChirpStackEventsService::onStatusEvent);
        subscribe<integration::LocationEvent>("application/+/device/+/event/location",
                                              &ChirpStackEventsService::onLocationEvent);
        subscribe<integration::LogEvent>("application/+/device/+/event/log",
                                         &ChirpStackEventsService::onLogEvent);
    }
    // The first + stands for the one level ahead of "gateway", such as a region prefix, so frames
    // of every region match.
    if (traffic_->isLevelEnabled(kTrace)) {
        subscribe<gw::UplinkFrame>("+/gateway/+/event/up", &ChirpStackEventsService::onGatewayUplinkFrame);
        subscribe<gw::DownlinkFrame>("+/gateway/+/command/down",
                                     &ChirpStackEventsService::onGatewayDownlinkFrame);
    }
    return true;
}

bool ChirpStackEventsService::onUplinkEvent(const integration::UplinkEvent& event) {
    traffic_->debug() << "Uplink event received devEui:" << DevEuiOf(event) << ", fPort:" << event.f_port()
                      << ", confirmed:" << (event.confirmed() ? 1 : 0)
                      << ", payloadSize:" << event.data().size() << "B";
    // The queue gets its own copy, since the event is only borrowed for this call and the store
    // thread may work on it after the handler has returned.
    return uplinks_->submit(integration::UplinkEvent(event));
}

void ChirpStackEventsService::onJoinEvent(const integration::JoinEvent& event) const {
    traffic_->debug() << "Join event devEui:" << DevEuiOf(event) << ", devAddr:" << event.dev_addr();
}

void ChirpStackEventsService::onAckEvent(const integration::AckEvent& event) const {
    traffic_->debug() << "Ack event devEui:" << DevEuiOf(event)
                      << ", acknowledged:" << (event.acknowledged() ? 1 : 0)
                      << ", fCntDown:" << event.f_cnt_down();
}

// The downlinkId printed here also appears in the gateway downlink frame line, so the two can be
// matched when both levels are on.
void ChirpStackEventsService::onTxAckEvent(const integration::TxAckEvent& event) const {
    traffic_->debug() << "TxAck event devEui:" << DevEuiOf(event) << ", gatewayId:" << event.gateway_id()
                      << ", downlinkId:" << event.downlink_id() << ", fCntDown:" << event.f_cnt_down();
}

// The unavailable flag is looked at first: an unset protobuf number reads as 0, which would
// otherwise be logged as an empty battery.
void ChirpStackEventsService::onStatusEvent(const integration::StatusEvent& event) const {
    traffic_->debug() << "Status event devEui:" << DevEuiOf(event) << ", margin:" << event.margin() << "dB"
                      << ", battery:"
                      << (event.battery_level_unavailable() ? std::string("unavailable")
                                                            : Percent(event.battery_level()));
}

void ChirpStackEventsService::onLocationEvent(const integration::LocationEvent& event) const {
    traffic_->debug() << "Location event devEui:" << DevEuiOf(event);
}

// The protobuf name functions return an empty string for a value they do not know, so a newer
// level or code leaves a blank in the line.
void ChirpStackEventsService::onLogEvent(const integration::LogEvent& event) const {
    traffic_->debug() << "Log event devEui:" << DevEuiOf(event)
                      << ", level:" << integration::LogLevel_Name(event.level())
                      << ", code:" << integration::LogCode_Name(event.code())
                      << ", description:" << event.description();
}

// Without rx info the line says gatewayId n/a and rssi 0dBm; that 0 is a filler and not a
// measurement. Of the payload only the size is logged.
void ChirpStackEventsService::onGatewayUplinkFrame(const gw::UplinkFrame& frame) const {
    const bool hasRx = frame.has_rx_info();
    traffic_->trace() << "Uplink frame with gatewayId:"
                      << (hasRx ? frame.rx_info().gateway_id() : std::string("n/a"))
                      << ", phyPayload:" << frame.phy_payload().size()
                      << "B, rssi:" << (hasRx ? frame.rx_info().rssi() : 0) << "dBm";
}

// The item count is the number of entries in the frame, not a size in bytes.
void ChirpStackEventsService::onGatewayDownlinkFrame(const gw::DownlinkFrame& frame) const {
    traffic_->trace() << "Downlink frame with gatewayId:" << frame.gateway_id()
                      << ", downlinkId:" << frame.downlink_id() << ", item count:" << frame.items_size();
}

}  // namespace qim::app
