#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "apps/panel-server/models/AbsResultListModel.h"
#include "apps/panel-server/models/LinkModels.h"

namespace qim::panel {

// One received uplink: the link with the radio quality of its first reception and its time.
class UplinkItem : public AbsLinkSharedData {
public:
    UplinkItem(const LinkBaseData& link, std::int32_t rssiInDbm, std::int32_t snrInDb, DateTime receivedAt);

    // Null, with a WARN line after the link's own lines, when the link cannot be built. An event without a
    // reception record gives RSSI 0 and SNR 0 and a WARN line; the SNR is rounded, halves away from zero.
    static std::shared_ptr<UplinkItem> FromChirpStack(const integration::UplinkEvent& event,
                                                      const foundation::AbsLogger& logger);

    std::int32_t rssiInDbm() const { return rssiInDbm_; }
    std::int32_t snrInDb() const { return snrInDb_; }
    const DateTime& receivedAt() const { return receivedAt_; }
    const DateTime& timeRef() const override { return receivedAt_; }

    // The link plus "rssiInDbm", "snrInDb" and "receivedAt" (null when the event had no time).
    nlohmann::json ToJson() const override;
    // The link's cells plus RSSI, SNR and the reception time in RFC 3339 (the epoch when unknown).
    std::vector<std::string> ToCsvRow(bridge::model::FrameType frameType) const override;

private:
    std::int32_t rssiInDbm_;
    std::int32_t snrInDb_;
    DateTime receivedAt_;
};

std::ostream& operator<<(std::ostream& out, const UplinkItem& item);

// Uplinks by id (deduplication ids: not the order of arrival).
class UplinkList : public AbsResultListModel<UplinkItem> {
public:
    using AbsResultListModel::AbsResultListModel;
};

}  // namespace qim::panel
