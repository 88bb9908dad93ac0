// The eight value-object types: per-device lists, creation, priority arrays, write and COV rules.

#include <gtest/gtest.h>

#include <cfloat>
#include <vector>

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
using testing::WriteResult;

// One callback invocation. Binary values are stored as floats so that one type serves both
// recorders, and the defaulted equality lets a test compare a whole sequence of calls at once.
struct Call {
    uint32_t instance;
    float before;
    float after;
    bool operator==(const Call&) const = default;
};
// The callbacks take no context argument, so what they record lives at file scope. Analog Output
// and Analog Value both append here, in call order.
std::vector<Call> analogCalls;
// What the callbacks answer: false stands for a value they do not keep, for the reason in refusal.
bool callbackKeeps = true;
WriteOutcome refusal = WriteOutcome::Failed;
// The call is recorded before the answer is chosen, so a refused write appears in the list as
// well.
WriteOutcome recordAnalog(uint32_t instance, float before, float after) {
    analogCalls.push_back({instance, before, after});
    return callbackKeeps ? WriteOutcome::Kept : refusal;
}
std::vector<Call> binaryCalls;
// Inactive is recorded as 0.0 and active as 1.0.
WriteOutcome recordBinary(uint32_t instance, BACNET_BINARY_PV before, BACNET_BINARY_PV after) {
    binaryCalls.push_back({instance, float(before), float(after)});
    return callbackKeeps ? WriteOutcome::Kept : refusal;
}

// Each test starts on device 0 with four routed devices beside it, empty call records and
// callbacks that keep every value. A test that needs a refusal flips the file-scope switches
// itself.
class ValueObjectTest : public testing::StackHarness {
protected:
    void SetUp() override {
        StackHarness::SetUp();
        Routing_Device_Init(10000);
        // The loop adds devices 10001 to 10004, which the tests then select by index 1 to 4. Index
        // 0 is selected afterwards so that objects a test creates without selecting a device
        // belong to the first one.
        for (uint32_t i = 1; i <= 4; ++i) Add_Routed_Device(10000 + i, nullptr, nullptr);
        Set_Routed_Device_Object_Index(0);
        analogCalls.clear();
        binaryCalls.clear();
        // These switches outlive a test, so a refusal left on by the previous one would otherwise
        // change the results of the next.
        callbackKeeps = true;
        refusal = WriteOutcome::Failed;
        Analog_Output_Write_Present_Value_Callback_Set(recordAnalog);
        Analog_Value_Write_Present_Value_Callback_Set(recordAnalog);
        Binary_Value_Write_Present_Value_Callback_Set(recordBinary);
        Binary_Output_Write_Present_Value_Callback_Set(recordBinary);
    }
};

// The same instance number is used on two devices with different values. Deleting it on device 3
// must leave the object on device 4 alone, which shows that the lists are separate.
TEST_F(ValueObjectTest, EachDeviceKeepsItsOwnObjects) {
    Set_Routed_Device_Object_Index(3);
    ASSERT_EQ(Analog_Output_Create(5), 5u);
    ASSERT_TRUE(Analog_Output_Present_Value_Set(5, 1.0f, 16));
    Set_Routed_Device_Object_Index(4);
    ASSERT_EQ(Analog_Output_Create(5), 5u);
    ASSERT_TRUE(Analog_Output_Present_Value_Set(5, 2.0f, 16));
    Set_Routed_Device_Object_Index(3);
    EXPECT_FLOAT_EQ(Analog_Output_Present_Value(5), 1.0f);
    EXPECT_TRUE(Analog_Output_Delete(5));
    EXPECT_FALSE(Analog_Output_Valid_Instance(5));
    Set_Routed_Device_Object_Index(4);
    EXPECT_FLOAT_EQ(Analog_Output_Present_Value(5), 2.0f);
    // Nothing was created on device 0, so objects of the other devices must not show in its count.
    Set_Routed_Device_Object_Index(0);
    EXPECT_EQ(Analog_Output_Count(), 0u);
}

