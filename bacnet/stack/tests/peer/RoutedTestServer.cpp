// The gateway and three virtual devices on network 2 in one BACnet/IP node on the library, for peers
// to talk to through the routed network layer. The datalink comes from the environment (BACNET_IFACE,
// BACNET_IP_PORT); the gateway is device 10000 on configured network 1, the virtual devices 10001..10003
// each hold Analog Input 3 and Analog Value 1. The loop runs as bacnet-gate's does: receive for at most
// the given milliseconds (first argument, default 100), then the COV task and, once a second, the timers.
// Commands on standard input, one a line: "free <index>" frees a virtual device's slot as the program
// does, "plain" and "routed" choose the network-layer handler, "tsm" prints "TSM IDLE <n>". It prints
// "PORT <n>" once it listens, and runs until its standard input closes or 120 s have passed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bacnet/stack/Stack.h"
#include "bacnet/stack/tests/peer/StdinLines.h"

using namespace bacnet;

namespace {

constexpr uint16_t kVirtualNetwork = 2;
const int kNetworks[] = {kVirtualNetwork, -1};

void addVirtualDevice(uint32_t instance) {
    const CharacterString name{0, "Virtual " + std::to_string(instance)};
    const uint16_t index = Add_Routed_Device(instance, &name, "A routed device");
    DEVICE_OBJECT_DATA* d = Get_Routed_Device_Object(index);
    d->address.net = kVirtualNetwork;
    d->address.len = 4;
    for (int i = 0; i < 4; ++i) d->address.adr[i] = static_cast<uint8_t>(instance >> (24 - 8 * i));
    Analog_Input_Create(3);
    Analog_Input_Present_Value_Set(3, 20.0f);
    Analog_Value_Create(1);
    Analog_Value_Present_Value_Set(1, 20.0f, 0);
}

// A freed slot as the program leaves it: no instance, no routed address, no subscriptions.
void freeSlot(uint16_t index) {
    if (index == 0 || index >= Routed_Device_Count()) return;
    DEVICE_OBJECT_DATA* d = Get_Routed_Device_Object(index);
    d->object_instance = BACNET_MAX_INSTANCE;
    d->address = BacnetAddress{};
    handler_cov_routed_device_clear(index);
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned waitMs = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 100;
    Device_Init(nullptr);
    if (!dlenv_init()) {
        std::fprintf(stderr, "routed test server: no datalink\n");
        return 1;
    }
    Device_Set_Object_Instance_Number(10000);
    Device_Object_Name_ANSI_Init("Routed Test Gateway");
    Routing_Device_Init(10000);
    for (uint32_t i = 1; i <= 3; ++i) addVirtualDevice(10000 + i);
    Set_Routed_Device_Object_Index(0);
    npdu_network_number_set(1);
    npdu_network_number_status_set(1);
    address_init();
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_WHO_IS, handler_who_is);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROPERTY, handler_read_property);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, handler_read_property_multiple);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_WRITE_PROPERTY, handler_write_property);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_SUBSCRIBE_COV, handler_cov_subscribe);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL,
                               handler_device_communication_control);
    apdu_set_unrecognized_service_handler_handler(handler_unrecognized_service);

    auto bip = std::dynamic_pointer_cast<BipDatalink>(datalink_get());
    std::printf("PORT %u\n", bip ? bip->port() : 0);
    std::fflush(stdout);
    Send_I_Am_Router_To_Network(kNetworks);

    bool routing = true;
    std::string partial;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto lastTimers = std::chrono::steady_clock::now();
    uint8_t buffer[MAX_PDU];
    BacnetAddress src;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::string> commands;
        if (!bacnet::testing::readStdinLines(partial, &commands)) break;  // the test is over
        for (const std::string& command : commands) {
            if (command.rfind("free ", 0) == 0) {
                freeSlot(static_cast<uint16_t>(std::strtoul(command.c_str() + 5, nullptr, 10)));
            } else if (command == "plain" || command == "routed") {
                routing = command == "routed";
            } else if (command == "tsm") {
                std::printf("TSM IDLE %u\n", tsm_transaction_idle_count());
            }
            std::printf("DONE %s\n", command.c_str());
            std::fflush(stdout);
        }
        const uint16_t n = datalink_receive(&src, buffer, sizeof buffer, waitMs);
        Set_Routed_Device_Object_Index(0);
        if (n > 0) {
            if (routing) {
                routing_npdu_handler(&src, kNetworks, buffer, n);
            } else {
                npdu_handler(&src, buffer, n);
            }
            Set_Routed_Device_Object_Index(0);
        }
        handler_cov_task();
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTimers);
        if (elapsed >= std::chrono::seconds(1)) {
            lastTimers = now;
            const auto seconds = static_cast<uint16_t>(elapsed.count() / 1000);
            datalink_maintenance_timer(seconds);
            dcc_timer_seconds(seconds);
            dlenv_maintenance_timer(seconds);
            handler_cov_timer_seconds(seconds);
            Device_Timer(static_cast<uint16_t>(elapsed.count()));
            tsm_timer_milliseconds(static_cast<uint16_t>(elapsed.count()));
        }
    }
    datalink_cleanup();
    return 0;
}
