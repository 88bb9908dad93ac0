// A BACnet/IP node on the library alone, for peers to talk to: the datalink comes from the environment
// (BACNET_IFACE, BACNET_IP_PORT), the Device instance from the first argument, and the number of
// extra Analog Inputs (for load runs) from the second. It holds one object of each value type, answers
// the services of the library, requires the DeviceCommunicationControl password "secret" and prints
// the time synchronisations it receives. It prints "PORT <n>" once it listens, and runs until its
// standard input closes or 120 s (a load run: 600 s) have passed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bacnet/stack/Stack.h"
#include "bacnet/stack/tests/peer/StdinLines.h"

using namespace bacnet;

namespace {

void printTimeSync(const BacnetDate* date, const BacnetTime* time, bool utc) {
    std::printf("TIMESYNC %04u-%02u-%02u %02u:%02u:%02u %s\n", date->year, date->month, date->day, time->hour,
                time->min, time->sec, utc ? "UTC" : "local");
    std::fflush(stdout);
}

void createObjects(unsigned extraAnalogInputs, std::vector<std::string>& names) {
    Analog_Input_Create(1);
    Analog_Input_Present_Value_Set(1, 20.5f);
    Analog_Output_Create(3);
    Analog_Output_Relinquish_Default_Set(3, 10.0f);
    Analog_Output_Max_Pres_Value_Set(3, 100.0f);
    Analog_Value_Create(1);
    Binary_Input_Create(1);
    Binary_Output_Create(1);
    Binary_Value_Create(1);
    Accumulator_Create(1);
    Accumulator_Present_Value_Set(1, 1234);
    // The default limit (the largest 64-bit number) takes 8 bytes, more than @bacnet-js/client decodes.
    Accumulator_Max_Pres_Value_Set(1, 1000000);
    CharacterString_Value_Create(1);
    const CharacterString text{0, "hello"};
    CharacterString_Value_Present_Value_Set(1, &text);
    names.reserve(extraAnalogInputs);
    for (unsigned i = 0; i < extraAnalogInputs; ++i) {
        const uint32_t instance = 1000 + i;
        Analog_Input_Create(instance);
        Analog_Input_Present_Value_Set(instance, static_cast<float>(i));
        names.push_back("load-" + std::to_string(instance));
        Analog_Input_Name_Set(instance, names.back().c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t instance = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10000;
    const unsigned extra = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
    Device_Init(nullptr);
    if (!dlenv_init()) {
        std::fprintf(stderr, "test server: no datalink\n");
        return 1;
    }
    Device_Set_Object_Instance_Number(instance);
    Device_Object_Name_ANSI_Init("Test Server");
    const char* model = "bacnet_test_server";
    Device_Set_Model_Name(model, std::char_traits<char>::length(model));
    std::vector<std::string> names;
    createObjects(extra, names);
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_WHO_IS, handler_who_is);
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_WHO_HAS, handler_who_has);
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_TIME_SYNCHRONIZATION, handler_timesync);
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_UTC_TIME_SYNCHRONIZATION, handler_timesync_utc);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROPERTY, handler_read_property);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, handler_read_property_multiple);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_WRITE_PROPERTY, handler_write_property);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_RANGE, handler_read_range);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL,
                               handler_device_communication_control);
    apdu_set_unrecognized_service_handler_handler(handler_unrecognized_service);
    handler_dcc_password_set("secret");
    handler_timesync_set_callback_set(printTimeSync);

    auto bip = std::dynamic_pointer_cast<BipDatalink>(datalink_get());
    std::printf("PORT %u\n", bip ? bip->port() : 0);
    std::fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(extra > 0 ? 600 : 120);
    uint8_t buffer[MAX_PDU];
    BacnetAddress src;
    std::string input;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!bacnet::testing::readStdinLines(input, nullptr)) {
            break;  // the test is over
        }
        const uint16_t n = datalink_receive(&src, buffer, sizeof buffer, 100);
        if (n > 0) {
            npdu_handler(&src, buffer, n);
        }
    }
    datalink_cleanup();
    return 0;
}