TEST_F(ValueObjectTest, CreateFillsTheFirstGapAndKeepsExistingObjects) {
    // The order of creation is deliberately not ascending, and number 3 is left free.
    for (uint32_t i : {4u, 1u, 2u}) Binary_Value_Create(i);
    // BACNET_MAX_INSTANCE as the argument asks for a free number. With 1, 2 and 4 taken, the
    // lowest gap is 3, not 5.
    EXPECT_EQ(Binary_Value_Create(BACNET_MAX_INSTANCE), 3u);
    // A number above the maximum creates nothing, and the returned BACNET_MAX_INSTANCE tells the
    // caller so. The four entries checked next confirm it.
    EXPECT_EQ(Binary_Value_Create(BACNET_MAX_INSTANCE + 1), BACNET_MAX_INSTANCE);
    std::vector<uint32_t> order;
    for (unsigned i = 0; i < Binary_Value_Count(); ++i) order.push_back(Binary_Value_Index_To_Instance(i));
    // Index order follows the instance number, although the objects were created as 4, 1, 2, 3.
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4}));
    // Index 4 is one past the last of four objects and gives the largest 32-bit value instead of
    // an instance.
    EXPECT_EQ(Binary_Value_Index_To_Instance(4), 4294967295u);

    const char* name = "kept";
    Binary_Value_Name_Set(2, name);
    Binary_Value_Present_Value_Set(2, BINARY_ACTIVE, 16);
    // Creating an instance that exists succeeds and returns its number, but must not reset the
    // object. The name and the value set above would show a reset.
    EXPECT_EQ(Binary_Value_Create(2), 2u);
    EXPECT_EQ(Binary_Value_Present_Value(2), BINARY_ACTIVE);
    EXPECT_EQ(readProperty(OBJECT_BINARY_VALUE, 2, PROP_OBJECT_NAME), charString("kept"));
}

TEST_F(ValueObjectTest, DefaultNamesFollowTheTypeFormat) {
    struct Case {
        BACNET_OBJECT_TYPE type;
        uint32_t (*create)(uint32_t);
        const char* name;
    };
    const Case cases[] = {
        {OBJECT_ANALOG_INPUT, Analog_Input_Create, "ANALOG-INPUT-12"},
        {OBJECT_ANALOG_OUTPUT, Analog_Output_Create, "ANALOG-OUTPUT-12"},
        {OBJECT_ANALOG_VALUE, Analog_Value_Create, "ANALOG-VALUE-12"},
        {OBJECT_BINARY_INPUT, Binary_Input_Create, "BINARY-INPUT-12"},
        {OBJECT_BINARY_OUTPUT, Binary_Output_Create, "BINARY-OUTPUT-12"},
        {OBJECT_BINARY_VALUE, Binary_Value_Create, "BINARY-VALUE-12"},
        {OBJECT_ACCUMULATOR, Accumulator_Create, "ACCUMULATOR-12"},
        {OBJECT_CHARACTERSTRING_VALUE, CharacterString_Value_Create, "CHARACTER-STRING-VALUE-12"},
    };
    // The instance is the same in every row, so only the prefix varies. All eight objects can
    // coexist because instance numbers are separate for each type.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.create(12), 12u);
        EXPECT_EQ(readProperty(c.type, 12, PROP_OBJECT_NAME), charString(c.name));
    }
}

