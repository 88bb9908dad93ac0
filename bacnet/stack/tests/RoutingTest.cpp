// The routed device table: selection, limits, the per-device and shared Device properties.

#include <gtest/gtest.h>

#include "bacnet/stack/tests/Facade.h"
#include "bacnet/stack/tests/StackHarness.h"

namespace bacnet {
namespace {

using testing::charString;
using testing::Err;
using testing::Ok;
using testing::readProperty;
using testing::toHex;
using testing::writeProperty;

// Checks the table of routed devices, through which one node stands for several BACnet devices,
// both by calling its functions directly and by reading and writing Device properties. The table
// keeps one selected record, and property access, the setters and the service check work on
// whichever record is selected, so a test selects first and then acts. Some calls move the
// selection as a side effect, which is why several tests look at the index again afterwards. Each
// test starts with the gateway 10000 selected at index 0 and four virtual devices behind it.
class RoutingTest : public testing::StackHarness {
protected:
    void SetUp() override {
        // The base set-up resets the whole stack and configures the plain Device, so the routed
        // table can only be filled after it.
        StackHarness::SetUp();
        Routing_Device_Init(10000);
        // Virtual devices 10001..10004 at indexes 1..4.
        for (uint32_t i = 1; i <= 4; ++i) {
            ASSERT_EQ(Add_Routed_Device(10000 + i, nullptr, nullptr), i);
        }
        // Tests count on starting at the gateway, whichever record the additions left selected.
        Set_Routed_Device_Object_Index(0);
    }
};

// Selection is bounded by the table size, not by the records in use: index 500 is accepted
// although only 0 to 4 are filled. A refused index leaves the earlier selection in place.
TEST_F(RoutingTest, SelectionStopsAtTheTableSize) {
    EXPECT_TRUE(Set_Routed_Device_Object_Index(500));
    EXPECT_EQ(Get_Routed_Device_Object_Index(), 500);
    // Drops what set-up may have printed, so that the exact comparison below sees the refused call
    // alone.
    debugOutput_.clear();
    debug_level_set(0);  // printed whatever the level
    EXPECT_FALSE(Set_Routed_Device_Object_Index(501));
    EXPECT_EQ(debugOutput_, "Set_Routed_Device_Object_Index: idx(501) >= MAX_NUM_DEVICES(501)\n");
    EXPECT_EQ(Get_Routed_Device_Object_Index(), 500);
}

// Unlike plain selection, a look-up fails for an unused record and then keeps the current
// selection. A successful look-up also selects the record it returns.
TEST_F(RoutingTest, LookUpSelectsOnlyUsedRecords) {
    Set_Routed_Device_Object_Index(1);
    EXPECT_EQ(Get_Routed_Device_Object(5), nullptr);  // five records in use: 0..4
    EXPECT_EQ(Get_Routed_Device_Object_Index(), 1);
    ASSERT_NE(Get_Routed_Device_Object(4), nullptr);
    EXPECT_EQ(Get_Routed_Device_Object_Index(), 4);
    // Index -1 stands for the selected record, here index 4 and so instance 10004.
    EXPECT_EQ(Get_Routed_Device_Object(-1)->object_instance, 10004u);
}

// Set-up filled indexes 0 to 4, so the loop adds 496 more, up to index 500. The next addition
// reports ROUTED_DEVICE_NONE and does not change the count.
TEST_F(RoutingTest, TableHoldsFiveHundredAndOneDevices) {
    for (uint16_t i = 5; i < MAX_NUM_DEVICES; ++i) {
        ASSERT_EQ(Add_Routed_Device(20000 + i, nullptr, nullptr), i);
    }
    EXPECT_EQ(Add_Routed_Device(30000, nullptr, nullptr), ROUTED_DEVICE_NONE);
    EXPECT_EQ(Routed_Device_Count(), MAX_NUM_DEVICES);
}

// A missing name or description gets a default text, while one that is too long is neither cut nor
// replaced by the default: the field stays empty and the device is still added.
TEST_F(RoutingTest, NewRecordsTakeTheirNamesOrTheDefaults) {
    const CharacterString tooLong{0, std::string(32, 'n')};
    const CharacterString fits{0, std::string(31, 'n')};
    const std::string longDescription(64, 'd');
    struct Case {
        const char* name;
        const CharacterString* objectName;
        const char* description;
        std::string wantName;
        std::string wantDescription;
    };
    const Case cases[] = {
        {"none given", nullptr, nullptr, "No Name", "No Descr"},
        {"31 characters", &fits, "d", fits.value, "d"},
        {"32 characters leave it empty", &tooLong, longDescription.c_str(), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The three cases share instance 40000, so the table has to accept an instance number it
        // already holds.
        const uint16_t i = Add_Routed_Device(40000, c.objectName, c.description);
        ASSERT_NE(i, ROUTED_DEVICE_NONE);
        const DEVICE_OBJECT_DATA* d = Get_Routed_Device_Object(i);
        EXPECT_EQ(std::string(d->object_name), c.wantName);
        EXPECT_EQ(std::string(d->description), c.wantDescription);
        // Names given while adding are the starting state, not a change, so the revision is still
        // 0.
        EXPECT_EQ(d->database_revision, 0u);
    }
}

// Record 0 is filled from the node's own Device object, hence its name. Location and vendor name
// start empty and the vendor identifier is 0: 2100 is an unsigned value of one byte, zero.
TEST_F(RoutingTest, GatewayRecordTakesTheDeviceNameAndDescription) {
    const DEVICE_OBJECT_DATA* d = Get_Routed_Device_Object(0);
    EXPECT_STREQ(d->object_name, "SimpleServer");
    EXPECT_EQ(readProperty(OBJECT_DEVICE, 10000, PROP_LOCATION), charString(""));
    EXPECT_EQ(readProperty(OBJECT_DEVICE, 10000, PROP_VENDOR_NAME), charString(""));
    EXPECT_EQ(readProperty(OBJECT_DEVICE, 10000, PROP_VENDOR_IDENTIFIER), "2100");
}

TEST_F(RoutingTest, SettersRefuseTextsThatDoNotFit) {
    Set_Routed_Device_Object_Index(2);
    struct Case {
        const char* name;
        bool (*set)(const char*, size_t);
        // The longest length accepted. One more, which makes 64, 32 or 16, must be refused.
        size_t fits;
    };
    const Case cases[] = {
        {"description", Routed_Device_Set_Description, 63},
        {"location", Routed_Device_Set_Location, 63},
        {"serial number", Routed_Device_Set_Serial_Number, 63},
        {"model name", Routed_Device_Set_Model_Name, 31},
        {"application software version", Routed_Device_Set_Application_Software_Version, 15}};
    // As long as the largest length tried, 63 + 1, so even the refused calls name a length that
    // lies inside the text.
    const std::string text(64, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.set(text.c_str(), c.fits));
        EXPECT_FALSE(c.set(text.c_str(), c.fits + 1));
    }
    // The first argument is the character set. Set 0 is taken up to 31 characters; set 4 is
    // refused even for 3 characters that would fit.
    EXPECT_TRUE(Routed_Device_Set_Object_Name(0, text.c_str(), 31));
    EXPECT_FALSE(Routed_Device_Set_Object_Name(0, text.c_str(), 32));
    EXPECT_FALSE(Routed_Device_Set_Object_Name(4, text.c_str(), 3));
    // 4194304 is 2 to the power 22, one more than the 22 bits of a BACnet instance number can
    // hold.
    EXPECT_FALSE(Routed_Device_Set_Object_Instance_Number(4194304));
    // The one accepted name counts as a revision. The accepted description, location and other
    // texts do not, nor do the refused calls.
    EXPECT_EQ(Get_Routed_Device_Object(-1)->database_revision, 1u);
}

// The cases run in order against the same record, so the reads at the end show the last accepted
// value of each property and prove that a refused write left it alone.
TEST_F(RoutingTest, WritesThroughAVirtualDevice) {
    Set_Routed_Device_Object_Index(3);
    // Must be the instance of the record selected above, as a Device answers only to its own
    // number.
    const uint32_t me = 10003;
    struct Case {
        const char* name;
        BACNET_PROPERTY_ID property;
        std::string value;
        testing::WriteResult want;
        // How far the write should raise database_revision. In this table just the accepted object
        // name does so.
        unsigned revisionStep;
    };
    // Values are application-tagged: 31c4 is a signed byte, -60, and 3205a1 is 1441, one minute
    // more than a day. 23010000 is 65536, one above the vendor identifier's limit. An identifier
    // of another object type is well formed, so it counts as out of range and not as a wrong data
    // type. A restart time needs the opening tag 2e, a date, a time and the closing tag 2f.
    const Case cases[] = {
        {"name of 31 characters", PROP_OBJECT_NAME, charString(std::string(31, 'a')), Ok(), 1},
        {"name of 32 characters", PROP_OBJECT_NAME, charString(std::string(32, 'b')),
         Err(ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY), 0},
        {"name of another type", PROP_OBJECT_NAME, "2105",
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE), 0},
        {"location of 63 characters", PROP_LOCATION, charString(std::string(63, 'l')), Ok(), 0},
        {"location of 64 characters", PROP_LOCATION, charString(std::string(64, 'l')),
         Err(ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY), 0},
        {"empty description", PROP_DESCRIPTION, charString(""), Ok(), 0},
        {"description in another character set", PROP_DESCRIPTION, "7501 04",
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_CHARACTER_SET_NOT_SUPPORTED), 0},
        {"vendor identifier", PROP_VENDOR_IDENTIFIER, "22ffff", Ok(), 0},
        {"vendor identifier above 65535", PROP_VENDOR_IDENTIFIER, "23010000",
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE), 0},
        {"identifier of another type", PROP_OBJECT_IDENTIFIER, "c400000005",
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE), 0},
        {"vendor name is read-only", PROP_VENDOR_NAME, charString("v"),
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED), 0},
        {"max master 128", PROP_MAX_MASTER, "2180", Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE),
         0},
        {"max info frames 0", PROP_MAX_INFO_FRAMES, "2100",
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE), 0},
        {"undecodable value", PROP_LOCATION, "75", Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE),
         0},
        {"UTC offset of -60 minutes", PROP_UTC_OFFSET, "31c4", Ok(), 0},
        {"UTC offset beyond a day", PROP_UTC_OFFSET, "3205a1",
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE), 0},
        {"UTC offset of another type", PROP_UTC_OFFSET, "2105",
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE), 0},
        {"restart time as date and time", PROP_TIME_OF_DEVICE_RESTART, "2ea47c051105b40c0000002f", Ok(), 0},
        {"restart time as a time of day", PROP_TIME_OF_DEVICE_RESTART, "0c0c000000",
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE), 0},
        {"restart time without its end", PROP_TIME_OF_DEVICE_RESTART, "2ea47c051105b40c000000",
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE), 0},
        {"restart reason coldstart", PROP_LAST_RESTART_REASON, "9101", Ok(), 0},
        {"reserved restart reason", PROP_LAST_RESTART_REASON, "9109",
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE), 0},
        {"vendor restart reason", PROP_LAST_RESTART_REASON, "9140", Ok(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, because the revision carries over from one write to the next.
        // Index -1 reads the record without moving the selection.
        const uint32_t before = Get_Routed_Device_Object(-1)->database_revision;
        EXPECT_EQ(writeProperty(OBJECT_DEVICE, me, c.property, c.value), c.want);
        EXPECT_EQ(Get_Routed_Device_Object(-1)->database_revision, before + c.revisionStep);
        EXPECT_EQ(Get_Routed_Device_Object_Index(), 3);
    }
    // The refused 64 characters did not replace the 63 written before them.
    EXPECT_EQ(readProperty(OBJECT_DEVICE, me, PROP_LOCATION), charString(std::string(63, 'l')));
    // 7f is 127, the largest value allowed; the refused 128 left it there.
    EXPECT_EQ(readProperty(OBJECT_DEVICE, me, PROP_MAX_MASTER), "217f");
    EXPECT_EQ(readProperty(OBJECT_DEVICE, me, PROP_UTC_OFFSET), "31c4");
    EXPECT_EQ(readProperty(OBJECT_DEVICE, me, PROP_TIME_OF_DEVICE_RESTART), "2ea47c051105b40c0000002f");
    EXPECT_EQ(readProperty(OBJECT_DEVICE, me, PROP_LAST_RESTART_REASON), "9140");
    // The gateway's location is still empty, so the writes went to record 3 alone.
    Set_Routed_Device_Object_Index(0);
    EXPECT_EQ(readProperty(OBJECT_DEVICE, 10000, PROP_LOCATION), charString(""));
}

