/*
 * Turns typed events into MQTT payloads and back: the publish functions encode and hand bytes to
 * mqtt_, the subscribe functions wrap the caller's callback in a lambda that decodes first.
 * Register ids take a longer path: while busUp_ is false they gather in heldIds_, and
 * connectionChanged sends them on once the client reports a connection. heldMutex_ guards both
 * members and is released before anything is published. The subscription lambdas capture no
 * pointer to the manager, unlike the connection listener, which the destructor therefore has to
 * remove.
 */
#include "bridge/core/BridgeEventManager.h"

#include <google/protobuf/message_lite.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "api/device.pb.h"
#include "foundation/util/StringUtil.h"

namespace qim::bridge::core {

namespace {

// Signed like the message length it divides: a payload of 24 bytes gives 24 / 8 = 3 ids.
constexpr int kIdBytes = 8;

// Copies the payload, so the text outlives the client's buffer. The guard matters: a string must
// not be built from a null pointer, and a negative length would turn into a huge size in the cast.
std::string payloadText(const void* payload, int length) {
    if (payload == nullptr || length <= 0) {
        return {};
    }
    return std::string(static_cast<const char*>(payload), static_cast<std::size_t>(length));
}

}  // namespace

// The listener may be called as soon as it is added, before the body runs. That works because
// connectionListener_ is declared last in the class, so the mutex, busUp_ and heldIds_ are already
// constructed by then; keep it last.
BridgeEventManager::BridgeEventManager(const foundation::AbsLogger& rootLogger, foundation::MqttManager& mqtt)
    : logger_(rootLogger.createSubLogger("bridge/evts", 0)),
      mqtt_(mqtt),
      connectionListener_(
          mqtt.addConnectionListener([this](bool connected) { connectionChanged(connected); })) {
    // Read once the listener is in place: a change after this read is told to it, and it sets the
    // newer state under the same lock.
    std::lock_guard lock(heldMutex_);
    busUp_ = mqtt_.connected();
}

// The listener captures this, so it has to go before the members it uses are destroyed.
BridgeEventManager::~BridgeEventManager() { mqtt_.removeConnectionListener(connectionListener_); }

void BridgeEventManager::connectionChanged(bool connected) {
    std::vector<int64_t> held;
    {
        std::lock_guard lock(heldMutex_);
        // Set ahead of the early return, so that a loss is recorded too; ids already held then
        // stay for the next connection.
        busUp_ = connected;
        if (!connected || heldIds_.empty()) {
            return;
        }
        // Taken out under the lock and published after it, so other publishers do not wait for the
        // send. The set yields ascending order: updates of 7, 3 and 7 go out as 3, 7. A list
        // published directly in the meantime may overtake them.
        held.assign(heldIds_.begin(), heldIds_.end());
        heldIds_.clear();
    }
    logger_->debug() << "Announcing the " << held.size()
                     << " register id(s) updated while the broker was away";
    publishIds(held);
}

std::uint64_t BridgeEventManager::subscribeReconnected(const VoidCallback& callback) {
    // The first connection is no return: what it would catch up with was read at the start.
    auto lost = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared because a std::function may be copied, and its copies must see one state.
    // For the calls up, down, down, up, the callback runs once, at the last: exchange reads the
    // loss and clears it in one step.
    return mqtt_.addConnectionListener([callback, lost](bool connected) {
        if (!connected) {
            lost->store(true);
            return;
        }
        if (lost->exchange(false) && callback) {
            callback();
        }
    });
}

// Takes the number from subscribeReconnected, not a Handle; those belong to unsubscribe.
void BridgeEventManager::unsubscribeReconnected(std::uint64_t handle) {
    mqtt_.removeConnectionListener(handle);
}

// Shifting, rather than copying memory, fixes the byte order whatever the host's: 258 (0x0102)
// becomes 02 01 followed by six zero bytes.
std::string BridgeEventManager::EncodeRegisterIds(const std::vector<int64_t>& registerIds) {
    std::string bytes;
    bytes.reserve(registerIds.size() * kIdBytes);
    for (const int64_t id : registerIds) {
        const auto bits = static_cast<uint64_t>(id);
        for (int i = 0; i < kIdBytes; ++i) {
            bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFFU));
        }
    }
    return bytes;
}

// A length such as 12 is refused whole, not read as one id and a rest. Zero gives an empty list
// without touching the payload, which may then be null.
std::optional<std::vector<int64_t>> BridgeEventManager::DecodeRegisterIds(const void* payload, int length) {
    if (length < 0 || length % kIdBytes != 0) {
        return std::nullopt;
    }
    // Read as unsigned, since a byte of 0x80 or more in a signed char would extend its sign over
    // the higher bits.
    const auto* bytes = static_cast<const unsigned char*>(payload);
    std::vector<int64_t> ids(static_cast<std::size_t>(length / kIdBytes));
    for (std::size_t n = 0; n < ids.size(); ++n) {
        uint64_t bits = 0;
        for (int i = 0; i < kIdBytes; ++i) {
            // Widened before the shift: the later bytes move by 32 to 56 bits, more than an int
            // holds.
            bits |= static_cast<uint64_t>(bytes[n * kIdBytes + static_cast<std::size_t>(i)]) << (8 * i);
        }
        ids[n] = static_cast<int64_t>(bits);
    }
    return ids;
}

