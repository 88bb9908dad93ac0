#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/base/AbsManager.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/mqtt/MqttManager.h"

namespace qim::foundation {

// Subscriptions to ChirpStack's integration events whose handlers receive the decoded protobuf message
// (integration::UplinkEvent, gw::UplinkFrame, ...) instead of raw bytes. The events arrive as protobuf
// only when ChirpStack's MQTT integration publishes binary payloads (json=false).
class ChirpStackMqttManager : public AbsManager {
public:
    // The MQTT manager must outlive this object and every subscription made through it.
    ChirpStackMqttManager(const logger::LoggerManager& loggerManager, MqttManager& mqttManager);
    ~ChirpStackMqttManager() override = default;

    bool init() override { return true; }

    // The MQTT client the subscriptions go through, for topics whose payload is not decoded.
    MqttManager& mqttManager() const { return mqttManager_; }

    // Subscribes the handler to the topic filter; the handle comes from MqttManager::subscribe (release it
    // with MqttManager::unsubscribe), no value when that refused. A payload that does not parse as T is
    // logged as a warning with its topic and not handed on. The handler runs on the MQTT network thread.
    template <typename T>
    std::optional<void*> subscribeToEventTopic(const std::string& topic,
                                               const std::function<void(const T&)>& handler) {
        return subscribeToEventTopicWithTopic<T>(
            topic, [handler](const std::string& /*messageTopic*/, const T& event) { handler(event); });
    }
    // The same for a handler that is also given the message's topic (which names the event's device).
    template <typename T>
    std::optional<void*> subscribeToEventTopicWithTopic(
        const std::string& topic, const std::function<void(const std::string&, const T&)>& handler) {
        // The callback holds the logger itself, so a message that arrives after this manager is gone is
        // still handled safely.
        auto callback = [handler, logger = logger_](const char* messageTopic, const void* payload,
                                                    int length) {
            T event;
            if (!event.ParseFromArray(payload, length)) {
                LogParseFailure(*logger, messageTopic);
                return;
            }
            handler(messageTopic, event);
        };
        return mqttManager_.subscribe(topic, callback);
    }

private:
    static void LogParseFailure(const AbsLogger& logger, const char* topic);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    MqttManager& mqttManager_;
};

}  // namespace qim::foundation
