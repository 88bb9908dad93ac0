/*
 * Merges uplinks and downlinks into one time-ordered list and renders it as semicolon-separated
 * text. The order is fixed at construction, and the CSV functions walk the items by position.
 * ToCsv writes everything at once; a caller can get the same text in portions by starting with
 * CsvHead and passing each position returned by appendCsvLines into the next call.
 */
#include "apps/panel-server/models/SharedLinkList.h"

#include <algorithm>

#include "foundation/util/CsvUtil.h"

namespace qim::panel {

namespace {

std::vector<SharedLinkList::Item> Merge(const std::vector<std::shared_ptr<const UplinkItem>>& uplinks,
                                        const std::vector<std::shared_ptr<const DownlinkItem>>& downlinks) {
    std::vector<SharedLinkList::Item> items;
    items.reserve(uplinks.size() + downlinks.size());
    for (const auto& uplink : uplinks) {
        if (uplink) {
            items.push_back(uplink);
        }
    }
    for (const auto& downlink : downlinks) {
        if (downlink) {
            items.push_back(downlink);
        }
    }
    // Stability matters for equal times: uplinks were pushed first, so an uplink and a downlink of
    // the same moment stay in that order.
    std::stable_sort(items.begin(), items.end(),
                     [](const SharedLinkList::Item& a, const SharedLinkList::Item& b) {
                         return a->timeRef() > b->timeRef();
                     });
    return items;
}

// Titles match the cells of ToCsvRow by position only, so a column has to move in both places.
const std::vector<std::string>& Header() {
    static const std::vector<std::string> kHeader = {"DEVEUI",
                                                     "Type",
                                                     "Payload raw value",
                                                     "Payload json value",
                                                     "Spreading factor",
                                                     "RSSI",
                                                     "SNR",
                                                     "Received at",
                                                     "Downlink - port",
                                                     "Downlink - created at",
                                                     "Downlink - sent at",
                                                     "Downlink - status"};
    return kHeader;
}

}  // namespace

SharedLinkList::SharedLinkList(const std::vector<std::shared_ptr<const UplinkItem>>& uplinks,
                               const std::vector<std::shared_ptr<const DownlinkItem>>& downlinks)
    : AbsResultListModel(Merge(uplinks, downlinks), KeepOrder{}) {}

std::string SharedLinkList::ToCsv() const {
    std::string text = CsvHead();
    appendCsvLines(text, 0, items().size());
    return text;
}

std::string SharedLinkList::CsvHead() { return foundation::CsvUtil::BuildCsvLine(Header(), ";"); }

std::size_t SharedLinkList::appendCsvLines(std::string& text, std::size_t from, std::size_t count) const {
    // Capping count first keeps the sum from wrapping when count is huge: with 5 items, from 2 and
    // the largest count, it is min(5, 2 + 5) = 5.
    const std::size_t end = std::min(items().size(), from + std::min(count, items().size()));
    for (std::size_t i = from; i < end; ++i) {
        // A null entry writes no line but still uses up a position.
        if (const auto& item = items()[i]) {
            text += foundation::CsvUtil::BuildCsvLine(item->ToCsvRow(item->frameType()), ";");
        }
    }
    // A start beyond the list is returned unchanged, so the position never moves backwards.
    return std::max(from, end);
}

}  // namespace qim::panel
