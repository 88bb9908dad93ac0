/*
 * Keeps an in-memory log of uplinks and downlinks, the latest recorded in front, and calls the
 * registered callbacks for new or changed entries. Uplinks arrive as MQTT events; downlinks enter
 * as device queue items, read at init, when queued and again after a delay, and then move on by
 * TxAck and Ack events matched by queue item id. The shared mutex_ guards both logs and the set of
 * devices to read again. A logged downlink is not altered in place: a changed copy replaces it, so
 * pointers handed out by the queries keep their content. Callbacks run after the lock is released.
 */
#include "apps/panel-server/services/ChirpStackEventLogManager.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "api/device.pb.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/DeviceApi.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/mqtt/ChirpStackMqttManager.h"
#include "foundation/util/StringUtil.h"
#include "integration/integration.pb.h"

namespace qim::panel {

namespace {

// Each plus sign matches one topic level, so these subscriptions cover the events of all
// applications and devices.
constexpr const char* kUplinkTopic = "application/+/device/+/event/up";
constexpr const char* kAckTopic = "application/+/device/+/event/ack";
constexpr const char* kTxAckTopic = "application/+/device/+/event/txack";

// A linear search; the caller holds mutex_ while it runs.
template <typename Log>
bool SameId(const Log& log, const std::string& id) {
    for (const auto& item : log) {
        if (item->getId() == id) {
            return true;
        }
    }
    return false;
}

// Puts the item at the front unless the log holds its id; the oldest leaves when the log is full.
template <typename Log, typename Ptr>
void PushFront(Log& log, Ptr item, std::uint32_t capacity) {
    log.push_front(std::move(item));
    // The id has been looked up by the caller under the same lock. Removing one entry is enough
    // because one is added at a time: with a capacity of 3, a fourth item pushes out the oldest. A
    // capacity of 0 means no limit.
    if (capacity != 0 && log.size() > capacity) {
        log.pop_back();
    }
}

// The held item takes from a newer sighting what it lacks or what changed; true when anything did.
bool MergeDownlink(DownlinkItem& held, const DownlinkItem& source) {
    // Status and port follow the source whenever they differ; the other fields are filled only
    // while the held item lacks them, so a known send time or payload is not replaced. The result
    // decides whether listeners are told.
    bool changed = false;
    if (!(held.status() == source.status())) {
        held.setStatus(source.status());
        changed = true;
    }
    if (!held.sentAt() && source.sentAt()) {
        held.setSentAt(source.sentAt());
        changed = true;
    }
    if (!held.spreadingFactor() && source.spreadingFactor()) {
        held.setSpreadingFactor(source.spreadingFactor());
        changed = true;
    }
    if (held.port() != source.port()) {
        held.setPort(source.port());
        changed = true;
    }
    if (!held.payloadRaw() && source.payloadRaw()) {
        held.setPayloadRaw(source.payloadRaw());
        changed = true;
    }
    if (!held.payloadJson() && source.payloadJson()) {
        held.setPayloadJson(source.payloadJson());
        changed = true;
    }
    return changed;
}

// Must be called without mutex_ held, since a callback may query the log and would then wait for a
// lock its own thread holds.
template <typename Register, typename Ptr>
void Notify(const Register& callbacks, const Ptr& item) {
    // Copies under the register's own lock, called outside it: a listener may come or go meanwhile.
    for (const auto& callback : callbacks.selectMatching(
             [](const std::string& key) { return key == ChirpStackEventLogManager::kGlobalKey; })) {
        callback(item);
    }
}

// Letter case is ignored because EUIs are hexadecimal text: "a1b2" and "A1B2" mean the same
// digits.
bool SameDevice(const std::string& a, const std::string& b) {
    return foundation::StringUtil::EqualsIgnoreCase(a, b);
}

}  // namespace

ChirpStackEventLogManager::ChirpStackEventLogManager(const logger::LoggerManager& loggers,
                                                     bridge::core::BridgeEventManager& bridgeEvents,
                                                     bridge::core::ChirpStackManager& chirpStack,
                                                     foundation::ChirpStackMqttManager& chirpStackMqtt,
                                                     Timings timings)
    : logger_(loggers.createSubLogger("chirp/events", foundation::LogLevel::TRACE)),
      bridgeEvents_(bridgeEvents),
      chirpStack_(chirpStack) {
    // Made before the subscriptions below, because onDownlinkQueuedEvent uses it and an event may
    // arrive as soon as its subscription stands.
    delayer_ = std::make_unique<foundation::ActionDelayer>(
        *logger_, timings.delayMs, [this] { refreshPending(); }, timings.maxDelayMs, false);
    chirpStackMqtt.subscribeToEventTopic<integration::UplinkEvent>(
        kUplinkTopic, [this](const integration::UplinkEvent& event) { onUplinkEvent(event); });
    chirpStackMqtt.subscribeToEventTopic<integration::AckEvent>(
        kAckTopic, [this](const integration::AckEvent& event) { onAckEvent(event); });
    chirpStackMqtt.subscribeToEventTopic<integration::TxAckEvent>(
        kTxAckTopic, [this](const integration::TxAckEvent& event) { onTxAckEvent(event); });
    // The handle is kept so that the destructor can end this subscription.
    downlinkQueuedSubscription_ = bridgeEvents_.subscribeDownlinkQueuedEvent(
        [this](const api::DeviceQueueItem& item) { onDownlinkQueuedEvent(item); });
}

// The queue subscription ends before the delayer goes, so no queued event can reach a delayer that
// is gone. The delayer in turn goes before the other members, because its action uses the logs and
// their mutex.
ChirpStackEventLogManager::~ChirpStackEventLogManager() {
    if (downlinkQueuedSubscription_) {
        bridgeEvents_.unsubscribe(*downlinkQueuedSubscription_);
    }
    delayer_.reset();
}

bool ChirpStackEventLogManager::init() {
    std::optional<api::ListDevicesResponse> devices;
    try {
        // Downlinks are filled in only for the devices this call returns; those of other devices
        // enter the log when they are queued.
        devices = chirpStack_.getDeviceApi().getDevices(kDevicesAtStart, 0);
    } catch (const std::exception& e) {
        logger_->error() << "ChirpStack is not usable: " << e.what();
    }
    // Reached both when the call threw and when it returned nothing; either way the log stays
    // without the start's downlinks and init reports false.
    if (!devices) {
        logger_->error(
            "A problem occured when tried to get device list from ChirpStack to fill downlink cache");
        logger_->error("Failed to fill downlink cache from ChirpStack on init");
        return false;
    }
    std::set<std::string> devEuis;
    for (const auto& device : devices->result()) {
        devEuis.insert(device.dev_eui());
    }
    return fillDownlinkCache(devEuis);
}

// Runs without mutex_ held, as each device costs a call to ChirpStack; recordDownlink takes the
// lock for each item. The result is true even when some queues could not be read, so a false from
// init means that the device list itself was not available.
bool ChirpStackEventLogManager::fillDownlinkCache(const std::set<std::string>& devEuis) {
    for (const auto& devEui : devEuis) {
        std::optional<api::GetDeviceQueueItemsResponse> queue;
        try {
            queue = chirpStack_.getDeviceApi().getDeviceQueueItems(devEui);
        } catch (const std::exception& e) {
            logger_->error() << "ChirpStack is not usable: " << e.what();
        }
        if (!queue) {
            logger_->error() << "A problem occured when tried to get downlink queue for device with devEui: "
                             << devEui << " from ChirpStack to fill downlink cache";
            // One unreadable queue does not keep the remaining devices from being read.
            continue;
        }
        for (const auto& item : queue->result()) {
            recordQueueItem(item);
        }
    }
    return true;
}

void ChirpStackEventLogManager::refreshPending() {
    std::set<std::string> devEuis;
    {
        std::unique_lock lock(mutex_);
        // The swap empties pending_ in one step under the lock. A device queued while the calls
        // below run goes into the fresh set and waits for the next refresh.
        devEuis.swap(pending_);
    }
    fillDownlinkCache(devEuis);
}

void ChirpStackEventLogManager::onUplinkEvent(const integration::UplinkEvent& event) {
    auto item = UplinkItem::FromChirpStack(event, *logger_);
    if (!item) {
        logger_->warn() << "Failed to convert uplink: " << event.deduplication_id()
                        << " event to UplinkItem of deveui: " << event.device_info().dev_eui();
        return;
    }
    recordUplink(std::move(item));
}

void ChirpStackEventLogManager::recordUplink(std::shared_ptr<UplinkItem> item) {
    UplinkPtr announced = item;
    {
        // The id check and the insertion share one exclusive lock; otherwise two copies of the
        // same uplink could both pass the check.
        std::unique_lock lock(mutex_);
        // A repeated uplink (same deduplication id) changes nothing and is not announced again.
        if (SameId(uplinks_, item->getId())) {
            return;
        }
        logger_->trace() << "Event logged: " << *item;
        PushFront(uplinks_, announced, uplinkCapacity_);
    }
    Notify(uplinkCallbacks, announced);
}

// The start's fill, the queued event and the delayed refresh all pass through here, so the same
// queue item can arrive several times; recordDownlink merges such repeats by id.
void ChirpStackEventLogManager::recordQueueItem(const api::DeviceQueueItem& queueItem) {
    auto item = DownlinkItem::FromChirpStack(queueItem, *logger_);
    if (!item) {
        logger_->warn() << "Failed to convert downlink: " << queueItem.id()
                        << " event to DownlinkItem of deveui: " << queueItem.dev_eui();
        return;
    }
    recordDownlink(std::move(item));
}

void ChirpStackEventLogManager::recordDownlink(std::shared_ptr<DownlinkItem> item) {
    DownlinkPtr announced;
    {
        std::unique_lock lock(mutex_);
        if (DownlinkPtr* slot = findDownlink(item->getId())) {
            // Works on a copy because queries may have handed out the held item, which readers use
            // without the lock.
            auto changed = std::make_shared<DownlinkItem>(**slot);
            // A repeat that brings nothing new leaves the slot as it is and is not announced.
            if (!MergeDownlink(*changed, *item)) {
                return;
            }
            *slot = changed;
            // Moved only after the slot has its own reference; the other way round an empty
            // pointer would be stored in the log.
            announced = std::move(changed);
        } else {
            // Logged before the move in the next statement, which leaves item empty.
            logger_->trace() << "Event logged: " << *item;
            announced = std::move(item);
            PushFront(downlinks_, announced, downlinkCapacity_);
        }
    }
    announce(announced);
}

void ChirpStackEventLogManager::announce(const DownlinkPtr& item) {
    if (item) {
        Notify(downlinkCallbacks, item);
    }
}

void ChirpStackEventLogManager::onDownlinkQueuedEvent(const api::DeviceQueueItem& item) {
    // The event's item is logged at once; the refresh triggered below reads the device's queue
    // again and merges in what has changed or was still absent.
    recordQueueItem(item);
    {
        std::unique_lock lock(mutex_);
        // Added before the trigger, so the refresh it leads to finds the device in the set.
        pending_.insert(item.dev_eui());
    }
    delayer_->trigger();
}

// The pointer leads into downlinks_ itself, so that a caller can replace the entry. It is valid
// only while mutex_ is held and nothing is added or removed.
ChirpStackEventLogManager::DownlinkPtr* ChirpStackEventLogManager::findDownlink(const std::string& id) {
    for (auto& slot : downlinks_) {
        if (slot->getId() == id) {
            return &slot;
        }
    }
    return nullptr;
}

void ChirpStackEventLogManager::onAckEvent(const integration::AckEvent& event) {
    const std::string& id = event.queue_item_id();
    DownlinkPtr announced;
    {
        std::unique_lock lock(mutex_);
        DownlinkPtr* slot = findDownlink(id);
        if (slot == nullptr) {
            logger_->trace() << "Received Ack for downlink with queue item id: " << id
                             << " but no corresponding downlink was found in log, ignoring it";
            return;
        }
        // Refers to the item in the slot and must not be used once the slot is replaced, as that
        // may release the last owner.
        const DownlinkItem& held = **slot;
        if (!held.confirmed()) {
            logger_->warn() << "Received Ack for downlink with queue item id: " << id
                            << " but the downlink was not expected to be confirmed, ignoring it";
            return;
        }
        // Only a Nack after an Ack is dropped. An Ack that follows a Nack is still taken, so an
        // entry can go from Unacked to Acked but not back.
        if (!event.acknowledged() && held.status().value() == DownlinkStatus::Acked) {
            logger_->warn() << "Received Nack for downlink with queue item id: " << id
                            << " but this downlink is already acknowledged, ignoring it";
            return;
        }
        auto changed = std::make_shared<DownlinkItem>(held);
        changed->setStatus(
            DownlinkStatus(event.acknowledged() ? DownlinkStatus::Acked : DownlinkStatus::Unacked));
        *slot = changed;
        announced = std::move(changed);
    }
    announce(announced);
}

void ChirpStackEventLogManager::onTxAckEvent(const integration::TxAckEvent& event) {
    const std::string& id = event.queue_item_id();
    DownlinkPtr announced;
    {
        std::unique_lock lock(mutex_);
        DownlinkPtr* slot = findDownlink(id);
        if (slot == nullptr) {
            logger_->trace() << "Received TxAck for downlink with queue item id: " << id
                             << " but no corresponding downlink was found in log, ignoring it";
            return;
        }
        const int status = (*slot)->status().value();
        // Keeps the status from going backwards: if the Ack was handled before the TxAck, the
        // entry stays Acked and does not return to Sent.
        if (status != DownlinkStatus::Unsent && status != DownlinkStatus::Queued) {
            logger_->trace() << "Received TxAck for downlink with queue item id: " << id
                             << " but this downlink is already sent (status: "
                             << DownlinkStatus::ToString(status) << "), ignoring it";
            return;
        }
        auto changed = std::make_shared<DownlinkItem>(**slot);
        changed->setStatus(DownlinkStatus(DownlinkStatus::Sent));
        // An event without a time gets a default-constructed DateTime.
        changed->setSentAt(event.has_time() ? DateTime(event.time()) : DateTime());
        const auto& modulation = event.tx_info().modulation();
        // A transmission with another modulation than LoRa has no spreading factor and gets 0.
        changed->setSpreadingFactor(
            modulation.has_lora() ? static_cast<std::int32_t>(modulation.lora().spreading_factor()) : 0);
        *slot = changed;
        announced = std::move(changed);
    }
    announce(announced);
}

// The offset counts log entries and the limit counts accepted ones. With entries A B A B A, a
// filter for A, offset 2 and limit 2, the search starts at the third entry and returns the third
// and the fifth. A limit of 0 returns all matches from the offset on, and an offset past the end
// gives an empty result.
template <typename Ptr, typename Log, typename Accept>
std::vector<Ptr> ChirpStackEventLogManager::query(const Log& log, std::uint32_t limit, std::uint32_t offset,
                                                  Accept&& accept) const {
    std::vector<Ptr> result;
    // Held while the pointers are copied; the shared ownership keeps the items alive for the
    // caller after the lock is gone, even if the log drops them.
    std::shared_lock lock(mutex_);
    logger_->trace() << "msgLogs.size(): " << log.size();
    // Asked once before the loop, so that no trace line is built per entry when tracing is off.
    const bool tracing = logger_->isLevelEnabled(foundation::LogLevel::TRACE);
    for (std::size_t at = offset; at < log.size(); ++at) {
        const auto& item = log[at];
        if (tracing) {
            logger_->trace() << "Log event tested: " << static_cast<const void*>(item.get());
        }
        if (!accept(*item)) {
            continue;
        }
        result.push_back(item);
        if (limit != 0 && result.size() >= limit) {
            break;
        }
    }
    return result;
}

std::vector<ChirpStackEventLogManager::UplinkPtr> ChirpStackEventLogManager::getLatestUplinks(
    std::uint32_t limit, std::uint32_t offset) const {
    return query<UplinkPtr>(uplinks_, limit, offset, [](const UplinkItem&) { return true; });
}

std::vector<ChirpStackEventLogManager::UplinkPtr> ChirpStackEventLogManager::getLatestUplinksByDevice(
    const std::string& devEui, std::uint32_t limit, std::uint32_t offset) const {
    return query<UplinkPtr>(uplinks_, limit, offset, [&](const UplinkItem& item) {
        return SameDevice(item.devEui().getData(), devEui);
    });
}

std::vector<ChirpStackEventLogManager::DownlinkPtr> ChirpStackEventLogManager::getLatestDownlinks(
    std::uint32_t limit, std::uint32_t offset) const {
    return query<DownlinkPtr>(downlinks_, limit, offset, [](const DownlinkItem&) { return true; });
}

std::vector<ChirpStackEventLogManager::DownlinkPtr> ChirpStackEventLogManager::getLatestDownlinksByDevice(
    const std::string& devEui, std::uint32_t limit, std::uint32_t offset) const {
    return query<DownlinkPtr>(downlinks_, limit, offset, [&](const DownlinkItem& item) {
        return SameDevice(item.devEui().getData(), devEui);
    });
}

std::vector<ChirpStackEventLogManager::UplinkPtr> ChirpStackEventLogManager::getAllUplinks() const {
    // The lock covers the copying of the pointers, so the caller gets one consistent snapshot that
    // later events do not change.
    std::shared_lock lock(mutex_);
    return {uplinks_.begin(), uplinks_.end()};
}

std::vector<ChirpStackEventLogManager::DownlinkPtr> ChirpStackEventLogManager::getAllDownlinks() const {
    std::shared_lock lock(mutex_);
    return {downlinks_.begin(), downlinks_.end()};
}

bool ChirpStackEventLogManager::clearMessages() {
    std::unique_lock lock(mutex_);
    uplinks_.clear();
    // Queued downlinks stay, and so do confirmed ones that are sent but not yet answered, because
    // their TxAck or Ack still has to find the entry by id. A sent downlink that needs no
    // confirmation is removed, as is one already Acked or Unacked.
    std::erase_if(downlinks_, [](const DownlinkPtr& item) {
        const int status = item->status().value();
        const bool inProgress =
            status == DownlinkStatus::Queued || (status == DownlinkStatus::Sent && item->confirmed());
        return !inProgress;
    });
    return true;
}

void ChirpStackEventLogManager::onSensorRemoved(const std::string& devEui) {
    std::unique_lock lock(mutex_);
    delayer_->cancel();
    std::erase_if(uplinks_,
                  [&](const UplinkPtr& item) { return SameDevice(item->devEui().getData(), devEui); });
    // Unlike clearMessages, this also drops downlinks still in progress; a later TxAck or Ack for
    // them finds no entry and is ignored.
    std::erase_if(downlinks_,
                  [&](const DownlinkPtr& item) { return SameDevice(item->devEui().getData(), devEui); });
    // Without this the next refresh would still ask ChirpStack for the queue of the removed
    // device.
    std::erase_if(pending_, [&](const std::string& pending) { return SameDevice(pending, devEui); });
}

}  // namespace qim::panel
