/*
 * Turns models into JSON and JSON into text; the stream operator goes through ToJsonText, so a log
 * line shows a model just as a reply would.
 */
#include "apps/panel-server/models/AbsResultModel.h"

#include <ostream>

#include <nlohmann/json.hpp>

namespace qim::panel {

std::string ToJsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::ostream& operator<<(std::ostream& out, const AbsResultModel& model) {
    return out << ToJsonText(model.ToJson());
}

namespace detail {

nlohmann::json ListToJson(const std::vector<const AbsResultModel*>& items) {
    nlohmann::json array = nlohmann::json::array();
    array.get_ref<nlohmann::json::array_t&>().reserve(items.size());
    for (const auto* item : items) {
        // Null items are left out, so the array can be shorter than the list.
        if (item != nullptr) {
            array.push_back(item->ToJson());
        }
    }
    return array;
}

}  // namespace detail

}  // namespace qim::panel
