#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "apps/panel-server/models/AbsResultListModel.h"
#include "apps/panel-server/models/DownlinkModels.h"
#include "apps/panel-server/models/UplinkModels.h"

namespace qim::panel {

// The recent traffic of all sensors, uplinks and downlinks together, and its CSV export.
class SharedLinkList : public AbsResultListModel<AbsLinkSharedData> {
public:
    SharedLinkList() = default;
    // By id, like every list.
    explicit SharedLinkList(std::vector<Item> items) : AbsResultListModel(std::move(items)) {}
    // Uplinks and downlinks merged, newest first by reception or creation time; null items are left out.
    SharedLinkList(const std::vector<std::shared_ptr<const UplinkItem>>& uplinks,
                   const std::vector<std::shared_ptr<const DownlinkItem>>& downlinks);

    // The network-message file: a header line, then one line per item in list order, 12 cells separated
    // by ";", each line ending in a line feed, no byte order mark.
    std::string ToCsv() const;
    // The file's header line, and the lines of at most `count` items from position `from` appended to
    // `text`; the position after them.
    static std::string CsvHead();
    std::size_t appendCsvLines(std::string& text, std::size_t from, std::size_t count) const;
};

}  // namespace qim::panel
