// Writes one ChirpStack-shaped protobuf payload to standard output, for mosquitto_pub -f in hand runs
// of panel-server's live log:
//   chirp_event_payload up <devEui> <deduplicationId> [rssi] [spreadingFactor]
//   chirp_event_payload ack <queueItemId> <true|false>
//   chirp_event_payload txack <queueItemId> [spreadingFactor]
//   chirp_event_payload queued <devEui> <queueItemId> <true|false>    (for "bridge/downlink/queued")
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>

#include "api/device.pb.h"
#include "integration/integration.pb.h"

namespace {

// Exit status 2 marks a command line that could not be used, which a calling script can tell from
// the 1 that Write returns when the output fails.
int Usage() {
    std::cerr << "usage: chirp_event_payload up DEVEUI ID [RSSI] [SF] | ack ID BOOL | txack ID [SF] | "
                 "queued DEVEUI ID BOOL\n";
    return 2;
}

// The output is the bare serialised message, with no length prefix and no newline after it, so it
// can be published as it stands.
int Write(const google::protobuf::Message& message) { return message.SerializeToOstream(&std::cout) ? 0 : 1; }

}  // namespace

int main(int argc, char** argv) {
    // From here on argv[1] and argv[2] exist; the txack branch relies on this and makes no count
    // check of its own.
    if (argc < 3) {
        return Usage();
    }
    const std::string kind = argv[1];
    // Optional trailing arguments go through here: with argc 4, arg(4, "-80") gives "-80" instead
    // of reading past the list.
    const auto arg = [&](int i, const char* fallback) { return i < argc ? std::string(argv[i]) : fallback; };
    const std::int64_t now = std::time(nullptr);
    // An "up" with too few arguments fails this test, matches none of the later kinds and ends in
    // the usage text.
    if (kind == "up" && argc >= 4) {
        integration::UplinkEvent event;
        event.set_deduplication_id(argv[3]);
        event.mutable_time()->set_seconds(now);
        event.mutable_device_info()->set_dev_eui(argv[2]);
        event.set_f_port(1);
        event.set_data(std::string("\x01\x02", 2));
        // atoi turns text that is no number into 0; the fallback applies only when the argument is
        // absent.
        event.add_rx_info()->set_rssi(std::atoi(arg(4, "-80").c_str()));
        event.mutable_tx_info()->mutable_modulation()->mutable_lora()->set_spreading_factor(
            static_cast<std::uint32_t>(std::atoi(arg(5, "7").c_str())));
        return Write(event);
    }
    if (kind == "ack" && argc >= 4) {
        integration::AckEvent event;
        event.set_queue_item_id(argv[2]);
        event.mutable_time()->set_seconds(now);
        // Only the exact word "true" counts; "TRUE" or "1" gives false.
        event.set_acknowledged(std::string(argv[3]) == "true");
        return Write(event);
    }
    if (kind == "txack") {
        integration::TxAckEvent event;
        event.set_queue_item_id(argv[2]);
        event.mutable_time()->set_seconds(now);
        event.mutable_tx_info()->mutable_modulation()->mutable_lora()->set_spreading_factor(
            static_cast<std::uint32_t>(std::atoi(arg(3, "7").c_str())));
        return Write(event);
    }
    // This kind carries a queue item of the device API instead of an integration event, and no
    // time is set in it.
    if (kind == "queued" && argc >= 5) {
        api::DeviceQueueItem item;
        item.set_dev_eui(argv[2]);
        item.set_id(argv[3]);
        item.set_confirmed(std::string(argv[4]) == "true");
        item.set_f_port(1);
        item.set_data(std::string("\x01", 1));
        return Write(item);
    }
    return Usage();
}
