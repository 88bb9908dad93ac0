/*
 * Maps a reboot state to its text by array index, so kTexts must stay in the order of the enum
 * values 0 to 2.
 */
#include "apps/panel-server/models/RebootStatus.h"

#include <array>
#include <string_view>

namespace qim::panel {

std::string RebootStatus::ToString(int value) {
    static constexpr std::array<std::string_view, 3> kTexts = {"notNeeded", "needed", "inProgress"};
    if (value < 0 || static_cast<std::size_t>(value) >= kTexts.size()) {
        return {};
    }
    return std::string(kTexts[static_cast<std::size_t>(value)]);
}

}  // namespace qim::panel