// The record keeps its place in the table and takes a new instance: in c402004e27 the low 22 bits
// are 4e27, or 20007. From then on it is read under that number, and its revision has gone up by
// one.
TEST_F(RoutingTest, IdentifierWriteMovesTheDevice) {
    Set_Routed_Device_Object_Index(2);
    EXPECT_EQ(writeProperty(OBJECT_DEVICE, 10002, PROP_OBJECT_IDENTIFIER, "c402004e27"), Ok());
    EXPECT_EQ(Device_Object_Instance_Number(), 20007u);
    EXPECT_EQ(Get_Routed_Device_Object(-1)->database_revision, 1u);
    EXPECT_EQ(readProperty(OBJECT_DEVICE, 20007, PROP_OBJECT_IDENTIFIER), "c402004e27");
}

// A timeout of 6000 (1770 in hexadecimal) written through device 10004 is read back from the
// gateway and from device 10001 too, while each keeps its own identifier.
TEST_F(RoutingTest, SharedPropertiesAreTheSameOnEveryDevice) {
    Set_Routed_Device_Object_Index(4);
    EXPECT_EQ(writeProperty(OBJECT_DEVICE, 10004, PROP_APDU_TIMEOUT, "221770"), Ok());
    for (uint16_t i : {0, 1, 4}) {
        SCOPED_TRACE(i);
        // Selected before each read, since a device is known only under its own instance number.
        Set_Routed_Device_Object_Index(i);
        EXPECT_EQ(readProperty(OBJECT_DEVICE, 10000u + i, PROP_APDU_TIMEOUT), "221770");
        EXPECT_EQ(readProperty(OBJECT_DEVICE, 10000u + i, PROP_OBJECT_IDENTIFIER),
                  testing::toHex(testing::hex(i == 0   ? "c402002710"
                                              : i == 1 ? "c402002711"
                                                       : "c402002714")));
    }
}