TEST_F(ValueObjectTest, AnalogOutputPriorityArray) {
    Analog_Output_Create(3);
    // Values are written as encoded octets: 44 is the tag of a four-octet Real, and 41f00000 is
    // 30.0 as a big-endian float. The last argument is the command priority.
    EXPECT_EQ(writeProperty(OBJECT_ANALOG_OUTPUT, 3, PROP_PRESENT_VALUE, "4441f00000", 8), Ok());   // 30.0
    EXPECT_EQ(writeProperty(OBJECT_ANALOG_OUTPUT, 3, PROP_PRESENT_VALUE, "4441ac0000", 16), Ok());  // 21.5
    // A lower number is a higher priority, so the 30.0 in slot 8 outranks the 21.5 in slot 16. The
    // later write is stored but does not take effect.
    EXPECT_FLOAT_EQ(Analog_Output_Present_Value(3), 30.0f);
    EXPECT_EQ(readProperty(OBJECT_ANALOG_OUTPUT, 3, PROP_CURRENT_COMMAND_PRIORITY), "2108");
    // A Null, encoded 00, relinquishes slot 8. The next occupied slot is 16, so 21.5 comes into
    // force and the current priority becomes 16, encoded 2110.
    EXPECT_EQ(writeProperty(OBJECT_ANALOG_OUTPUT, 3, PROP_PRESENT_VALUE, "00", 8), Ok());
    EXPECT_FLOAT_EQ(Analog_Output_Present_Value(3), 21.5f);
    EXPECT_EQ(readProperty(OBJECT_ANALOG_OUTPUT, 3, PROP_CURRENT_COMMAND_PRIORITY), "2110");
    EXPECT_EQ(readProperty(OBJECT_ANALOG_OUTPUT, 3, PROP_PRIORITY_ARRAY, 16), "4441ac0000");
    // Array index 0 asks for the number of slots. It is 16 as well, so this equals the reply for
    // the current priority above only by coincidence.
    EXPECT_EQ(readProperty(OBJECT_ANALOG_OUTPUT, 3, PROP_PRIORITY_ARRAY, 0), "2110");
    // With the last slot empty, the relinquish default of 0.0 applies, and the current priority
    // reads as Null because no slot is in command.
    EXPECT_EQ(writeProperty(OBJECT_ANALOG_OUTPUT, 3, PROP_PRESENT_VALUE, "00", 16), Ok());
    EXPECT_FLOAT_EQ(Analog_Output_Present_Value(3), 0.0f);
    EXPECT_EQ(readProperty(OBJECT_ANALOG_OUTPUT, 3, PROP_CURRENT_COMMAND_PRIORITY), "00");
    // The callback sees the value in force before and after each accepted write, not the value
    // written. The second entry is therefore 30.0 to 30.0: the write of 21.5 at priority 16 was
    // outranked, yet still reported.
    EXPECT_EQ(analogCalls,
              (std::vector<Call>{{3, 0.0f, 30.0f}, {3, 30.0f, 30.0f}, {3, 30.0f, 21.5f}, {3, 21.5f, 0.0f}}));
}

