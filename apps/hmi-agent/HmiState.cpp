/*
 * Turns the front-panel state and the phases of the reset button into text for the logs.
 */
#include "apps/hmi-agent/HmiState.h"

#include <sstream>

namespace qim::hmi {

std::string_view ResetBtnWindowState::Name(Enum state) {
    switch (state) {
        case IDLE:
            return "IDLE";
        case REBOOT_WINDOW:
            return "REBOOT_WINDOW";
        case REBOOT_WINDOW_FIRED:
            return "REBOOT_WINDOW_FIRED";
        case FACTORY_RESET_WINDOW:
            return "FACTORY_RESET_WINDOW";
        case FACTORY_RESET_WINDOW_FIRED:
            return "FACTORY_RESET_WINDOW_FIRED";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "UNKNOWN";
}

std::string HmiState::toString() const {
    std::ostringstream text;
    // The button is written as its number, so REBOOT_WINDOW_FIRED appears as 2.
    text << "HmiState { LORA: " << (lora ? 1 : 0) << ", COM: " << (com ? 1 : 0) << ", ETH: " << (eth ? 1 : 0)
         << ", button: " << static_cast<int>(button) << " }";
    return text.str();
}

}  // namespace qim::hmi