TEST_F(RoutingTest, ARequestNeverSwitchesToAnotherDevice) {
    // The gateway is asked about a virtual device's Device object: unknown there, and still the gateway.
    EXPECT_EQ(readProperty(OBJECT_DEVICE, 10003, PROP_OBJECT_NAME), "error 1/31");
    EXPECT_EQ(Get_Routed_Device_Object_Index(), 0);
    // One request names 10003 (2713) and then 10000 (2710). The first gets error 1/31 in its place
    // in the reply and the second still gets its value, so a failed object neither ends the
    // request nor moves the selection.
    request("0104 0005400e 0c02002713 1e 094d 1f 0c02002710 1e 094b 1f");
    EXPECT_EQ(toHex(replyApdu()),
              toHex(testing::hex(
                  "30400e 0c02002713 1e 294d 5e 9101 911f 5f 1f 0c02002710 1e 294b 4e c402002710 4f 1f")));
    EXPECT_EQ(Get_Routed_Device_Object_Index(), 0);
}

// The check returns 0 when the service may go on. The gateway allows DeviceCommunicationControl; a
// virtual device refuses it but lets ReadProperty pass.
TEST_F(RoutingTest, VirtualDevicesRefuseCommunicationControl) {
    uint8_t apdu[8];
    EXPECT_EQ(Routed_Device_Service_Approval(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, 0, apdu, 9), 0);
    Set_Routed_Device_Object_Index(1);
    EXPECT_EQ(Routed_Device_Service_Approval(SERVICE_CONFIRMED_READ_PROPERTY, 0, apdu, 9), 0);
    // Without a buffer the refusal is still reported, by a result other than 0, but no reply is
    // written.
    EXPECT_EQ(Routed_Device_Service_Approval(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, 0, nullptr, 9),
              1);
    // The refusal is a Reject of three bytes: type 60, the invoke identifier 9 passed in, and
    // reason 9, unrecognized service. The length is asserted because the buffer holds nothing
    // defined unless it was written.
    ASSERT_EQ(Routed_Device_Service_Approval(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL, 0, apdu, 9), 3);
    EXPECT_EQ(toHex(std::span<const uint8_t>(apdu, 3)), "600909");
}

}  // namespace
}  // namespace bacnet
