#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/AbsResultListModel.h"
#include "apps/panel-server/shell/HttpRequest.h"
#include "apps/panel-server/shell/RequestHelper.h"

namespace qim::panel {

// One page of a list as the register-value routes answer it: "limit" (default and most 100) items from
// "offset" (default 0) on, in the list's order; an offset beyond the end gives an empty array.
template <typename T>
nlohmann::json PageOf(const AbsResultListModel<T>& list, const HttpRequest& request,
                      const foundation::AbsLogger& logger) {
    constexpr std::int32_t kMaxLimit = 100;
    const std::int32_t limit =
        RequestHelper::GetQueryStringParamIntCapped(request.query, "limit", kMaxLimit, kMaxLimit, logger);
    const std::int32_t offset = RequestHelper::GetQueryStringParamIntCapped(
        request.query, "offset", 0, std::numeric_limits<std::int32_t>::max(), logger);
    const auto& items = list.items();
    std::vector<const AbsResultModel*> page;
    for (std::size_t i = static_cast<std::size_t>(offset);
         i < items.size() && page.size() < static_cast<std::size_t>(limit); ++i) {
        page.push_back(items[i].get());
    }
    return detail::ListToJson(page);
}

}  // namespace qim::panel
