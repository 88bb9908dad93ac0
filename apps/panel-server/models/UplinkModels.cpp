/*
 * Turns a ChirpStack uplink event into an item the panel can return as JSON, as CSV cells or as a
 * log line. FromChirpStack builds the link first and gives up without one, then fills in signal
 * values and time, with fallbacks for what the event lacks. The three output functions each start
 * from the link's own output and add the reception to it.
 */
#include "apps/panel-server/models/UplinkModels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

#include <nlohmann/json.hpp>

#include "integration/integration.pb.h"

namespace qim::panel {

namespace {

// A gateway may report any float; what cannot be shown as a whole dB number is shown as 0.
std::int32_t RoundSnr(float snr) {
    // The float is widened because a double holds both 32-bit limits exactly, while a float cannot
    // hold 2147483647. NaN and infinities pass through std::round unchanged and are caught by the
    // next test.
    const double value = std::round(static_cast<double>(snr));
    if (!std::isfinite(value)) {
        return 0;
    }
    constexpr double kMin = std::numeric_limits<std::int32_t>::min();
    constexpr double kMax = std::numeric_limits<std::int32_t>::max();
    // Converting a double outside the target range is undefined, so the clamp must come before the
    // cast: 1e12 becomes 2147483647, and -7.5, already rounded, becomes -8.
    return static_cast<std::int32_t>(std::clamp(value, kMin, kMax));
}

}  // namespace

// LinkCreationBase is a virtual base, so this most derived class has to construct it; the
// initializer that AbsLinkSharedData may have for it is not used here.
UplinkItem::UplinkItem(const LinkBaseData& link, std::int32_t rssiInDbm, std::int32_t snrInDb,
                       DateTime receivedAt)
    : LinkCreationBase(link),
      AbsLinkSharedData(link, bridge::model::FrameType::Uplink()),
      rssiInDbm_(rssiInDbm),
      snrInDb_(snrInDb),
      receivedAt_(receivedAt) {}

std::shared_ptr<UplinkItem> UplinkItem::FromChirpStack(const integration::UplinkEvent& event,
                                                       const foundation::AbsLogger& logger) {
    const auto link = LinkBaseData::FromChirpStack(event, logger);
    if (!link) {
        logger.warn("Invalid link base data from ChirpStack uplink event");
        return nullptr;
    }
    logger.trace() << "linkBaseData::FromChirpStack " << *link;
    // Any client of the broker can publish an event without gateway metadata.
    std::int32_t rssi = 0;
    std::int32_t snr = 0;
    if (event.rx_info_size() > 0) {
        rssi = event.rx_info(0).rssi();
        snr = RoundSnr(event.rx_info(0).snr());
    } else {
        logger.warn() << "Uplink event for device " << link->devEui().getData()
                      << " lacks (expected) rx_info field with gateway metadata";
    }
    // A default DateTime stands for an unknown time, which ToJson later writes as null.
    const DateTime receivedAt = event.has_time() ? DateTime(event.time()) : DateTime();
    return std::make_shared<UplinkItem>(*link, rssi, snr, receivedAt);
}

nlohmann::json UplinkItem::ToJson() const {
    nlohmann::json json = LinkBaseData::ToJson();
    json["rssiInDbm"] = rssiInDbm_;
    json["snrInDb"] = snrInDb_;
    json["receivedAt"] = receivedAt_.ToJson();
    return json;
}

std::vector<std::string> UplinkItem::ToCsvRow(bridge::model::FrameType frameType) const {
    auto cells = LinkBaseData::ToCsvRow(frameType);
    // The base row must already hold at least eight cells: these lines overwrite positions 5 to 7,
    // and operator[] checks no bounds.
    cells[5] = std::to_string(rssiInDbm_);
    cells[6] = std::to_string(snrInDb_);
    cells[7] = receivedAt_.ToText();
    return cells;
}

std::ostream& operator<<(std::ostream& out, const UplinkItem& item) {
    // The cast selects the link's stream operator; without it this function would call itself
    // without end.
    return out << "UplinkItem: { " << static_cast<const LinkBaseData&>(item)
               << ", rssiInDbm: " << item.rssiInDbm() << ", snrInDb: " << item.snrInDb()
               << ", receivedAt: " << detail::Rfc3339(item.receivedAt()) << " }";
}

}  // namespace qim::panel