std::string BridgeEventManager::EncodeDevEuis(const std::vector<std::string>& devEuis) {
    return foundation::StringUtil::Join(devEuis, ",");
}

std::vector<std::string> BridgeEventManager::DecodeDevEuis(const void* payload, int length) {
    return foundation::StringUtil::Split(payloadText(payload, length), ",");
}

// The length is passed as an int, so bytes must stay below 2 GiB; publishIds keeps id lists far
// smaller.
bool BridgeEventManager::publishBytes(const std::string& topic, const std::string& bytes) {
    return mqtt_.publish(topic, bytes.data(), static_cast<int>(bytes.size()));
}

bool BridgeEventManager::publishLoraRxEvent() { return publishBytes(kLoraRxTopic, {}); }
// Bus activity only flashes a light: a lost notice is replaced by the next one.
bool BridgeEventManager::publishComRxEvent() { return mqtt_.publish(kComRxTopic, nullptr, 0, 0); }
bool BridgeEventManager::publishComTxEvent() { return mqtt_.publish(kComTxTopic, nullptr, 0, 0); }

ComActivityPublisher& BridgeEventManager::comActivity() {
    // Transports on different threads may ask first at the same moment: one builds the publisher
    // while the others wait, so the pointer is set when it is dereferenced. If the construction
    // throws, the next call tries again.
    std::call_once(comActivityOnce_,
                   [this] { comActivity_ = std::make_unique<ComActivityPublisher>(*logger_, *this); });
    return *comActivity_;
}

bool BridgeEventManager::publishRegistersUpdate(const std::vector<int64_t>& registerIds) {
    {
        // Kept as a set while there is no connection: a reader acts on each id once, however often it
        // changed meanwhile, and the set is bounded by the store's registers.
        std::lock_guard lock(heldMutex_);
        // Test and insert share one lock with connectionChanged, so an id either lands in the set
        // before it is emptied or finds busUp_ true and is sent directly; none is left behind in
        // between.
        if (!busUp_) {
            heldIds_.insert(registerIds.begin(), registerIds.end());
            return true;
        }
    }
    return publishIds(registerIds);
}

bool BridgeEventManager::publishIds(const std::vector<int64_t>& registerIds) {
    // 8191 ids make 65528 bytes, which fits 16 bits; 8192 would make 65536. An empty list also
    // takes this branch, whereas the loop below would send nothing.
    if (registerIds.size() <= kMaxRegisterIdsPerMessage) {
        return publishBytes(kRegsUpdatedTopic, EncodeRegisterIds(registerIds));
    }
    // Every part is sent even when an earlier one was refused: a refused message is kept by the client
    // and sent after reconnecting, so stopping would only lose the later ids.
    bool all = true;
    // For 20000 ids the parts start at 0, 8191 and 16382 and hold 8191, 8191 and 3618 ids.
    for (std::size_t first = 0; first < registerIds.size(); first += kMaxRegisterIdsPerMessage) {
        const std::size_t last = std::min(registerIds.size(), first + kMaxRegisterIdsPerMessage);
        const std::vector<int64_t> part(registerIds.begin() + static_cast<std::ptrdiff_t>(first),
                                        registerIds.begin() + static_cast<std::ptrdiff_t>(last));
        // publishBytes stands left of the &&, so it runs even when all is already false.
        all = publishBytes(kRegsUpdatedTopic, EncodeRegisterIds(part)) && all;
    }
    return all;
}

bool BridgeEventManager::publishProfileUpdatedEvent(const std::string& deviceProfileId) {
    return publishBytes(kProfileUpdatedTopic, deviceProfileId);
}

bool BridgeEventManager::publishSensorsEvent(const std::string& topic,
                                             const std::vector<std::string>& devEuis) {
    return publishBytes(topic, EncodeDevEuis(devEuis));
}

bool BridgeEventManager::publishSensorsCreatedEvent(const std::vector<std::string>& devEuis) {
    return publishSensorsEvent(kSensorsCreatedTopic, devEuis);
}

bool BridgeEventManager::publishSensorsUpdatedEvent(const std::vector<std::string>& devEuis) {
    return publishSensorsEvent(kSensorsUpdatedTopic, devEuis);
}

bool BridgeEventManager::publishSensorsDeletedEvent(const std::vector<std::string>& devEuis) {
    return publishSensorsEvent(kSensorsDeletedTopic, devEuis);
}

// False means either that serializing failed, logged here, or that the client refused the message,
// which is left to the caller to report.
bool BridgeEventManager::publishProto(const std::string& topic,
                                      const google::protobuf::MessageLite& message) {
    // SerializeToArray writes into memory it is given, so the buffer gets its full size
    // beforehand.
    const std::size_t size = message.ByteSizeLong();
    std::string buffer(size, '\0');
    if (!message.SerializeToArray(buffer.data(), static_cast<int>(size))) {
        logger_->warn() << "Failed to serialize protobuf message for topic: " << topic;
        return false;
    }
    return publishBytes(topic, buffer);
}

