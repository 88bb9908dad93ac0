#pragma once

#include <string>

namespace qim::panel {

// Whether the appliance must reboot for stored settings to take effect.
struct RebootStatus {
    enum Enum : int { NotNeeded = 0, Needed = 1, InProgress = 2 };

    // "notNeeded", "needed", "inProgress"; the empty text for any other value.
    static std::string ToString(int value);
};

}  // namespace qim::panel