// A value the callback does not keep is withdrawn: the client's slot is empty again, a plain value is
// the one before, and the client hears why: a value that could not be kept, or a write the object does
// not take now.
TEST_F(ValueObjectTest, WriteThatTheCallbackRefusesLeavesNoTrace) {
    // Each outcome of the callback maps to its own error: Failed is reported as a problem of the
    // device, Denied as a property that may not be written.
    const std::pair<WriteOutcome, WriteResult> refusals[] = {
        {WriteOutcome::Failed, Err(ERROR_CLASS_DEVICE, ERROR_CODE_OPERATIONAL_PROBLEM)},
        {WriteOutcome::Denied, Err(ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED)},
    };
    for (const auto& [outcome, refused] : refusals) {
        SCOPED_TRACE(static_cast<int>(outcome));
        analogCalls.clear();
        binaryCalls.clear();
        Analog_Output_Create(3);
        Analog_Value_Create(3);
        Binary_Value_Create(3);
        // Values set through the program's own functions do not reach the callbacks. The exact
        // lists expected below rely on this, since they hold only the writes that came from a
        // client.
        ASSERT_TRUE(Analog_Output_Present_Value_Set(3, 21.5f, 16));
        ASSERT_TRUE(Binary_Value_Present_Value_Set(3, BINARY_INACTIVE, 16));
        Analog_Value_Present_Value_Set(3, 4.0f, 0);
        // The switch is flipped only after the starting values are in place.
        callbackKeeps = false;
        refusal = outcome;
        EXPECT_EQ(writeProperty(OBJECT_ANALOG_OUTPUT, 3, PROP_PRESENT_VALUE, "4441f00000", 8),
                  refused);  // 30.0
        EXPECT_EQ(writeProperty(OBJECT_BINARY_VALUE, 3, PROP_PRESENT_VALUE, "9101", 10), refused);
        EXPECT_EQ(writeProperty(OBJECT_ANALOG_VALUE, 3, PROP_PRESENT_VALUE, "4441f00000", 8), refused);
        // The callback was offered the proposed value, 30.0, with the value then in force before
        // it. One entry per write also shows that undoing a write does not call back again.
        EXPECT_EQ(analogCalls, (std::vector<Call>{{3, 21.5f, 30.0f}, {3, 4.0f, 30.0f}}));
        EXPECT_EQ(binaryCalls, (std::vector<Call>{{3, 0.0f, 1.0f}}));
        // Slot 8 was empty before the refused write, so it must be empty again, and slot 16 with
        // 21.5 is back in command.
        EXPECT_TRUE(Analog_Output_Priority_Array_Null(3, 8));
        EXPECT_FLOAT_EQ(Analog_Output_Present_Value(3), 21.5f);
        EXPECT_EQ(readProperty(OBJECT_ANALOG_OUTPUT, 3, PROP_CURRENT_COMMAND_PRIORITY), "2110");
        EXPECT_TRUE(Binary_Value_Priority_Array_Null(3, 10));
        EXPECT_EQ(Binary_Value_Present_Value(3), BINARY_INACTIVE);
        EXPECT_FLOAT_EQ(Analog_Value_Present_Value(3), 4.0f);
        // Kept again: the same writes hold.
        callbackKeeps = true;
        EXPECT_EQ(writeProperty(OBJECT_ANALOG_OUTPUT, 3, PROP_PRESENT_VALUE, "4441f00000", 8), Ok());
        EXPECT_FLOAT_EQ(Analog_Output_Present_Value(3), 30.0f);
        // Creating an existing object keeps its values, so without the deletions the second
        // outcome would start with 30.0 still held in slot 8.
        Analog_Output_Delete(3);
        Analog_Value_Delete(3);
        Binary_Value_Delete(3);
    }
}

// A refused write puts back what the client's slot held: the same client's earlier write stays in
// force instead of the relinquish default, and the write that never was reports no change of value.
TEST_F(ValueObjectTest, ARefusedWritePutsBackWhatItsSlotHeld) {
    Analog_Output_Create(3);
    Binary_Value_Create(3);
    Analog_Value_Create(3);
    // The defaults differ from the values kept later, 10.0 against 30.0 and inactive against
    // active. A slot that was emptied instead of restored would therefore show in the present
    // value.
    ASSERT_TRUE(Analog_Output_Relinquish_Default_Set(3, 10.0f));
    ASSERT_TRUE(Binary_Value_Relinquish_Default_Set(3, BINARY_INACTIVE));
    struct Case {
        const char* name;
        BACNET_OBJECT_TYPE type;
        const char* kept;
        const char* refused;
        bool (*changed)(uint32_t);
        void (*clear)(uint32_t);
    };
    // The analog rows keep 30.0 and have 25.0 refused; the binary row keeps active and has
    // inactive refused.
    const Case cases[] = {
        {"AO", OBJECT_ANALOG_OUTPUT, "4441f00000", "4441c80000", Analog_Output_Change_Of_Value,
         Analog_Output_Change_Of_Value_Clear},
        {"BV", OBJECT_BINARY_VALUE, "9101", "9100", Binary_Value_Change_Of_Value,
         Binary_Value_Change_Of_Value_Clear},
        {"AV", OBJECT_ANALOG_VALUE, "4441f00000", "4441c80000", Analog_Value_Change_Of_Value,
         Analog_Value_Change_Of_Value_Clear},
    };
    const auto refusedAnswer = Err(ERROR_CLASS_DEVICE, ERROR_CODE_OPERATIONAL_PROBLEM);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        callbackKeeps = true;
        ASSERT_EQ(writeProperty(c.type, 3, PROP_PRESENT_VALUE, c.kept, 8), Ok());
        // The kept write raises the change flag itself. Clearing it here makes the last check of
        // the loop speak for the refused write alone.
        c.clear(3);  // the kept value was notified
        callbackKeeps = false;
        // The priority is the same as for the kept write, so both compete for one slot and its
        // earlier content has to survive.
        EXPECT_EQ(writeProperty(c.type, 3, PROP_PRESENT_VALUE, c.refused, 8), refusedAnswer);
        EXPECT_EQ(readProperty(c.type, 3, PROP_PRESENT_VALUE), c.kept);
        // Analog Value is held here as a plain value, so it has no slot or current priority to
        // compare.
        if (c.type != OBJECT_ANALOG_VALUE) {
            EXPECT_EQ(readProperty(c.type, 3, PROP_PRIORITY_ARRAY, 8), c.kept);
            EXPECT_EQ(readProperty(c.type, 3, PROP_CURRENT_COMMAND_PRIORITY), "2108");
        }
        EXPECT_FALSE(c.changed(3)) << "a change of value for a write that never was";
    }
}

