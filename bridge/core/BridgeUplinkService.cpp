#include "bridge/core/BridgeUplinkService.h"

#include <chrono>
#include <cmath>
#include <exception>

#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/BridgeRegistersService.h"
#include "bridge/model/DevEui.h"
#include "bridge/model/ProtobufUtil.h"
#include "integration/integration.pb.h"

namespace qim::bridge::core {

namespace {

const std::string kRssiKey = "rssi";
const std::string kSnrKey = "snr";
const std::string kSfKey = "sf";
const std::string kMinutesSinceLastRxKey = "minutesSinceLastRx";

// std::round: halves away from zero, as the statistics want (7.5 -> 8, -7.5 -> -8).
int roundedSnr(float snr) { return static_cast<int>(std::round(static_cast<double>(snr))); }

// Publishes "bridge/lora/rx" when the event's processing ends, however it ends.
class LoraRxAtEnd {
public:
    LoraRxAtEnd(BridgeEventManager& events, const foundation::AbsLogger& logger)
        : events_(events), logger_(logger) {}
    ~LoraRxAtEnd() {
        try {
            events_.publishLoraRxEvent();
        } catch (const std::exception& e) {
            logger_.error() << "Exception caught in Finally destructor: " << e.what();
        } catch (...) {
            logger_.error() << "Exception caught in Finally destructor: unknown exception";
        }
    }
    LoraRxAtEnd(const LoraRxAtEnd&) = delete;
    LoraRxAtEnd& operator=(const LoraRxAtEnd&) = delete;

private:
    BridgeEventManager& events_;
    const foundation::AbsLogger& logger_;
};

}  // namespace

BridgeUplinkService::BridgeUplinkService(const foundation::AbsLogger& parentLogger,
                                         const db::BridgeDbManager& db,
                                         const BridgeRegistersService& registers, BridgeEventManager& events)
    : logger_(parentLogger.createSubLogger("up", 0)), db_(db), registers_(registers), events_(events) {}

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
    if (codecKey == kMinutesSinceLastRxKey) {
        if (!radio.time) {
            logger.warn() << "Uplink event lacks (expected) time field";
            return std::nullopt;
        }
        return model::RegisterValue(static_cast<double>(*radio.time));
    }
    return std::nullopt;
}

bool BridgeUplinkService::updateUplinkInfoFromEvent(const db::BridgeDbTransaction& tx,
                                                    const integration::UplinkEvent& event,
                                                    const std::string& devEui,
                                                    const foundation::AbsLogger& logger,
                                                    std::vector<int64_t>& changedIds) const {
    std::optional<std::uint64_t> written;
    return updateUplinkInfoFromEvent(tx, event, devEui, logger, changedIds, written);
}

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
    }
    int64_t lastSeen = 0;
    if (radio.time) {
        lastSeen = *radio.time;
    } else {
        logger.warn() << "Uplink event lacks (expected) time field";
        lastSeen = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    }
    // Read before the statistics are written: an unchanged file lets the store answer from what the
    // previous uplinks left.
    const auto registers = db_.regsService().getUplinkRegsLinkedToDeveui(tx, devEui);
    if (!registers) {
        return false;  // the store logged its error; the caller reports the uplink as not processed
    }
    if (!db_.devicesService().updateDeviceStats(tx, devEui, radio.rssi, radio.snr, lastSeen)) {
        logger.warn() << "Failed to update device statistics, for device: " << devEui;
    }

    bool hasApplicationData = true;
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
                logger.error() << "Could not extract metadata value for key " << reg.getCodecKey()
                               << " for device " << devEui;
                continue;
            }
        } else {
            if (!hasApplicationData) {
                continue;
            }
            value = model::RegisterValue::FromUplinkObject(event, reg.getCodecKey(), reg.getValue().getType(),
                                                           logger);
            if (!value) {
                logger.error() << "Could not extract value from uplink payload for key " << reg.getCodecKey()
                               << " for device " << devEui;
                continue;
            }
        }
        if (auto next = registers_.changedDbValue(*value, reg)) {
            changes.emplace_back(reg.getId(), std::move(*next));
        }
    }
    // A register that could not be written is skipped; the others still count.
    written = db_.regsService().writeUplinkValues(tx, devEui, changes, changedIds);
    return written.has_value();
}

bool BridgeUplinkService::processUplinkEvent(const integration::UplinkEvent& event) {
    const std::string devEui =
        model::NormalizedDevEui(event.has_device_info() ? event.device_info().dev_eui() : std::string());
    const auto eventLogger = logger_->createSubLogger("devEui:" + devEui, 0);
    LoraRxAtEnd loraRx(events_, *eventLogger);

    eventLogger->debug() << "Processing uplink event ";
    if (eventLogger->isLevelEnabled(0)) {
        eventLogger->trace() << "Uplink event details: " << model::protoMessageLogText(event);
    }
    std::vector<int64_t> changedIds;
    std::optional<std::uint64_t> written;
    const bool processed = db_.protectMultipleRequest(
        [&](const db::BridgeDbTransaction& tx) {
            return updateUplinkInfoFromEvent(tx, event, devEui, *eventLogger, changedIds, written);
        },
        "processUplinkEvent");
    if (processed && written) {
        db_.regsService().confirmUplinkValues(*written);
    }
    if (!processed) {
        eventLogger->error() << "Failed to process uplink event and update registers, for device: " << devEui;
    } else if (!changedIds.empty()) {
        events_.publishRegistersUpdate(changedIds);
    }
    return processed;
}

}  // namespace qim::bridge::core
