#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/db/BridgeDbManager.h"
#include "bridge/model/RegisterModel.h"
#include "bridge/model/RegisterValue.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/logger/TalliedLogger.h"

namespace integration {
class UplinkEvent;
}

namespace qim::bridge::core {

class BridgeEventManager;
class BridgeRegistersService;

// Turns one ChirpStack uplink event of one sensor into stored register values: the sensor's radio
// statistics and last-seen time, then every uplink register from the decoded object and every metadata
// register from the event, the changed ones written, all in one transaction. Then "bridge/regs/updated"
// with the changed ids (only when there are some) and, for every event, "bridge/lora/rx". Several events
// may share one transaction (the intake's store thread hands over all that wait).
class BridgeUplinkService : public foundation::AbsManager {
public:
    // All references must outlive the service.
    BridgeUplinkService(const foundation::AbsLogger& parentLogger, const db::BridgeDbManager& db,
                        const BridgeRegistersService& registers, BridgeEventManager& events);
    ~BridgeUplinkService() override = default;

    bool init() override { return true; }

    // True when the event's transaction was committed.
    bool processUplinkEvent(const integration::UplinkEvent& event);
    // The events in their order in one transaction (one commit for them all), then for each, in order,
    // its "bridge/regs/updated" and "bridge/lora/rx" as processUplinkEvent publishes them. When the store
    // fails one event, the transaction is rolled back: that event is given up (the store has written
    // the failure's one line), the others are stored again each in a transaction of its own (applying
    // one twice is harmless: values are stored, not added). When the commit itself fails, every event is
    // tried on its own. The result counts the events stored.
    std::size_t processUplinkEvents(std::span<const integration::UplinkEvent> events);
    // The body of the transaction; false (rolled back) only when the registers could not be read.
    bool updateUplinkInfoFromEvent(const db::BridgeDbTransaction& tx, const integration::UplinkEvent& event,
                                   const std::string& devEui, const foundation::AbsLogger& logger,
                                   std::vector<int64_t>& changedIds) const;
    // The same, handing out the store's mark of the values written (for confirmUplinkValues once the
    // transaction has committed).
    bool updateUplinkInfoFromEvent(const db::BridgeDbTransaction& tx, const integration::UplinkEvent& event,
                                   const std::string& devEui, const foundation::AbsLogger& logger,
                                   std::vector<int64_t>& changedIds,
                                   std::optional<std::uint64_t>& written) const;

    // What the event says of its radio frame, read once for the statistics and the metadata registers:
    // rssi and snr (rounded, halves away from zero) of the first gateway, and the event's time.
    struct Radio {
        std::optional<int> rssi;
        std::optional<int> snr;
        std::optional<int64_t> time;
    };
    static Radio RadioOf(const integration::UplinkEvent& event);

    // The value of a metadata register from the event ("rssi", "snr", "sf", "minutesSinceLastRx"); empty
    // when the event does not carry it or the key is none of these.
    static std::optional<model::RegisterValue> MetadataValue(const integration::UplinkEvent& event,
                                                             const Radio& radio, const std::string& codecKey,
                                                             const foundation::AbsLogger& logger);

private:
    struct Uplink;
    // One transaction for all of them; false when it was rolled back, with failed naming the uplink the
    // store failed (none when the transaction itself failed).
    bool storeTogether(const std::vector<Uplink*>& batch, std::optional<std::size_t>& failed) const;
    void announce(Uplink& uplink) const;

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const db::BridgeDbManager& db_;
    const BridgeRegistersService& registers_;
    BridgeEventManager& events_;
    // The fields an uplink lacks (what the sensors' decoders send): one line of a kind per interval, with
    // the count and a few sensors named.
    logger::TalliedLogger missing_{*logger_};
};

}  // namespace qim::bridge::core
