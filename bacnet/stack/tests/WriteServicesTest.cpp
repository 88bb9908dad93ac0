// WriteProperty, Who-Has, ReadRange, DeviceCommunicationControl and the time synchronisations
// through the in-memory datalink, with virtual devices selected as routing selects them.

#include <gtest/gtest.h>

#include "bacnet/stack/tests/StackHarness.h"

namespace bacnet {
namespace {

using testing::hex;
using testing::toHex;

// The last synchronisation received. The count tells a second call with equal data from no call at
// all.
struct Synced {
    BacnetDate date;
    BacnetTime time;
    bool utc = false;
    int calls = 0;
};
Synced synced;
// Both structures are copied, so the test can inspect them after the handler has returned.
void onTimeSync(const BacnetDate* date, const BacnetTime* time, bool utc) {
    synced.date = *date;
    synced.time = *time;
    synced.utc = utc;
    ++synced.calls;
}

// Device 10000 owns the two objects, and two virtual devices are added without any. Requests enter
// as hex text through the harness, and the registered handlers produce the replies the tests
// compare.
class WriteServicesTest : public testing::StackHarness {
protected:
    void SetUp() override {
        StackHarness::SetUp();
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_WRITE_PROPERTY, handler_write_property);
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_RANGE, handler_read_range);
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL,
                                   handler_device_communication_control);
        apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_WHO_HAS, handler_who_has);
        apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_TIME_SYNCHRONIZATION, handler_timesync);
        apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_UTC_TIME_SYNCHRONIZATION, handler_timesync_utc);
        handler_timesync_set_callback_set(onTimeSync);
        // File-scope state, reset so that the call count starts from zero in each test.
        synced = Synced{};
        Routing_Device_Init(10000);
        for (uint32_t i = 1; i <= 2; ++i) {
            Add_Routed_Device(10000 + i, nullptr, nullptr);
            const std::string location = "room " + std::to_string(i);
            // This applies to the device just added, so it must directly follow the addition. The
            // second device becomes "room 2", which a read below expects.
            Routed_Device_Set_Location(location.c_str(), location.size());
        }
        // Back to the first device before objects are created; otherwise they would belong to the
        // last one added.
        Set_Routed_Device_Object_Index(0);
        Analog_Output_Create(3);
        Analog_Input_Create(1);
        static const char* name = "Outdoor";
        Analog_Input_Name_Set(1, name);
    }
    // A request handled with a routed device selected, as the routing layer will do it.
    void requestFor(uint16_t device, const std::string& npdu) {
        // Selection is global state. It is set for the one request and returned to 0, so direct
        // calls after it address the first device.
        Set_Routed_Device_Object_Index(device);
        request(npdu);
        Set_Routed_Device_Object_Index(0);
    }
};

// The device is the routing index, not the instance number: index 2 is Device 10002. Spaces in the
// hex strings are only for reading.
struct Exchange {
    const char* name;
    uint16_t device;
    std::string request;
    std::optional<std::string> apdu;  // the reply's APDU; empty: none
};

