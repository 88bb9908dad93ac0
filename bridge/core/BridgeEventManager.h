#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/core/ComActivityPublisher.h"
#include "bridge/core/IProfileUpdatedPublisher.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/mqtt/MqttManager.h"

namespace google::protobuf {
class MessageLite;
}
namespace api {
class DeviceQueueItem;
}

namespace qim::bridge::core {

// The topics through which the programs of the system tell each other what happened.
inline constexpr const char* kLoraRxTopic = "bridge/lora/rx";
inline constexpr const char* kComRxTopic = "bridge/com/rx";
inline constexpr const char* kComTxTopic = "bridge/com/tx";
inline constexpr const char* kRegsUpdatedTopic = "bridge/regs/updated";
inline constexpr const char* kProfileUpdatedTopic = "bridge/profile/updated";
inline constexpr const char* kDownlinkQueuedTopic = "bridge/downlink/queued";
inline constexpr const char* kSensorsCreatedTopic = "bridge/sensors/created";
inline constexpr const char* kSensorsUpdatedTopic = "bridge/sensors/updated";
inline constexpr const char* kSensorsDeletedTopic = "bridge/sensors/deleted";

// The typed publish and subscribe functions of the bridge/ topics, over the program's MQTT client.
// Payloads are raw bytes: nothing for the signal topics, packed signed 64-bit little-endian register
// ids, a profile id text, DevEUIs joined with ",", or a serialized api.DeviceQueueItem. Keeps no
// subscriptions: each subscribe hands back the MQTT client's handle for unsubscribe. Callbacks run on the
// MQTT client's network thread. While the client has no connection the register ids announced are kept
// as one set (a register announced twice is read once) and announced when the connection is made.
class BridgeEventManager : public foundation::AbsManager, public IProfileUpdatedPublisher {
public:
    // The byte length of one message is a 16-bit quantity: a longer id list goes out in several messages.
    static constexpr std::size_t kMaxRegisterIdsPerMessage = 8191;

    using VoidCallback = std::function<void()>;
    using RegisterIdsCallback = std::function<void(const std::vector<int64_t>&)>;
    using TextCallback = std::function<void(const std::string&)>;
    using DevEuisCallback = std::function<void(const std::vector<std::string>&)>;
    using DownlinkQueuedCallback = std::function<void(const api::DeviceQueueItem&)>;
    using Handle = std::optional<void*>;

    // The MQTT client must outlive the event manager and every subscription made through it.
    BridgeEventManager(const foundation::AbsLogger& rootLogger, foundation::MqttManager& mqtt);
    ~BridgeEventManager() override;
    BridgeEventManager(const BridgeEventManager&) = delete;
    BridgeEventManager& operator=(const BridgeEventManager&) = delete;
    BridgeEventManager(BridgeEventManager&&) = delete;
    BridgeEventManager& operator=(BridgeEventManager&&) = delete;

    bool init() override { return true; }

    // Every publish returns whether the MQTT client took the message(s).
    bool publishLoraRxEvent();
    bool publishComRxEvent();
    bool publishComTxEvent();
    // The same notices as a field bus's requests come and go: at most one of each per window, shared by
    // every transport of the program. Made at its first use.
    ComActivityPublisher& comActivity();
    // More than kMaxRegisterIdsPerMessage ids go out as consecutive messages, in list order; an empty
    // list is one empty message. Without a connection the ids are kept (true) and go out, merged with
    // the others kept, once it is made.
    bool publishRegistersUpdate(const std::vector<int64_t>& registerIds);
    bool publishProfileUpdatedEvent(const std::string& deviceProfileId) override;
    bool publishSensorsEvent(const std::string& topic, const std::vector<std::string>& devEuis);
    bool publishSensorsCreatedEvent(const std::vector<std::string>& devEuis);
    bool publishSensorsUpdatedEvent(const std::vector<std::string>& devEuis);
    bool publishSensorsDeletedEvent(const std::vector<std::string>& devEuis);
    bool publishProto(const std::string& topic, const google::protobuf::MessageLite& message);
    bool publishDownlinkQueuedEvent(const api::DeviceQueueItem& item);

    bool parseProto(const void* payload, int length, google::protobuf::MessageLite& message) const;

    Handle subscribeVoidEventTopic(const std::string& topic, const VoidCallback& callback);
    Handle subscribeLoraRxEvent(const VoidCallback& callback);
    Handle subscribeComRxEvent(const VoidCallback& callback);
    Handle subscribeComTxEvent(const VoidCallback& callback);
    Handle subscribeRegistersUpdate(const RegisterIdsCallback& callback);
    Handle subscribeProfileUpdatedEvent(const TextCallback& callback);
    Handle subscribeSensorsEvent(const std::string& topic, const DevEuisCallback& callback);
    Handle subscribeSensorsCreatedEvent(const DevEuisCallback& callback);
    Handle subscribeSensorsUpdatedEvent(const DevEuisCallback& callback);
    Handle subscribeSensorsDeletedEvent(const DevEuisCallback& callback);
    Handle subscribeDownlinkQueuedEvent(const DownlinkQueuedCallback& callback);
    void unsubscribe(void* handle);
    // callback runs on the network thread each time the connection comes back after it was lost, once
    // the subscriptions are made again: what was announced while it was away may have been missed (a
    // broker that restarted forgets the subscriptions it held), so a reader catches up from the store.
    // The handle is for unsubscribeReconnected.
    std::uint64_t subscribeReconnected(const VoidCallback& callback);
    void unsubscribeReconnected(std::uint64_t handle);

    // The payload encodings, for the publishers above and for tests.
    static std::string EncodeRegisterIds(const std::vector<int64_t>& registerIds);
    // Empty when the length is not a multiple of 8.
    static std::optional<std::vector<int64_t>> DecodeRegisterIds(const void* payload, int length);
    static std::string EncodeDevEuis(const std::vector<std::string>& devEuis);
    static std::vector<std::string> DecodeDevEuis(const void* payload, int length);

private:
    bool publishBytes(const std::string& topic, const std::string& bytes);
    bool publishIds(const std::vector<int64_t>& registerIds);
    // The client's connection is made (the kept ids go out) or lost.
    void connectionChanged(bool connected);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    foundation::MqttManager& mqtt_;
    std::once_flag comActivityOnce_;
    std::unique_ptr<ComActivityPublisher> comActivity_;
    // The register ids announced while the connection was away; busUp_ tells whether it is up.
    std::mutex heldMutex_;
    bool busUp_ = false;
    std::set<int64_t> heldIds_;
    std::uint64_t connectionListener_ = 0;
};

}  // namespace qim::bridge::core
