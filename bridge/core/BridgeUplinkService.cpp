/*
 * Turns ChirpStack uplink events into device statistics and register values, then announces them.
 * processUplinkEvents prepares one Uplink per event, storeTogether runs them in one transaction,
 * and updateUplinkInfoFromEvent does the work of a single event inside it. When the joint
 * transaction fails, the other events are tried again in a transaction each. Announcements follow
 * the storing, so register updates are published only for committed values, while the radio event
 * also goes out for uplinks that were not stored.
 */
#include "bridge/core/BridgeUplinkService.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/BridgeRegistersService.h"
#include "bridge/model/DevEui.h"
#include "bridge/model/ProtobufUtil.h"
#include "bridge/model/RegisterConstants.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/util/TimeUtil.h"
#include "integration/integration.pb.h"

namespace qim::bridge::core {

namespace {

const std::string kRssiKey = "rssi";
const std::string kSnrKey = "snr";
const std::string kSfKey = "sf";

// std::round: halves away from zero, as the statistics want (7.5 -> 8, -7.5 -> -8). None for a NaN, an
// infinity or a value beyond the int range, which no radio reports.
std::optional<int> roundedSnr(float snr) {
    const double rounded = std::round(static_cast<double>(snr));
    // The range test is negated so that a NaN, for which both comparisons are false, is rejected
    // too. It must come before the cast, because converting a double outside the int range is
    // undefined behaviour.
    if (!(rounded >= std::numeric_limits<int>::min() && rounded <= std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    return static_cast<int>(rounded);
}

// "bridge/lora/rx" ends every event's processing, however it ends: nothing it throws gets further.
void publishLoraRx(BridgeEventManager& events, const foundation::AbsLogger& logger) {
    // processUplinkEvents also calls this from its own catch block, where a further exception
    // would replace the one being rethrown and leave the remaining events unannounced.
    try {
        events.publishLoraRxEvent();
    } catch (const std::exception& e) {
        logger.error() << "Exception caught in Finally destructor: " << e.what();
    } catch (...) {
        logger.error() << "Exception caught in Finally destructor: unknown exception";
    }
}

}  // namespace

BridgeUplinkService::BridgeUplinkService(const foundation::AbsLogger& parentLogger,
                                         const db::BridgeDbManager& db,
                                         const BridgeRegistersService& registers, BridgeEventManager& events)
    : logger_(parentLogger.createSubLogger("up", 0)), db_(db), registers_(registers), events_(events) {}

// Reads only the first rx_info entry, even when several gateways heard the frame. A field without
// a source stays empty, which lets the callers tell a missing reading from a real 0.
BridgeUplinkService::Radio BridgeUplinkService::RadioOf(const integration::UplinkEvent& event) {
    Radio radio;
    if (event.rx_info_size() > 0) {
        radio.rssi = event.rx_info(0).rssi();
        radio.snr = roundedSnr(event.rx_info(0).snr());
    }
    if (event.has_time()) {
        radio.time = model::timestampToSeconds(event.time());
    }
    return radio;
}

// Picks the value by codec key and returns it as a double. An unknown key gives nothing, just like
// a missing reading, and the caller reports both the same way.
std::optional<model::RegisterValue> BridgeUplinkService::MetadataValue(const integration::UplinkEvent& event,
                                                                       const Radio& radio,
                                                                       const std::string& codecKey,
                                                                       const foundation::AbsLogger& logger) {
    if (codecKey == kRssiKey) {
        if (!radio.rssi) {
            return std::nullopt;
        }
        return model::RegisterValue(static_cast<double>(*radio.rssi));
    }
    if (codecKey == kSnrKey) {
        if (!radio.snr) {
            return std::nullopt;
        }
        return model::RegisterValue(static_cast<double>(*radio.snr));
    }
    if (codecKey == kSfKey) {
        const auto sf = model::getUplinkSpreadingFactor(event);
        if (!sf) {
            logger.warn() << "Could not extract spreading factor from uplink event";
            return std::nullopt;
        }
        return model::RegisterValue(static_cast<double>(*sf));
    }
    if (codecKey == model::constants::kMinutesSinceLastRxKey) {
        if (!radio.time) {
            logger.warn() << "Uplink event lacks (expected) time field";
            return std::nullopt;
        }
        // Despite the key's name, the value is the event's own time in seconds, not a number of
        // minutes.
        return model::RegisterValue(static_cast<double>(*radio.time));
    }
    return std::nullopt;
}

bool BridgeUplinkService::updateUplinkInfoFromEvent(const db::BridgeDbTransaction& tx,
                                                    const integration::UplinkEvent& event,
                                                    const std::string& devEui,
                                                    const foundation::AbsLogger& logger,
                                                    std::vector<int64_t>& changedIds) const {
    // The write number is dropped here, so a caller of this form has nothing to pass to
    // confirmUplinkValues.
    std::optional<std::uint64_t> written;
    return updateUplinkInfoFromEvent(tx, event, devEui, logger, changedIds, written);
}

// Works inside the caller's transaction, and false tells the caller to roll it back. Only a failed
// read of the registers or a failed write of the values leads to that; missing radio data, missing
// payload fields and a failed statistics update are passed over.
bool BridgeUplinkService::updateUplinkInfoFromEvent(const db::BridgeDbTransaction& tx,
                                                    const integration::UplinkEvent& event,
                                                    const std::string& devEui,
                                                    const foundation::AbsLogger& logger,
                                                    std::vector<int64_t>& changedIds,
                                                    std::optional<std::uint64_t>& written) const {
    const Radio radio = RadioOf(event);
    if (!radio.rssi) {
        logger.warn() << "Uplink event for device " << devEui
                      << " lacks (expected) rx_info field with gateway metadata";
    } else if (!radio.snr) {
        // rssi is set only when there is an rx_info entry, so entry 0 exists in this branch and an
        // empty snr means that roundedSnr refused the number.
        logger.warn() << "Uplink event for device " << devEui
                      << " has an SNR that is not a usable number: " << event.rx_info(0).snr();
    }
    int64_t lastSeen = 0;
    if (radio.time) {
        lastSeen = *radio.time;
    } else {
        logger.warn() << "Uplink event lacks (expected) time field";
        // The host's clock stands in for the last-seen time only. radio.time stays empty, so a
        // register fed from the event time gets no value from this uplink.
        lastSeen = foundation::TimeUtil::NowSeconds().time_since_epoch().count();
    }
    // Read before the statistics are written: an unchanged file lets the store answer from what the
    // previous uplinks left.
    const auto registers = db_.regsService().getUplinkRegsLinkedToDeveui(tx, devEui);
    if (!registers) {
        return false;  // the store wrote the failure's line
    }
    // A failure has written its warning; the registers are stored all the same.
    db_.devicesService().updateDeviceStats(tx, devEui, radio.rssi, radio.snr, lastSeen);

    bool hasApplicationData = true;
    // LoRaWAN keeps port 0 for MAC commands, so a missing object is normal there and an error on
    // other ports. In both cases the loop below still fills the metadata registers.
    if (event.f_port() == 0) {
        logger.debug() << "Uplink event for device " << devEui << " carries no application data (fPort " << 0
                       << ")";
        hasApplicationData = false;
    } else if (!event.has_object()) {
        logger.error() << "Uplink event for device " << devEui << " has no decoded object";
        hasApplicationData = false;
    }

    std::vector<db::RegisterValueUpdate> changes;
    changes.reserve(registers->size());
    for (const auto& reg : *registers) {
        std::optional<model::RegisterValue> value;
        if (reg.getIsMetadata()) {
            value = MetadataValue(event, radio, reg.getCodecKey(), logger);
            if (!value) {
                missing_.tell(
                    "metadata " + reg.getCodecKey(), foundation::LogLevel::WARN,
                    "Could not extract metadata value for key " + reg.getCodecKey() + " for device " + devEui,
                    devEui);
                continue;
            }
        } else {
            if (!hasApplicationData) {
                continue;
            }
            value = model::RegisterValue::FromUplinkObject(event, reg.getCodecKey(), reg.getValue().getType(),
                                                           logger);
            if (!value) {
                // A decoder that leaves a field out does so in every uplink of every such sensor.
                missing_.tell("payload " + reg.getCodecKey(), foundation::LogLevel::WARN,
                              "Could not extract value from uplink payload for key " + reg.getCodecKey() +
                                  " for device " + devEui,
                              devEui);
                continue;
            }
        }
        // reg was read earlier in this same transaction, so the comparison is against the current
        // row, and an unchanged value adds nothing to the list.
        if (auto next = registers_.changedDbValue(*value, reg)) {
            changes.emplace_back(reg.getId(), std::move(*next));
        }
    }
    // A register that could not be written is skipped; the others still count.
    written = db_.regsService().writeUplinkValues(tx, devEui, changes, changedIds);
    // The number travels up to storeTogether, which confirms it after the commit; no number means
    // that the write failed.
    return written.has_value();
}

// One event of a request: where its lines go, what it changed, and whether its announcements are out.
struct BridgeUplinkService::Uplink {
    // Points into the caller's span, so an Uplink must not outlive the processUplinkEvents call
    // that made it.
    const integration::UplinkEvent* event = nullptr;
    std::string devEui;
    std::shared_ptr<logger::SubLoggerHelper> logger;
    std::vector<int64_t> changedIds;
    bool stored = false;
    bool announced = false;
};

// Stores the whole batch or nothing and marks each uplink accordingly. On a failure, failed holds
// the index of the event that stopped the batch; it stays empty when the transaction failed
// without an event refusing, for example at the commit.
bool BridgeUplinkService::storeTogether(const std::vector<Uplink*>& batch,
                                        std::optional<std::size_t>& failed) const {
    failed.reset();
    std::optional<std::uint64_t> lastWritten;
    const bool committed = db_.protectMultipleRequest(
        [&](const db::BridgeDbTransaction& tx) {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                Uplink& uplink = *batch[i];
                // An earlier attempt that was rolled back may have left ids here. If event 1 of 3
                // fails, event 0 has already collected its ids, and its second try must not add to
                // them.
                uplink.changedIds.clear();
                std::optional<std::uint64_t> written;
                if (!updateUplinkInfoFromEvent(tx, *uplink.event, uplink.devEui, *uplink.logger,
                                               uplink.changedIds, written)) {
                    failed = i;
                    return false;
                }
                // Each event overwrites the number of the one before, so the batch is confirmed
                // once, with the number of its last event.
                lastWritten = written;
            }
            return true;
        },
        batch.size() == 1 ? "processUplinkEvent" : "processUplinkEvents");
    // Confirming waits for the commit, because the number of a rolled-back transaction stands for
    // values that the database does not hold.
    if (committed && lastWritten) {
        db_.regsService().confirmUplinkValues(*lastWritten);
    }
    for (Uplink* uplink : batch) {
        uplink->stored = committed;
    }
    return committed;
}

void BridgeUplinkService::announce(Uplink& uplink) const {
    // The stored check is needed besides the empty one: after a rollback changedIds can still name
    // registers whose new values were never kept.
    if (uplink.stored && !uplink.changedIds.empty()) {
        events_.publishRegistersUpdate(uplink.changedIds);
    }
    // Set between the two publications on purpose. If the register update throws, the flag is
    // still false and the catch block in processUplinkEvents sends the radio event; once set, that
    // event is not sent twice.
    uplink.announced = true;
    publishLoraRx(events_, *uplink.logger);
}

std::size_t BridgeUplinkService::processUplinkEvents(std::span<const integration::UplinkEvent> events) {
    // Sized once and never grown, so the pointers collected in all stay valid.
    std::vector<Uplink> uplinks(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        Uplink& uplink = uplinks[i];
        uplink.event = &events[i];
        uplink.devEui = model::NormalizedDevEui(
            events[i].has_device_info() ? events[i].device_info().dev_eui() : std::string());
        uplink.logger = logger_->createSubLogger("devEui:" + uplink.devEui, 0);
        uplink.logger->debug() << "Processing uplink event ";
        // Turning the whole message into text is costly, so it is done only when the line will be
        // written.
        if (uplink.logger->isLevelEnabled(0)) {
            uplink.logger->trace() << "Uplink event details: " << model::protoMessageLogText(events[i]);
        }
    }
    std::vector<Uplink*> all;
    all.reserve(uplinks.size());
    for (Uplink& uplink : uplinks) {
        all.push_back(&uplink);
    }
    try {
        std::optional<std::size_t> failed;
        // A batch of one is not tried again, since the second attempt would only repeat the first.
        if (!all.empty() && !storeTogether(all, failed) && all.size() > 1) {
            // The failed event has written its line; the others were rolled back with it and go on their
            // own.
            for (std::size_t i = 0; i < all.size(); ++i) {
                // An empty optional differs from every index, so a failure that names no event
                // retries them all. With 4 events and failed at 2, events 0, 1 and 3 are stored
                // alone, still in their order of arrival.
                if (failed != i) {
                    std::optional<std::size_t> alone;
                    // The result is not needed here, because storeTogether records it in the
                    // uplink's stored flag, which the loop below reads.
                    storeTogether({all[i]}, alone);
                }
            }
        }
        // The store wrote why an uplink was not stored; this line tells that the uplink itself is lost.
        std::size_t stored = 0;
        for (Uplink& uplink : uplinks) {
            if (uplink.stored) {
                ++stored;
            } else {
                uplink.logger->error()
                    << "Failed to process uplink event and update registers, for device: " << uplink.devEui;
            }
            announce(uplink);
        }
        return stored;
    } catch (...) {
        // Every event is still announced as a radio frame.
        for (Uplink& uplink : uplinks) {
            if (!uplink.announced) {
                uplink.announced = true;
                publishLoraRx(events_, *uplink.logger);
            }
        }
        // Passed on after the announcements; the queue's store thread catches it and counts the
        // batch as not stored.
        throw;
    }
}

bool BridgeUplinkService::processUplinkEvent(const integration::UplinkEvent& event) {
    // With a single event the count is 0 or 1, so comparing with 1 gives the event's own result.
    return processUplinkEvents(std::span<const integration::UplinkEvent>(&event, 1)) == 1;
}

}  // namespace qim::bridge::core
