#include "fuzz/common/BacnetFuzzNode.h"

#include <cstdlib>
#include <string>

#include "apps/bacnet-gate/BacnetObjectTable.h"
#include "apps/bacnet-gate/BacnetServiceHandlers.h"
#include "foundation/logger/LoggerHelper.h"

namespace qim::fuzz {

namespace {
constexpr std::uint32_t kObjectsPerType = 3;
constexpr std::uint32_t kVirtualDevices = 3;
}  // namespace

BacnetFuzzNode::BacnetFuzzNode(Mode mode) : mode_(mode) {
    using namespace bacnet;
    const logger::LoggerHelper quiet(nullptr, 0);
    auto table = qim::bacnetgate::buildBacnetObjectTable(quiet);
    if (!table) {
        std::abort();
    }
    table_ = std::move(*table);
    Device_Init(table_.data());
    Device_Set_Object_Instance_Number(kGatewayInstance);
    // The gate's handlers, with the library's SubscribeCOV as the program has it; ReinitializeDevice
    // reaches the program's manager, which a fuzz run has not.
    qim::bacnetgate::registerGatewayServiceHandlers(handler_cov_subscribe, nullptr);
    handler_dcc_password_set(nullptr);
    npdu_network_number_set(kGatewayNetwork);
    npdu_network_number_status_set(1);
    Network_Port_Network_Number_Set(1, kGatewayNetwork);
    createObjects();
}

void BacnetFuzzNode::createObjects() {
    using namespace bacnet;
    // The library keeps the names by reference, as the gate's objects keep theirs.
    auto text = [this](const std::string& name) { return texts_.emplace_back(name).c_str(); };
    auto values = [&text](std::uint32_t device) {
        for (std::uint32_t i = 0; i < kObjectsPerType; ++i) {
            const std::string name = std::to_string(device) + " #" + std::to_string(i);
            Analog_Input_Create(i);
            Analog_Input_Name_Set(i, text("Temperature " + name));
            Analog_Input_Units_Set(i, 62);
            Analog_Input_COV_Increment_Set(i, 0.1F);
            Analog_Output_Create(i);
            Analog_Output_Name_Set(i, text("Setpoint " + name));
            Analog_Value_Create(i);
            Analog_Value_Name_Set(i, text("Mode " + name));
            Analog_Value_Write_Enable(i);
            Binary_Input_Create(i);
            Binary_Input_Name_Set(i, text("Open " + name));
            Binary_Output_Create(i);
            Binary_Output_Name_Set(i, text("Relay " + name));
            Binary_Value_Create(i);
            Binary_Value_Name_Set(i, text("Enabled " + name));
            Binary_Value_Write_Enable(i);
            Accumulator_Create(i);
            Accumulator_Name_Set(i, text("Counter " + name));
            CharacterString_Value_Create(i);
            CharacterString_Value_Name_Set(i, text("Label " + name));
        }
    };
    if (mode_ == Mode::Object) {
        values(kGatewayInstance);
        return;
    }
    // Device mode: the gateway alone in its device, a virtual device per sensor on the virtual network.
    Routing_Device_Init(kGatewayInstance);
    for (std::uint32_t d = 1; d <= kVirtualDevices; ++d) {
        const std::uint32_t instance = kGatewayInstance + d;
        const std::uint16_t index = Add_Routed_Device(instance, nullptr, nullptr);
        if (index == ROUTED_DEVICE_NONE || !Set_Routed_Device_Object_Index(index)) {
            std::abort();
        }
        const std::string name = "Sensor " + std::to_string(d);
        Routed_Device_Set_Object_Name(CHARACTER_UTF8, name.c_str(), name.size());
        DEVICE_OBJECT_DATA* record = Get_Routed_Device_Object(index);
        record->address = BACNET_ADDRESS{};
        record->address.net = kVirtualNetwork;
        record->address.len = 4;
        for (int i = 0; i < 4; ++i) {
            record->address.adr[i] = static_cast<std::uint8_t>(instance >> (24 - 8 * i));
        }
        values(instance);
    }
    Set_Routed_Device_Object_Index(0);
}

void BacnetFuzzNode::handle(const bacnet::BACNET_ADDRESS& src, const std::vector<std::uint8_t>& npdu) {
    using namespace bacnet;
    // A copy of exactly the NPDU's size, so that a read past its end is seen.
    std::vector<std::uint8_t> pdu(npdu);
    BACNET_ADDRESS from = src;
    if (!pdu.empty()) {
        if (mode_ == Mode::Device) {
            static const int kNetworks[] = {kVirtualNetwork, -1};
            routing_npdu_handler(&from, kNetworks, pdu.data(), static_cast<std::uint16_t>(pdu.size()));
            Set_Routed_Device_Object_Index(0);
        } else {
            npdu_handler(&from, pdu.data(), static_cast<std::uint16_t>(pdu.size()));
        }
    }
    // What the loop runs after every frame, then the timers as a second has passed.
    handler_cov_rounds(false);
    handler_cov_task();
    datalink_maintenance_timer(1);
    dcc_timer_seconds(1);
    dlenv_maintenance_timer(1);
    handler_cov_timer_seconds(1);
    Device_Timer(1000);
    tsm_timer_milliseconds(1000);
    handler_cov_rounds(true);
}

}  // namespace qim::fuzz
