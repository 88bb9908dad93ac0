#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "apps/panel-server/models/DownlinkModels.h"
#include "apps/panel-server/models/UplinkModels.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/mqtt/KeyedCallbacksRegister.h"
#include "foundation/thread/ActionDelayer.h"

namespace integration {
class UplinkEvent;
class AckEvent;
class TxAckEvent;
}  // namespace integration
namespace api {
class DeviceQueueItem;
}
namespace qim::logger {
class LoggerManager;
}
namespace qim::foundation {
class ChirpStackMqttManager;
}
namespace qim::bridge::core {
class BridgeEventManager;
class ChirpStackManager;
}  // namespace qim::bridge::core

namespace qim::panel {

// When the queues of the devices with queued downlinks are read: after the notifications have stopped for
// delayMs, but at most maxDelayMs after the first of a burst.
struct EventLogTimings {
    unsigned delayMs = 1000;
    unsigned maxDelayMs = 5000;
};

// The live log of the latest uplinks and downlinks of all sensors, in memory only (the uplink log starts
// empty, the downlink log with what ChirpStack still holds in its device queues). Fed by ChirpStack's
// uplink, ack and txack events, by "bridge/downlink/queued" and by queue reads shortly after each queued
// downlink. Listeners add their callbacks to the two registers under kGlobalKey; each new or changed item
// is announced to them after the log's lock is released, on the thread that made the change. Held items
// are never changed: readers serialise them outside the lock, so a change puts a changed copy in its slot.
class ChirpStackEventLogManager : public foundation::AbsManager {
public:
    static constexpr const char* kGlobalKey = "GLOBAL";
    static constexpr std::uint32_t kCapacity = 800;
    // The start-up fill reads this many devices of the application.
    static constexpr std::uint32_t kDevicesAtStart = 500;

    using Timings = EventLogTimings;

    // Subscribes to the ChirpStack events and to "bridge/downlink/queued"; every reference must outlive
    // the log.
    ChirpStackEventLogManager(const logger::LoggerManager& loggers,
                              bridge::core::BridgeEventManager& bridgeEvents,
                              bridge::core::ChirpStackManager& chirpStack,
                              foundation::ChirpStackMqttManager& chirpStackMqtt, Timings timings = {});
    ~ChirpStackEventLogManager() override;

    // Fills the downlink log from the queues of the application's first devices; false (logged) when
    // they cannot be listed.
    bool init() override;

    using UplinkPtr = std::shared_ptr<const UplinkItem>;
    using DownlinkPtr = std::shared_ptr<const DownlinkItem>;

    // Newest first: from position offset of the whole log (counted before the device filter), at most
    // limit items (0: no limit). The device filter ignores letter case.
    std::vector<UplinkPtr> getLatestUplinks(std::uint32_t limit, std::uint32_t offset) const;
    std::vector<UplinkPtr> getLatestUplinksByDevice(const std::string& devEui, std::uint32_t limit,
                                                    std::uint32_t offset) const;
    std::vector<DownlinkPtr> getLatestDownlinks(std::uint32_t limit, std::uint32_t offset) const;
    std::vector<DownlinkPtr> getLatestDownlinksByDevice(const std::string& devEui, std::uint32_t limit,
                                                        std::uint32_t offset) const;
    std::vector<UplinkPtr> getAllUplinks() const;
    std::vector<DownlinkPtr> getAllDownlinks() const;

    // Empties the uplink log and drops the finished downlinks, keeping those still in progress ("queued",
    // and "sent" when confirmed: an acknowledgement may still come); true. Nothing is announced.
    bool clearMessages();
    // Forgets one sensor's items (DevEUI in either letter case) and its pending queue read.
    void onSensorRemoved(const std::string& devEui);

    // The handlers of the subscriptions, on the MQTT network thread.
    void onUplinkEvent(const integration::UplinkEvent& event);
    void onAckEvent(const integration::AckEvent& event);
    void onTxAckEvent(const integration::TxAckEvent& event);
    void onDownlinkQueuedEvent(const api::DeviceQueueItem& item);

    foundation::CallbacksRegister<const UplinkPtr&> uplinkCallbacks;
    foundation::CallbacksRegister<const DownlinkPtr&> downlinkCallbacks;

private:
    void recordUplink(std::shared_ptr<UplinkItem> item);
    void recordDownlink(std::shared_ptr<DownlinkItem> item);
    void recordQueueItem(const api::DeviceQueueItem& item);
    // Copies the DevEUIs out of the pending set, then reads their queues.
    void refreshPending();
    bool fillDownlinkCache(const std::set<std::string>& devEuis);
    // The slot holding the downlink of this id, or null; with the lock held.
    DownlinkPtr* findDownlink(const std::string& id);
    void announce(const DownlinkPtr& item);

    template <typename Ptr, typename Log, typename Accept>
    std::vector<Ptr> query(const Log& log, std::uint32_t limit, std::uint32_t offset, Accept&& accept) const;

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    bridge::core::BridgeEventManager& bridgeEvents_;
    bridge::core::ChirpStackManager& chirpStack_;
    const std::uint32_t uplinkCapacity_ = kCapacity;
    const std::uint32_t downlinkCapacity_ = kCapacity;

    mutable std::shared_mutex mutex_;
    std::deque<UplinkPtr> uplinks_;
    std::deque<DownlinkPtr> downlinks_;
    std::set<std::string> pending_;

    std::unique_ptr<foundation::ActionDelayer> delayer_;
    std::optional<void*> downlinkQueuedSubscription_;
};

}  // namespace qim::panel