TEST_F(WriteServicesTest, AnswersEachRequest) {
    // State 1 followed by the password field, whose seven octets are one for the character set and
    // six for the text.
    const std::string dccSecret = "1901 2d07 00736563726574";
    // Rows run in order on shared objects: the second relinquishes what the first wrote. A reply
    // opens with its kind, 20 for a simple acknowledgement, 30 for one with data, 50 for an error
    // and 60 for a reject, and then repeats the invoke ID. In 50020f 9102 9128 the class is 2,
    // property, and the code is 40, write access denied. Instance 3fffff is the wildcard and
    // stands for whichever device is selected.
    const Exchange cases[] = {
        {"WriteProperty AO 3 at priority 8", 0, "0104 0075000f 0c00400003 1955 3e 4441ac0000 3f 4908",
         "20000f"},
        {"WriteProperty NULL at priority 8", 0, "0104 0075010f 0c00400003 1955 3e 00 3f 4908", "20010f"},
        {"WriteProperty at priority 6", 0, "0104 0075020f 0c00400003 1955 3e 4441ac0000 3f 4906",
         "50020f 9102 9128"},
        {"WriteProperty of an unknown object", 0, "0104 0075030f 0c00400009 1955 3e 4441ac0000 3f",
         "50030f 9101 911f"},
        {"WriteProperty of a read-only property", 0, "0104 0075040f 0c02002710 1962 3e 2101 3f",
         "50040f 9102 9128"},
        {"WriteProperty without its value", 0, "0104 0075050f 0c00400003 1955", "600505"},
        {"WriteProperty of the wildcard Device", 1, "0104 0075060f 0c023fffff 193a 3e 7503 00 6869 3f",
         "20060f"},
        {"ReadProperty of a virtual device's identifier", 2, "0104 0005070c 0c023fffff 194b",
         "30070c 0c02002712 194b 3e c402002712 3f"},
        {"ReadProperty of a virtual device's location", 2, "0104 0005080c 0c02002712 193a",
         "30080c 0c02002712 193a 3e 750700726f6f6d2032 3f"},
        {"ReadProperty of the shared APDU_Timeout", 2, "0104 0005090c 0c02002712 190b",
         "30090c 0c02002712 190b 3e 220bb8 3f"},
        {"ReadRange of Device_Address_Binding", 0, "0104 00050a1a 0c02002710 191e",
         "300a1a 0c02002710 191e 3a0500 4900 5e 5f"},
        {"ReadRange of a property that is not a list", 0, "0104 00050b1a 0c02002710 194d",
         "500b1a 9105 9116"},
        {"ReadRange with an array index", 0, "0104 00050c1a 0c02002710 194d 2901", "500c1a 9102 9132"},
        {"ReadRange of an unknown object", 0, "0104 00050d1a 0c00000007 1955", "500d1a 9101 911f"},
        {"DeviceCommunicationControl to a virtual device", 1, "0104 00750e11 0905 1902", "600e09"},
        {"DeviceCommunicationControl, deprecated disable", 0, "0104 00750f11 0905" + dccSecret,
         "500f11 9105 911d"},
        {"DeviceCommunicationControl, unknown state", 0, "0104 00751011 0905 1903", "601008"},
        {"DeviceCommunicationControl, enable", 0, "0104 00751111 1900", "201111"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requestFor(c.device, c.request);
        if (!c.apdu) {
            EXPECT_FALSE(reply().has_value());
            continue;
        }
        // Both sides are brought to the same plain hex form, so spacing in the table cannot cause
        // a mismatch.
        EXPECT_EQ(toHex(replyApdu()), toHex(hex(*c.apdu)));
    }
    // The value at priority 8 was relinquished and the refused writes left nothing, so the default
    // applies.
    EXPECT_FLOAT_EQ(Analog_Output_Present_Value(3), 0.0f);
    Set_Routed_Device_Object_Index(1);
    // Index -1 means the selected device. Its location was changed by the write to the wildcard
    // Device.
    EXPECT_STREQ(Get_Routed_Device_Object(-1)->location, "hi");
}

TEST_F(WriteServicesTest, VirtualDevicesDoNotListCommunicationControl) {
    // Reads property 97, the supported services, with the instance split into three octets: 10000
    // becomes 00 27 10 behind the Device type octet 02.
    const auto servicesOf = [this](uint16_t device, uint32_t instance) {
        Set_Routed_Device_Object_Index(device);
        request(
            "0104 0005200c 0c02" +
            toHex(std::vector<uint8_t>{uint8_t(instance >> 16), uint8_t(instance >> 8), uint8_t(instance)}) +
            " 1961");
        Set_Routed_Device_Object_Index(0);
        const auto apdu = replyApdu();
        // ... 3e 85 08 <unused bits> <6 bytes> 3f: bit 17 is the second bit of the third byte.
        EXPECT_GE(apdu.size(), 10u);
        // The octet is found from the end, so the length of the header does not matter. A reply
        // that is too short gives false instead of an access out of bounds.
        return apdu.size() >= 10 ? (apdu[apdu.size() - 8 + 2] & 0x40) != 0 : false;
    };
    EXPECT_TRUE(servicesOf(0, 10000));
    EXPECT_FALSE(servicesOf(1, 10001));
}

TEST_F(WriteServicesTest, ObjectListOfAVirtualDevice) {
    Set_Routed_Device_Object_Index(2);
    Binary_Value_Create(4);
    Analog_Value_Create(8);
    // Proves that the request selects its own device rather than relying on the one left selected.
    Set_Routed_Device_Object_Index(0);
    requestFor(2, "0104 0005210c 0c02002712 194c");
    // Analog Value 8 comes before Binary Value 4, although it was created later: the order is by
    // type.
    EXPECT_EQ(toHex(replyApdu()),
              toHex(hex("30210c 0c02002712 194c 3e c402002712 c40e000000 c400800008 c401400004 3f")));
}

TEST_F(WriteServicesTest, WhoHasByNameAndByIdentifier) {
    // The range limits are inclusive: 10000 to 10000 still matches the device, while 10001 to
    // 10002 does not. Where nothing matches, the request is met with silence, not with an error.
    const Exchange cases[] = {
        {"by name", 0, "0100 1007 3d0800 4f7574646f6f72", "1001 c402002710 c400000001 750800 4f7574646f6f72"},
        {"by identifier", 0, "0100 1007 2c00000001", "1001 c402002710 c400000001 750800 4f7574646f6f72"},
        {"within the device range", 0, "0100 1007 0a2710 1a2710 2c00000001",
         "1001 c402002710 c400000001 750800 4f7574646f6f72"},
        {"outside the device range", 0, "0100 1007 0a2711 1a2712 2c00000001", std::nullopt},
        {"an object the device lacks", 0, "0100 1007 2c00000002", std::nullopt},
        {"an object of another device", 1, "0100 1007 2c00000001", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requestFor(c.device, c.request);
        if (!c.apdu) {
            EXPECT_FALSE(reply().has_value());
            continue;
        }
        auto f = reply();
        ASSERT_TRUE(f.has_value());
        EXPECT_TRUE(f->broadcast);
        // The six octets skipped are the network header of the broadcast: version, control, two
        // for the network, an address length of zero and the hop count.
        EXPECT_EQ(toHex(std::span(f->npdu).subspan(6)), toHex(hex(*c.apdu)));
    }
}

TEST_F(WriteServicesTest, DisableInitiationStillAnswersWhoIs) {
    handler_dcc_password_set("secret");
    // Asks for state 2, no initiation, for one minute.
    request("0104 00752211 0901 1902 2d0700736563726574");
    EXPECT_EQ(toHex(replyApdu()), "202211");
    EXPECT_EQ(dcc_enable_status(), COMMUNICATION_DISABLE_INITIATION);
    // An announcement the node starts itself is suppressed, but the answer to a Who-Is below still
    // goes out.
    Send_I_Am(nullptr);
    EXPECT_FALSE(reply().has_value());
    request("0100 1008");
    EXPECT_TRUE(reply().has_value());
    // A wrong password changes nothing.
    request("0104 00752311 1900 2d0700736563726575");
    EXPECT_EQ(toHex(replyApdu()), "5023119104911a");
    // One minute later the node initiates again.
    dcc_timer_seconds(59);
    EXPECT_EQ(dcc_enable_status(), COMMUNICATION_DISABLE_INITIATION);
    dcc_timer_seconds(1);
    EXPECT_EQ(dcc_enable_status(), COMMUNICATION_ENABLE);
}

TEST_F(WriteServicesTest, PasswordsAppearInNoDebugOutput) {
    debug_level_set(BACNET_DEBUG_DEBUG);
    handler_dcc_password_set("secret");
    // The requests take different paths: a deprecated state, an accepted one, an enable and
    // another service with its own password field.
    for (const char* dcc :
         {"0104 00752411 0905 1901 2d0700736563726574", "0104 00752511 0905 1902 2d0700736563726574",
          "0104 00752611 1900 2d0700736563726574", "0104 00752714 0901 1a0078"}) {
        request(dcc);
        replyApdu();
    }
    // Without any output the two searches below would pass without testing anything.
    EXPECT_FALSE(debugOutput_.empty());
    EXPECT_EQ(debugOutput_.find("secret"), std::string::npos) << debugOutput_;
    // A dump of the frame would show the password as hex digits, so that form is searched for too.
    EXPECT_EQ(debugOutput_.find("736563726574"), std::string::npos) << debugOutput_;
}

TEST_F(WriteServicesTest, TimeSynchronizationReachesTheCallback) {
    // Service 9 carries UTC and service 6 local time. The year is an offset from 1900, so 7c, 124,
    // is 2024; 11 is day 17, and the last 05 is Friday.
    request("0100 1009 a47c051105 b40c000000");
    ASSERT_EQ(synced.calls, 1);
    EXPECT_EQ(synced.date, (BacnetDate{2024, 5, 17, 5}));
    EXPECT_EQ(synced.time, (BacnetTime{12, 0, 0, 0}));
    EXPECT_TRUE(synced.utc);
    // The payload is the same, so only the service can account for the changed flag.
    request("0100 1006 a47c051105 b40c000000");
    EXPECT_EQ(synced.calls, 2);
    EXPECT_FALSE(synced.utc);
    request("0100 1006 a47c0511");  // no time: ignored
    EXPECT_EQ(synced.calls, 2);
}

// A program's own confirmed handler builds its reply from the library's parts.
void ownHandler(uint8_t* /*request*/, uint16_t /*len*/, BACNET_ADDRESS* src,
                BACNET_CONFIRMED_SERVICE_DATA* sd) {
    uint8_t pdu[MAX_PDU];
    BacnetAddress me;
    datalink_get_my_address(&me);
    BACNET_NPDU_DATA npdu;
    // The header data must be filled in before it is encoded; false means that no reply is
    // expected to this message.
    npdu_encode_npdu_data(&npdu, false, MESSAGE_PRIORITY_NORMAL);
    const int n = npdu_encode_pdu(pdu, src, &me, &npdu);
    // The error is written directly behind the n octets of the header, so the length sent is n +
    // m. The invoke ID comes from the request, which lets the client match the answer.
    const int m = bacerror_encode_apdu(pdu + n, sd->invoke_id, SERVICE_CONFIRMED_REINITIALIZE_DEVICE,
                                       ERROR_CLASS_SECURITY, ERROR_CODE_PASSWORD_FAILURE);
    datalink_send_pdu(src, &npdu, pdu, static_cast<unsigned>(n + m));
}

TEST_F(WriteServicesTest, ProgramsRegisterTheirOwnConfirmedHandler) {
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_REINITIALIZE_DEVICE, ownHandler);
    request("0104 00752814 0901 1a0078");
    // The 28 in the reply is the invoke ID of the request, and 14 is the service the program's
    // handler was registered for.
    EXPECT_EQ(toHex(replyApdu()), "5028149104911a");
}

}  // namespace
}  // namespace bacnet
