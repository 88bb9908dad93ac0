#pragma once

#include <string>

#include "api/device.pb.h"

namespace qim::panel::testing {

// A ChirpStack device queue item as the bridge programs enqueue it: port 5, two payload bytes.
inline api::DeviceQueueItem QueueItem(const std::string& devEui, const std::string& id, bool confirmed) {
    api::DeviceQueueItem item;
    item.set_id(id);
    item.set_dev_eui(devEui);
    item.set_confirmed(confirmed);
    item.set_f_port(5);
    item.set_data(std::string("\x10\x20", 2));
    return item;
}

}  // namespace qim::panel::testing