TEST_F(ValueObjectTest, AnalogOutputLimitsAndPrioritySix) {
    Analog_Output_Create(3);
    // Commands take priorities 1 to 16 except 6, which BACnet reserves for minimum on and off
    // times. The program's own calls are held to this too, for setting and for relinquishing.
    EXPECT_FALSE(Analog_Output_Present_Value_Set(3, 1.0f, 6));
    EXPECT_FALSE(Analog_Output_Present_Value_Set(3, 1.0f, 17));
    EXPECT_FALSE(Analog_Output_Present_Value_Set(3, 1.0f, 0));
    EXPECT_FALSE(Analog_Output_Present_Value_Relinquish(3, 6));
    // Instance 9 was not created.
    EXPECT_FALSE(Analog_Output_Present_Value_Set(9, 1.0f, 8));
    ASSERT_TRUE(Analog_Output_Max_Pres_Value_Set(3, 100.0f));
    struct Case {
        const char* name;
        std::string value;
        uint8_t priority;
        WriteResult want;
    };
    // Priority 6 exists but is not open to writers, so access is denied; 17 does not exist, so it
    // is out of range. The third value is about 1e38, far above the maximum of 100.0 set before.
    const Case cases[] = {
        {"priority 6", "4441f00000", 6, Err(ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED)},
        {"priority 17", "4441f00000", 17, Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE)},
        {"above the maximum", "447e967699", 8, Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE)},
        {"not a real", "2105", 8, Err(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE)},
        {"relinquish default is read-only", "4400000000", 8,
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's name selects the property, so renaming the last row without its leading word
        // would make it write the present value instead.
        const auto property =
            std::string(c.name).starts_with("relinquish") ? PROP_RELINQUISH_DEFAULT : PROP_PRESENT_VALUE;
        EXPECT_EQ(writeProperty(OBJECT_ANALOG_OUTPUT, 3, property, c.value, c.priority), c.want);
    }
    // The checks run ahead of the callback, and the refused writes at priority 8 leave that slot
    // empty.
    EXPECT_TRUE(analogCalls.empty());
    EXPECT_TRUE(Analog_Output_Priority_Array_Null(3, 8));
}