bool BridgeEventManager::publishDownlinkQueuedEvent(const api::DeviceQueueItem& item) {
    if (!publishProto(kDownlinkQueuedTopic, item)) {
        logger_->warn() << "Failed to publish queued downlink event for DeviceQueueItem with id: "
                        << item.id();
        return false;
    }
    return true;
}

// On false the message may be partly filled, so its content must not be used.
bool BridgeEventManager::parseProto(const void* payload, int length,
                                    google::protobuf::MessageLite& message) const {
    if (length < 0 || !message.ParseFromArray(payload, length)) {
        logger_->warn() << "Failed to parse protobuf message from payload";
        return false;
    }
    return true;
}

// The empty callback is handled apart, as calling an empty std::function would throw on the
// network thread. The lambda keeps its own copy, so the caller's may go away.
BridgeEventManager::Handle BridgeEventManager::subscribeVoidEventTopic(const std::string& topic,
                                                                       const VoidCallback& callback) {
    if (!callback) {
        return mqtt_.subscribe(topic, nullptr);
    }
    return mqtt_.subscribe(topic, [callback](const char*, const void*, int) { callback(); });
}

BridgeEventManager::Handle BridgeEventManager::subscribeLoraRxEvent(const VoidCallback& callback) {
    return subscribeVoidEventTopic(kLoraRxTopic, callback);
}

BridgeEventManager::Handle BridgeEventManager::subscribeComRxEvent(const VoidCallback& callback) {
    return subscribeVoidEventTopic(kComRxTopic, callback);
}

BridgeEventManager::Handle BridgeEventManager::subscribeComTxEvent(const VoidCallback& callback) {
    return subscribeVoidEventTopic(kComTxTopic, callback);
}

BridgeEventManager::Handle BridgeEventManager::subscribeRegistersUpdate(const RegisterIdsCallback& callback) {
    if (!callback) {
        return mqtt_.subscribe(kRegsUpdatedTopic, nullptr);
    }
    // The callback holds the logger itself: a message may still arrive while this manager is destroyed.
    return mqtt_.subscribe(
        kRegsUpdatedTopic, [callback, logger = logger_](const char*, const void* payload, int length) {
            // A malformed payload is dropped whole, with no callback. An update split by
            // publishIds calls back once per message, and an empty message calls back with an
            // empty list.
            const auto ids = DecodeRegisterIds(payload, length);
            if (!ids) {
                logger->error() << "Ill serialized register id list (Invalid payload size)";
                return;
            }
            callback(*ids);
        });
}

BridgeEventManager::Handle BridgeEventManager::subscribeProfileUpdatedEvent(const TextCallback& callback) {
    if (!callback) {
        return mqtt_.subscribe(kProfileUpdatedTopic, nullptr);
    }
    return mqtt_.subscribe(kProfileUpdatedTopic, [callback](const char*, const void* payload, int length) {
        callback(payloadText(payload, length));
    });
}

BridgeEventManager::Handle BridgeEventManager::subscribeSensorsEvent(const std::string& topic,
                                                                     const DevEuisCallback& callback) {
    if (!callback) {
        return mqtt_.subscribe(topic, nullptr);
    }
    // DecodeDevEuis is static, so the lambda needs no manager.
    return mqtt_.subscribe(topic, [callback](const char*, const void* payload, int length) {
        callback(DecodeDevEuis(payload, length));
    });
}

BridgeEventManager::Handle BridgeEventManager::subscribeSensorsCreatedEvent(const DevEuisCallback& callback) {
    return subscribeSensorsEvent(kSensorsCreatedTopic, callback);
}

BridgeEventManager::Handle BridgeEventManager::subscribeSensorsUpdatedEvent(const DevEuisCallback& callback) {
    return subscribeSensorsEvent(kSensorsUpdatedTopic, callback);
}

BridgeEventManager::Handle BridgeEventManager::subscribeSensorsDeletedEvent(const DevEuisCallback& callback) {
    return subscribeSensorsEvent(kSensorsDeletedTopic, callback);
}

BridgeEventManager::Handle BridgeEventManager::subscribeDownlinkQueuedEvent(
    const DownlinkQueuedCallback& callback) {
    if (!callback) {
        return mqtt_.subscribe(kDownlinkQueuedTopic, nullptr);
    }
    return mqtt_.subscribe(
        kDownlinkQueuedTopic, [callback, logger = logger_](const char*, const void* payload, int length) {
            // Parsed here and not through parseProto, which is a member and would tie the lambda
            // to the manager. The item lives only for this call: a callback that needs it later
            // has to copy it.
            api::DeviceQueueItem item;
            if (length < 0 || !item.ParseFromArray(payload, length)) {
                logger->warn() << "Failed to parse protobuf message from payload";
                logger->warn() << "Failed to parse DeviceQueueItem from queued downlink event";
                return;
            }
            callback(item);
        });
}

// Takes the pointer held in a Handle, so the caller must check that the Handle has a value first.
void BridgeEventManager::unsubscribe(void* handle) { mqtt_.unsubscribe(handle); }

}  // namespace qim::bridge::core
