// A BACnet/IP node on the library alone, for peers to talk to: the datalink comes from the environment
// (BACNET_IFACE, BACNET_IP_PORT), the Device instance from the first argument. It prints
// "PORT <n>" once it listens, and runs until its standard input closes or 120 s have passed.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bacnet/stack/Stack.h"

using namespace bacnet;

int main(int argc, char** argv) {
    const uint32_t instance = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10000;
    Device_Init(nullptr);
    if (!dlenv_init()) {
        std::fprintf(stderr, "test server: no datalink\n");
        return 1;
    }
    Device_Set_Object_Instance_Number(instance);
    Device_Object_Name_ANSI_Init("Test Server");
    const char* model = "bacnet_test_server";
    Device_Set_Model_Name(model, std::char_traits<char>::length(model));
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_WHO_IS, handler_who_is);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROPERTY, handler_read_property);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, handler_read_property_multiple);
    apdu_set_unrecognized_service_handler_handler(handler_unrecognized_service);

    auto bip = std::dynamic_pointer_cast<BipDatalink>(datalink_get());
    std::printf("PORT %u\n", bip ? bip->port() : 0);
    std::fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    uint8_t buffer[MAX_PDU];
    BacnetAddress src;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 0) > 0) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0) {
                break;  // the test is over
            }
        }
        const uint16_t n = datalink_receive(&src, buffer, sizeof buffer, 100);
        if (n > 0) {
            npdu_handler(&src, buffer, n);
        }
    }
    datalink_cleanup();
    return 0;
}
