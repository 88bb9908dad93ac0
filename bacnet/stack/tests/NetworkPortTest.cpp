// The Network Port of each routed device: the virtual ports, and the MS/TP port's writes.

#include <gtest/gtest.h>

#include "bacnet/stack/tests/Facade.h"
#include "bacnet/stack/tests/StackHarness.h"

namespace bacnet {
namespace {

using testing::charString;
using testing::Err;
using testing::Ok;
using testing::readProperty;
using testing::writeProperty;
using testing::WriteResult;

// Gives each test a gateway at index 0 and two virtual devices at indexes 1 and 2, each with one
// port of instance 1. The gateway is configured last, so a test that selects no device acts on the
// MS/TP port.
class NetworkPortTest : public testing::StackHarness {
protected:
    void SetUp() override {
        StackHarness::SetUp();
        Routing_Device_Init(10000);
        for (uint32_t i = 1; i <= 2; ++i) Add_Routed_Device(10000 + i, nullptr, nullptr);
        // Virtual devices A (1) and B (2) on networks 7 and 8.
        for (uint16_t i = 1; i <= 2; ++i) {
            // The selected index decides which device's port the Network_Port calls and the
            // property reads act on, so it has to be set before them.
            Set_Routed_Device_Object_Index(i);
            // The first argument is the port's index within the device, the second its new
            // instance number. It goes first because the calls after it find the port by instance
            // 1.
            ASSERT_TRUE(Network_Port_Object_Instance_Number_Set(0, 1));
            ASSERT_TRUE(Network_Port_Type_Set(1, PORT_TYPE_VIRTUAL));
            // Device 1 gets 6 + 1 = 7 and device 2 gets 8; the property test reads the 7 back as
            // "2107".
            ASSERT_TRUE(Network_Port_Network_Number_Set(1, 6 + i));
            ASSERT_TRUE(Network_Port_Quality_Set(1, PORT_QUALITY_CONFIGURED));
        }
        // The gateway on MS/TP.
        Set_Routed_Device_Object_Index(0);
        Network_Port_Object_Instance_Number_Set(0, 1);
        Network_Port_Type_Set(1, PORT_TYPE_MSTP);
        Network_Port_MSTP_Max_Master_Set(1, 127);
        Network_Port_MSTP_Max_Info_Frames_Set(1, 1);
        // Cleared after the other setters, so that a pending change seen later comes from the
        // test's own writes.
        Network_Port_Changes_Pending_Set(1, false);
    }
};

// Index 300 is beyond the two devices added, yet it has a port, still numbered 0. Asking for the
// type of instance 1 there finds no such port and gives the non-BACnet type. A second port index
// is refused, and so is instance 4194304, because BACnet instance numbers have 22 bits and end at
// 4194303.
TEST_F(NetworkPortTest, EveryIndexStartsWithAZeroPort) {
    Set_Routed_Device_Object_Index(300);
    EXPECT_EQ(readProperty(OBJECT_NETWORK_PORT, 0, PROP_NETWORK_TYPE), "9100");
    EXPECT_EQ(readProperty(OBJECT_NETWORK_PORT, 0, PROP_NETWORK_NUMBER_QUALITY), "9100");
    EXPECT_EQ(Network_Port_Type(1), PORT_TYPE_NON_BACNET);
    EXPECT_FALSE(Network_Port_Object_Instance_Number_Set(1, 5));
    EXPECT_FALSE(Network_Port_Object_Instance_Number_Set(0, 4194304));
}

// Values are compared in their encoded form: "2107" is an unsigned integer of one octet holding 7.
// Properties that belong to other port types must answer with an error, not with a default value.
TEST_F(NetworkPortTest, VirtualPortProperties) {
    Set_Routed_Device_Object_Index(1);
    struct Case {
        BACNET_PROPERTY_ID property;
        std::string want;
    };
    const Case cases[] = {
        {PROP_NETWORK_TYPE, "9107"},
        {PROP_NETWORK_NUMBER, "2107"},
        {PROP_NETWORK_NUMBER_QUALITY, "9103"},
        {PROP_APDU_LENGTH, "2100"},
        {PROP_MAC_ADDRESS, "60"},
        {PROP_LINK_SPEED, "4400000000"},
        {PROP_OBJECT_NAME, charString("NETWORK-PORT-1")},
        {PROP_PROTOCOL_LEVEL, "9102"},
        {PROP_IP_ADDRESS, "error 2/32"},
        {PROP_MAX_MASTER, "error 2/32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(bactext_property_name(c.property));
        EXPECT_EQ(readProperty(OBJECT_NETWORK_PORT, 1, c.property), c.want);
    }
    // A missing instance fails as an unknown object, which differs from the unknown-property
    // errors in the table.
    EXPECT_EQ(readProperty(OBJECT_NETWORK_PORT, 2, PROP_NETWORK_TYPE), "error 1/31");
    // Device B was configured after A, and A keeps its own number.
    EXPECT_EQ(readProperty(OBJECT_NETWORK_PORT, 1, PROP_NETWORK_NUMBER), "2107");
}

// The rows run in order against the same ports, so an accepted value stays in place for the rows
// after it. In the 300 case, "22012c" is an unsigned integer of two octets, 0x012c.
TEST_F(NetworkPortTest, WritesOfVirtualAndMstpPorts) {
    struct Case {
        const char* name;
        uint16_t device;
        BACNET_PROPERTY_ID property;
        std::string value;
        WriteResult want;
    };
    const auto denied = Err(ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    const auto range = Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    const Case cases[] = {
        {"virtual link speed", 1, PROP_LINK_SPEED, "44 4696 0000", denied},
        {"virtual network number", 1, PROP_NETWORK_NUMBER, "2105", denied},
        {"virtual name", 1, PROP_OBJECT_NAME, charString("Port A"), Ok()},
        {"virtual description", 1, PROP_DESCRIPTION, charString("d"), Ok()},
        {"MS/TP link speed 19200", 0, PROP_LINK_SPEED, "44 4696 0000", Ok()},
        {"MS/TP link speed 20000", 0, PROP_LINK_SPEED, "44 469c 4000", range},
        {"MS/TP max master 300", 0, PROP_MAX_MASTER, "22012c", range},
        {"MS/TP max master 128", 0, PROP_MAX_MASTER, "2180", range},
        {"MS/TP max master 0", 0, PROP_MAX_MASTER, "2100", Ok()},
        {"MS/TP max info frames 128", 0, PROP_MAX_INFO_FRAMES, "2180", range},
        {"MS/TP max info frames 0", 0, PROP_MAX_INFO_FRAMES, "2100", range},
        {"MS/TP max info frames 127", 0, PROP_MAX_INFO_FRAMES, "217f", Ok()},
        {"MS/TP MAC of two bytes", 0, PROP_MAC_ADDRESS, "62 0102", range},
        {"MS/TP MAC", 0, PROP_MAC_ADDRESS, "61 05", Ok()},
        {"MS/TP IP address is not listed", 0, PROP_IP_ADDRESS, "64 7f000001",
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Set_Routed_Device_Object_Index(c.device);
        EXPECT_EQ(writeProperty(OBJECT_NETWORK_PORT, 1, c.property, c.value), c.want);
    }
    // These reads show that refused writes left nothing behind: the link speed is still 19200
    // after 20000 was refused, and the other two hold the one value each that was accepted.
    Set_Routed_Device_Object_Index(0);
    EXPECT_EQ(readProperty(OBJECT_NETWORK_PORT, 1, PROP_MAX_MASTER), "2100");
    EXPECT_EQ(readProperty(OBJECT_NETWORK_PORT, 1, PROP_MAX_INFO_FRAMES), "217f");
    EXPECT_EQ(readProperty(OBJECT_NETWORK_PORT, 1, PROP_LINK_SPEED), "4446960000");
    EXPECT_EQ(readProperty(OBJECT_NETWORK_PORT, 1, PROP_CHANGES_PENDING), "11");
    // The direct setters keep the same bounds as the property writes: Max_Master ends at 127, and
    // Max_Info_Frames starts at 1.
    EXPECT_FALSE(Network_Port_MSTP_Max_Master_Set(1, 128));
    EXPECT_FALSE(Network_Port_MSTP_Max_Info_Frames_Set(1, 0));
    Set_Routed_Device_Object_Index(1);
    EXPECT_EQ(readProperty(OBJECT_NETWORK_PORT, 1, PROP_OBJECT_NAME), charString("Port A"));
}

// Index 0 is still selected from the setup, so this turns the gateway's MS/TP port into a
// BACnet/IP one before its properties are written.
TEST_F(NetworkPortTest, BbmdPropertiesAreOnlyStored) {
    Network_Port_Type_Set(1, PORT_TYPE_BIP);
    EXPECT_EQ(writeProperty(OBJECT_NETWORK_PORT, 1, PROP_BBMD_ACCEPT_FD_REGISTRATIONS, "11"), Ok());
    EXPECT_TRUE(Network_Port_BBMD_Accept_FD_Registrations(1));
    // The three octets 01 00 00 make 65536, one more than 16 bits can hold.
    EXPECT_EQ(writeProperty(OBJECT_NETWORK_PORT, 1, PROP_FD_SUBSCRIPTION_LIFETIME, "23010000"),
              Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE));
    EXPECT_EQ(writeProperty(OBJECT_NETWORK_PORT, 1, PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE, "0e"),
              Err(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE));
    EXPECT_EQ(readProperty(OBJECT_NETWORK_PORT, 1, PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE), "");
}

// A token-passing link of MAC 5 that takes the limits asked (at once, as at its next token).
class TokenLine final : public IDatalink {
public:
    // Reports the whole PDU as sent without keeping it; these tests look only at the limits.
    int sendPdu(const BacnetAddress&, std::span<const uint8_t> npdu) override {
        return static_cast<int>(npdu.size());
    }
    // Returns at once with nothing received, whatever the timeout.
    int receive(BacnetAddress&, std::span<uint8_t>, std::chrono::milliseconds) override { return 0; }
    BacnetAddress myAddress() const override {
        BacnetAddress a;
        a.mac_len = 1;
        // This address is the lower bound that the Max_Master cases probe, with 4 refused and 5
        // accepted.
        a.mac[0] = 5;
        return a;
    }
    BacnetAddress broadcastAddress() const override { return BacnetAddress{}; }
    std::optional<MasterLimits> masterLimits() const override { return limits; }
    bool requestMasterLimits(std::optional<uint8_t> maxMaster,
                             std::optional<uint8_t> maxInfoFrames) override {
        ++requests;
        // A limit that is not given keeps its value: a request for Max_Master 5 alone turns 127
        // and 1 into 5 and 1.
        limits.maxMaster = maxMaster.value_or(limits.maxMaster);
        limits.maxInfoFrames = maxInfoFrames.value_or(limits.maxInfoFrames);
        return true;
    }
    MasterLimits limits{127, 1};
    int requests = 0;
};

// Max_Master below the station's own address (5) is refused by the Device and by the gateway's MS/TP
// port alike; the others are kept by the store, taken by the line and shown by both, the port with no
// change pending. A store that fails refuses the write and changes nothing.
TEST_F(NetworkPortTest, MaxMasterWritesOfTheDeviceAndThePortAreAppliedAlike) {
    // The test keeps its own pointer so that it can count the requests after handing the link
    // over.
    auto line = std::make_shared<TokenLine>();
    datalink_set(line);
    std::vector<std::pair<std::optional<uint8_t>, std::optional<uint8_t>>> stored;
    bool storeWorks = true;
    // Records each call before returning its result, so a failing store would be counted too.
    Device_MSTP_Limits_Store_Set([&](std::optional<uint8_t> maxMaster, std::optional<uint8_t> maxInfoFrames) {
        stored.emplace_back(maxMaster, maxInfoFrames);
        return storeWorks;
    });
    const auto range = Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    struct Case {
        BACNET_OBJECT_TYPE type;
        uint32_t instance;
        const char* value;
        WriteResult want;
        const char* shown;  // Max_Master read back from both
    };
    // Each refused row shows the value left by the row before it, or the link's initial 127 for
    // the first. The device rows end at 127 again, so the port rows start from the same state.
    const Case cases[] = {
        {OBJECT_DEVICE, 10000, "2104", range, "217f"},  {OBJECT_DEVICE, 10000, "2105", Ok(), "2105"},
        {OBJECT_DEVICE, 10000, "217f", Ok(), "217f"},   {OBJECT_NETWORK_PORT, 1, "2104", range, "217f"},
        {OBJECT_NETWORK_PORT, 1, "2105", Ok(), "2105"}, {OBJECT_NETWORK_PORT, 1, "217f", Ok(), "217f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << bactext_object_type_name(c.type) << " " << c.value);
        const size_t storedBefore = stored.size();
        EXPECT_EQ(writeProperty(c.type, c.instance, PROP_MAX_MASTER, c.value), c.want);
        // A value out of range is refused before the store is called, so only accepted writes add
        // an entry.
        EXPECT_EQ(stored.size(), storedBefore + (c.want.ok ? 1 : 0));
        EXPECT_EQ(readProperty(OBJECT_DEVICE, 10000, PROP_MAX_MASTER), c.shown);
        EXPECT_EQ(readProperty(OBJECT_NETWORK_PORT, 1, PROP_MAX_MASTER), c.shown);
        EXPECT_EQ(readProperty(OBJECT_NETWORK_PORT, 1, PROP_CHANGES_PENDING), "10");
    }
    // The limit that was not written reaches the store as empty, not as its current value.
    EXPECT_EQ(stored.back(), (std::pair<std::optional<uint8_t>, std::optional<uint8_t>>{127, std::nullopt}));
    // Four of the six rows are accepted, and each asks the link once.
    EXPECT_EQ(line->requests, 4);
    storeWorks = false;
    EXPECT_EQ(writeProperty(OBJECT_NETWORK_PORT, 1, PROP_MAX_INFO_FRAMES, "2103"),
              Err(ERROR_CLASS_DEVICE, ERROR_CODE_OPERATIONAL_PROBLEM));
    // The count has not moved, so the store is asked first and its failure keeps the request from
    // the link.
    EXPECT_EQ(line->requests, 4);
    // Still the link's initial 1, not the 3 that was written.
    EXPECT_EQ(readProperty(OBJECT_NETWORK_PORT, 1, PROP_MAX_INFO_FRAMES), "2101");
}

}  // namespace
}  // namespace bacnet
