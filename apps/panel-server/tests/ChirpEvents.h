#pragma once

#include <string>

#include "api/device.pb.h"
#include "integration/integration.pb.h"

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

// A sensor's uplink of port 10 as ChirpStack sends it: three payload bytes, their decoded temperature,
// one gateway's RSSI and SNR.
inline integration::UplinkEvent SensorUplink(const std::string& devEui, const std::string& id) {
    integration::UplinkEvent event;
    event.set_deduplication_id(id);
    event.mutable_time()->set_seconds(1765800000);
    event.mutable_device_info()->set_dev_eui(devEui);
    event.set_f_port(10);
    event.set_data(std::string("\x01\x02\xab", 3));
    (*event.mutable_object()->mutable_fields())["temperature"].set_number_value(21.5);
    auto* rx = event.add_rx_info();
    rx->set_rssi(-87);
    rx->set_snr(7.5f);
    return event;
}

}  // namespace qim::panel::testing