TEST_F(ValueObjectTest, WriteRulesOfEachMember) {
    Analog_Input_Create(1);
    Analog_Value_Create(1);
    Binary_Input_Create(1);
    Binary_Output_Create(1);
    Binary_Value_Create(1);
    Accumulator_Create(1);
    CharacterString_Value_Create(1);
    struct Case {
        const char* name;
        BACNET_OBJECT_TYPE type;
        BACNET_PROPERTY_ID property;
        std::string value;
        WriteResult want;
        // Runs just before the row's write. What it changes stays in place for the rows after it.
        void (*before)() = nullptr;
    };
    const auto denied = Err(ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    const auto range = Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    // The rows share their objects and run in order, so position matters. Analog Value is still
    // write-disabled when the next row puts it out of service, which shows that out of service
    // overrides the disable. The last row deletes that object and must stay behind the others that
    // use it. Two of the range cases by number: units 16777216 exceed 65535, and a count of 100
    // exceeds the maximum of 99.
    const Case cases[] = {
        {"AI present value in service", OBJECT_ANALOG_INPUT, PROP_PRESENT_VALUE, "4441a00000", denied},
        {"AI present value out of service", OBJECT_ANALOG_INPUT, PROP_PRESENT_VALUE, "4441a00000", Ok(),
         [] { Analog_Input_Out_Of_Service_Set(1, true); }},
        {"AI negative COV increment", OBJECT_ANALOG_INPUT, PROP_COV_INCREMENT, "44bf800000", range},
        {"AI units above 65535", OBJECT_ANALOG_INPUT, PROP_UNITS, "9301000000", range},
        {"AI unknown property", OBJECT_ANALOG_INPUT, PROP_PRIORITY_ARRAY, "00",
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY)},
        {"AV write disabled", OBJECT_ANALOG_VALUE, PROP_PRESENT_VALUE, "4441a00000", denied,
         [] { Analog_Value_Write_Disable(1); }},
        {"AV write disabled but out of service", OBJECT_ANALOG_VALUE, PROP_PRESENT_VALUE, "4441a00000", Ok(),
         [] { Analog_Value_Out_Of_Service_Set(1, true); }},
        {"BI in service, write disabled", OBJECT_BINARY_INPUT, PROP_PRESENT_VALUE, "9101", denied},
        {"BI write enabled", OBJECT_BINARY_INPUT, PROP_PRESENT_VALUE, "9101", Ok(),
         [] { Binary_Input_Write_Enable(1); }},
        {"BI value 2", OBJECT_BINARY_INPUT, PROP_PRESENT_VALUE, "9102", range},
        {"BO relinquish default", OBJECT_BINARY_OUTPUT, PROP_RELINQUISH_DEFAULT, "9101", Ok()},
        {"BO value 2", OBJECT_BINARY_OUTPUT, PROP_PRESENT_VALUE, "9102", range},
        {"BV relinquish default 2", OBJECT_BINARY_VALUE, PROP_RELINQUISH_DEFAULT, "9102", range},
        {"BV write disabled", OBJECT_BINARY_VALUE, PROP_PRESENT_VALUE, "9101", denied,
         [] { Binary_Value_Write_Disable(1); }},
        {"accumulator above its maximum", OBJECT_ACCUMULATOR, PROP_PRESENT_VALUE, "2164", range,
         [] { Accumulator_Max_Pres_Value_Set(1, 99); }},
        {"accumulator real scale", OBJECT_ACCUMULATOR, PROP_SCALE, "0c3f800000", range},
        {"accumulator integer scale", OBJECT_ACCUMULATOR, PROP_SCALE, "1902", Ok()},
        {"character string", OBJECT_CHARACTERSTRING_VALUE, PROP_PRESENT_VALUE, charString("hello"), Ok()},
        {"character string of another type", OBJECT_CHARACTERSTRING_VALUE, PROP_PRESENT_VALUE, "2101",
         Err(ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE)},
        {"an unknown object", OBJECT_ANALOG_VALUE, PROP_PRESENT_VALUE, "4441a00000",
         Err(ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT), [] { Analog_Value_Delete(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) c.before();
        EXPECT_EQ(writeProperty(c.type, 1, c.property, c.value, 8), c.want);
    }
    // 41a00000 is 20.0, stored by the row that wrote it out of service. The refused rows after it
    // left it alone.
    EXPECT_EQ(Analog_Input_Present_Value(1), 20.0f);
    // The accepted integer scale 2 is what remains; the real scale was refused before it.
    EXPECT_EQ(readProperty(OBJECT_ACCUMULATOR, 1, PROP_SCALE), "1902");
    EXPECT_EQ(readProperty(OBJECT_CHARACTERSTRING_VALUE, 1, PROP_PRESENT_VALUE), charString("hello"));
    EXPECT_TRUE(analogCalls.empty());  // the Analog Value was out of service
}

TEST_F(ValueObjectTest, ChangeOfValueRules) {
    Analog_Input_Create(1);
    Analog_Input_Present_Value_Set(1, 20.0f);
    Analog_Input_Change_Of_Value_Clear(1);
    // The change is measured from the value at the last clear, not from the previous value. From
    // 20.0, a step to 20.5 is too small for the increment, while 21.0 reaches it even though it is
    // only 0.5 above the value just set.
    Analog_Input_Present_Value_Set(1, 20.5f);
    EXPECT_FALSE(Analog_Input_Change_Of_Value(1));
    Analog_Input_Present_Value_Set(1, 21.0f);
    EXPECT_TRUE(Analog_Input_Change_Of_Value(1));
    Analog_Input_Change_Of_Value_Clear(1);
    // A reliability other than zero raises the fault flag, and a change of status flags counts as
    // a change even when the value stays at 21.0.
    Analog_Input_Reliability_Set(1, 7);
    EXPECT_TRUE(Analog_Input_Change_Of_Value(1));

    BACNET_PROPERTY_VALUE values[2];
    // The caller supplies the entries and links them; the encoder fills the present value into the
    // first and the status flags into the second.
    values[0].next = &values[1];
    ASSERT_TRUE(Analog_Input_Encode_Value_List(1, values));
    EXPECT_EQ(values[0].propertyIdentifier, PROP_PRESENT_VALUE);
    EXPECT_EQ(std::get<float>(values[0].value), 21.0f);
    EXPECT_EQ(values[1].propertyIdentifier, PROP_STATUS_FLAGS);
    // Set by the reliability of 7 given above.
    EXPECT_TRUE(std::get<BitString>(values[1].value).get(1));  // fault

    Binary_Output_Create(1);
    // Clearing after creation gives the binary checks a known start.
    Binary_Output_Change_Of_Value_Clear(1);
    // This fills slot 10 but leaves the present value inactive as before. Only a change of the
    // value in force counts, not a change in the priority array.
    Binary_Output_Present_Value_Set(1, BINARY_INACTIVE, 10);
    EXPECT_FALSE(Binary_Output_Change_Of_Value(1));
    Binary_Output_Present_Value_Set(1, BINARY_ACTIVE, 10);
    EXPECT_TRUE(Binary_Output_Change_Of_Value(1));

    CharacterString_Value_Create(1);
    const CharacterString text{0, "a"};
    CharacterString_Value_Present_Value_Set(1, &text);
    EXPECT_TRUE(CharacterString_Value_Change_Of_Value(1));
    CharacterString_Value_Change_Of_Value_Clear(1);
    // Setting equal text again is no change, so the flag stays clear.
    CharacterString_Value_Present_Value_Set(1, &text);
    EXPECT_FALSE(CharacterString_Value_Change_Of_Value(1));
}

TEST_F(ValueObjectTest, BinaryInputPolarityAndCharacterStringOutOfService) {
    Binary_Input_Create(1);
    Binary_Input_Polarity_Set(1, POLARITY_REVERSE);
    // Reverse polarity does not invert a value set through this function: active goes in and 9101,
    // active, is read back.
    EXPECT_TRUE(Binary_Input_Present_Value_Set(1, BINARY_ACTIVE));
    EXPECT_EQ(readProperty(OBJECT_BINARY_INPUT, 1, PROP_PRESENT_VALUE), "9101");
    // Only the two states are accepted, so a value cast from 2 is refused.
    EXPECT_FALSE(Binary_Input_Present_Value_Set(1, static_cast<BACNET_BINARY_PV>(2)));

    CharacterString_Value_Create(1);
    const CharacterString before{0, "before"};
    CharacterString_Value_Present_Value_Set(1, &before);
    // A Boolean carries its value in the tag itself: 11 is true and 10 is false.
    EXPECT_EQ(writeProperty(OBJECT_CHARACTERSTRING_VALUE, 1, PROP_OUT_OF_SERVICE, "11"), Ok());
    EXPECT_EQ(writeProperty(OBJECT_CHARACTERSTRING_VALUE, 1, PROP_PRESENT_VALUE, charString("during")), Ok());
    // Returning to service drops the text written meanwhile and brings back the one held before.
    EXPECT_EQ(writeProperty(OBJECT_CHARACTERSTRING_VALUE, 1, PROP_OUT_OF_SERVICE, "10"), Ok());
    EXPECT_EQ(readProperty(OBJECT_CHARACTERSTRING_VALUE, 1, PROP_PRESENT_VALUE), charString("before"));
}

TEST_F(ValueObjectTest, NamesAreUniquePerDevice) {
    Analog_Input_Create(1);
    Binary_Value_Create(1);
    const char* name = "Room";
    Analog_Input_Name_Set(1, name);
    // Uniqueness holds across object types: the name belongs to an Analog Input, and a Binary
    // Value may not take it.
    EXPECT_EQ(writeProperty(OBJECT_BINARY_VALUE, 1, PROP_OBJECT_NAME, charString("Room")),
              Err(ERROR_CLASS_PROPERTY, ERROR_CODE_DUPLICATE_NAME));
    // An object may be written its own name again, so the search for duplicates must leave out the
    // object being written.
    EXPECT_EQ(writeProperty(OBJECT_ANALOG_INPUT, 1, PROP_OBJECT_NAME, charString("Room")), Ok());
    EXPECT_EQ(writeProperty(OBJECT_BINARY_VALUE, 1, PROP_OBJECT_NAME, charString("")),
              Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE));
    // Control characters such as a tab are refused like an empty name.
    EXPECT_EQ(writeProperty(OBJECT_BINARY_VALUE, 1, PROP_OBJECT_NAME, charString("tab\there")),
              Err(ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE));
    // Another device has its own set of names, so the same one is free there.
    Set_Routed_Device_Object_Index(2);
    Binary_Value_Create(1);
    EXPECT_EQ(writeProperty(OBJECT_BINARY_VALUE, 1, PROP_OBJECT_NAME, charString("Room")), Ok());
    EXPECT_EQ(readProperty(OBJECT_BINARY_VALUE, 1, PROP_OBJECT_NAME), charString("Room"));
    EXPECT_FALSE(Binary_Value_Name_Set(1, std::string(1471, 'x').c_str()));
}

TEST_F(ValueObjectTest, WritablePropertyListFollowsTheWriteEnable) {
    Analog_Value_Create(1);
    const int* list = nullptr;
    Analog_Value_Writable_Property_List(1, &list);
    EXPECT_TRUE(property_list_member(list, PROP_PRESENT_VALUE));
    Analog_Value_Write_Disable(1);
    // The list has to be fetched again after the write enable changes, as the present value moves
    // out of it.
    Analog_Value_Writable_Property_List(1, &list);
    EXPECT_FALSE(property_list_member(list, PROP_PRESENT_VALUE));
    // An unknown instance still yields a list, the one with the present value in it.
    Analog_Value_Writable_Property_List(99, &list);
    EXPECT_TRUE(property_list_member(list, PROP_PRESENT_VALUE));
}

TEST_F(ValueObjectTest, ObjectListOfAVirtualDeviceInTableOrder) {
    Set_Routed_Device_Object_Index(2);
    // The objects are created out of order on purpose, across types and within Analog Input.
    Binary_Value_Create(7);
    Analog_Input_Create(9);
    Analog_Input_Create(2);
    CharacterString_Value_Create(1);
    request("0104 0005500c 0c02002712 194c");
    // The Device comes first, then the object encoded as type 56, instance 0, which the test did
    // not create. Analog Input 2 and 9, Binary Value 7 and the character string follow: grouped by
    // type, ascending within a type. The upper ten bits of an identifier are the type, so 01400007
    // is type 5, instance 7.
    EXPECT_EQ(toHex(replyApdu()),
              toHex(testing::hex("30500c 0c02002712 194c 3e c402002712 c40e000000 c400000002 "
                                 "c400000009 c401400007 c40a000001 3f")));
}

}  // namespace
}  // namespace bacnet
