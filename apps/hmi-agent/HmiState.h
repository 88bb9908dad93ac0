#pragma once

#include <string>
#include <string_view>

namespace qim::hmi {

// The phase of a reset-button press; the names are also the text form in logs.
struct ResetBtnWindowState {
    enum Enum {
        IDLE = 0,
        REBOOT_WINDOW = 1,
        REBOOT_WINDOW_FIRED = 2,
        FACTORY_RESET_WINDOW = 3,
        FACTORY_RESET_WINDOW_FIRED = 4,
    };
    static std::string_view Name(Enum state);
    static bool IsFired(Enum state) {
        return state == REBOOT_WINDOW_FIRED || state == FACTORY_RESET_WINDOW_FIRED;
    }
};

// What the front panel shows: traffic seen since start, the Ethernet link and the reset-button phase.
struct HmiState {
    bool lora = false;
    bool com = false;
    bool eth = false;
    ResetBtnWindowState::Enum button = ResetBtnWindowState::IDLE;

    bool operator==(const HmiState&) const = default;
    // "HmiState { LORA: 0, COM: 0, ETH: 1, button: 0 }"
    std::string toString() const;
};

}  // namespace qim::hmi
