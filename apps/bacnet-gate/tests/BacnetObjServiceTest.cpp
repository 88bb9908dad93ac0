// The register objects, virtual devices and property hiders of bacnet-gate over a bridge that the
// stand-in ChirpStack serves: creation, the creators' failures, bridge updates, the periodic refresh,
// deletion, slot recycling, client writes and the cuts of texts for the library.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/device.pb.h"
#include "apps/bacnet-gate/AbsBacnetViewModeService.h"
#include "apps/bacnet-gate/AbsObjPropHider.h"
#include "apps/bacnet-gate/BacnetRegObjects.h"
#include "apps/bacnet-gate/BacnetVirtualDeviceObj.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "apps/bacnet-gate/tests/BacnetBridgeFixture.h"
#include "apps/bacnet-gate/tests/BacnetGateTestSupport.h"
#include "bacnet/stack/Stack.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/db/BridgeDbManager.h"
#include "foundation/base/Constants.h"
#include "foundation/util/StringUtil.h"
#include "testing/TempRoot.h"
#include "testing/WaitFor.h"

namespace qim::bacnetgate::testing {
namespace {

using bridge::model::BacnetObjectType;
using bridge::model::BacnetRegModel;
using bridge::model::RegisterValue;
using bridge::model::RegisterValueUnit;
using qim::testing::waitFor;
using namespace std::chrono_literals;

class BacnetObjServiceTest : public BacnetBridgeTest {
protected:
    // A register object of the sensor, as the store describes it, with another DevEUI text.
    static BacnetRegModel model(const std::string& devEui, BacnetObjectType type, RegisterValue value,
                                std::int32_t inDevice, std::int32_t global, std::int64_t id = 99) {
        return BacnetRegModel(id, devEui, "probe", false, true, std::move(value), "probe",
                              RegisterValueUnit(62), std::nullopt, type, inDevice, global);
    }
    // A client's WriteProperty of Present_Value in the gateway device, as the library's service hands
    // it over (the encoded application value).
    bool writePresentValue(bacnet::BACNET_OBJECT_TYPE type, std::uint32_t instance,
                           const std::vector<std::uint8_t>& data, unsigned priority) {
        // The application data is copied without a length check, so the encoded value has to fit
        // the library's buffer; the encodings passed here are one, two or five bytes long.
        bacnet::BACNET_WRITE_PROPERTY_DATA wp;
        wp.object_type = type;
        wp.object_instance = instance;
        wp.object_property = bacnet::PROP_PRESENT_VALUE;
        std::copy(data.begin(), data.end(), wp.application_data);
        wp.application_data_len = static_cast<int>(data.size());
        wp.priority = static_cast<std::uint8_t>(priority);
        // The write goes to device index 0, the gateway device, and the guard must live until
        // Device_Write_Property has returned.
        DeviceIndexGuard guard(*manager, 0);
        return bacnet::Device_Write_Property(&wp);
    }
    // The value each downlink sent since the journal was cleared carried for the register (a BOOL as
    // 1 or 0).
    std::vector<double> enqueuedValues(const std::string& codecKey) {
        // Reads the journal rather than the sensor's queue, so a value counts even if its downlink
        // has left the queue since. Callers clear the journal first; otherwise downlinks of
        // earlier steps are returned too.
        std::vector<double> values;
        for (const auto& call : standIn->calls(kEnqueue)) {
            const auto* request = call.requestAs<api::EnqueueDeviceQueueItemRequest>();
            EXPECT_NE(request, nullptr);
            if (request == nullptr) continue;
            const auto& fields = request->queue_item().object().fields();
            EXPECT_TRUE(fields.contains(codecKey)) << request->DebugString();
            // The check above only records a failure and goes on, so the loop has to skip the call
            // itself before at() is asked for a key that is not there.
            if (!fields.contains(codecKey)) continue;
            const auto& field = fields.at(codecKey);
            // A BOOL field and a number field come out as one kind of value, so a test can compare
            // the downlinks of "enabled" and of "setpoint" with the same doubles: true gives 1.0,
            // 21.5 stays 21.5.
            values.push_back(field.has_bool_value() ? (field.bool_value() ? 1.0 : 0.0)
                                                    : field.number_value());
        }
        return values;
    }
};

// Instance numbers are the sensor's global index times 1000 plus a running number per object type.
// The own sensor at global index 1 has Analog Inputs 1000 to 1003 while its first Analog Output is
// 1000 again; the third-party sensor at global index 501 starts at 501000.
TEST_F(BacnetObjServiceTest, ObjectModeShowsTheKnownSensorsInTheGatewayDevice) {
    createSensor(kOwnEui, true);
    createSensor(kThirdEui, false);
    startManager(false);
    using namespace bacnet;
    struct Case {
        const char* name;
        BACNET_OBJECT_TYPE type;
        std::uint32_t instance;
        const char* objectName;
    };
    // The table has to name every object the two sensors make, because the size of the object list
    // is compared with it below. A register added to the fixture's profiles needs its row here.
    const Case cases[] = {
        {"first own AI", OBJECT_ANALOG_INPUT, 1000, "Temperature #1"},
        {"metadata AI", OBJECT_ANALOG_INPUT, 1001, "Minutes since last uplink #1"},
        {"high half", OBJECT_ANALOG_INPUT, 1002, "Pulses_HighWord #1"},
        {"low half", OBJECT_ANALOG_INPUT, 1003, "Pulses_LowWord #1"},
        {"AO", OBJECT_ANALOG_OUTPUT, 1000, "Set point #1"},
        {"AO over BOOL", OBJECT_ANALOG_OUTPUT, 1001, "Heater #1"},
        {"AV over BOOL", OBJECT_ANALOG_VALUE, 1000, "Flag #1"},
        {"AV", OBJECT_ANALOG_VALUE, 1001, "Mode #1"},
        {"BI", OBJECT_BINARY_INPUT, 1000, "Door open #1"},
        {"BO", OBJECT_BINARY_OUTPUT, 1000, "Relay #1"},
        {"BV", OBJECT_BINARY_VALUE, 1000, "Enabled #1"},
        {"accumulator", OBJECT_ACCUMULATOR, 1000, "Pulses #1"},
        {"accumulator over BOOL", OBJECT_ACCUMULATOR, 1001, "Pulse seen #1"},
        {"CSV", OBJECT_CHARACTERSTRING_VALUE, 1000, "Label #1"},
        {"first third-party object", OBJECT_ANALOG_INPUT, 501000, "Temperature #501"},
        {"third-party BI", OBJECT_BINARY_INPUT, 501000, "Alarm #501"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(objectName(0, c.type, c.instance), c.objectName) << logs->sink->all();
    }
    // The names prove that the listed objects exist; the count proves that there are no others.
    // With the 16 rows above, the gateway device's list has 18 entries.
    EXPECT_EQ(objectList(0).size(), 1U + 1U + std::size(cases)) << "device, network port and the objects";
    // Units 62 (degrees Celsius); the accumulator's maximum and its units; the CSV's text.
    EXPECT_EQ(read(0, OBJECT_ANALOG_INPUT, 1000, PROP_UNITS), "913e");
    // 24 is an Unsigned of four bytes, so the maximum is 4294967295, the largest value 32 bits
    // hold.
    EXPECT_EQ(read(0, OBJECT_ACCUMULATOR, 1000, PROP_MAX_PRES_VALUE), "24ffffffff");
    EXPECT_EQ(read(0, OBJECT_ACCUMULATOR, 1000, PROP_UNITS), "915f");
    // 75 is a CharacterString whose length follows in the next byte: 5 bytes, which are the
    // character set 00 (UTF-8) and the four letters of "room".
    EXPECT_EQ(read(0, OBJECT_CHARACTERSTRING_VALUE, 1000, PROP_PRESENT_VALUE), "750500726f6f6d");
    // AO over BOOL "true" and AV over BOOL "false" start as 1.0 and 0.0.
    EXPECT_EQ(read(0, OBJECT_ANALOG_OUTPUT, 1001, PROP_PRESENT_VALUE), "443f800000");
    // The object is read right after the start, with no bridge update in between, so the value is
    // the one the object was created with.
    EXPECT_EQ(read(0, OBJECT_ANALOG_VALUE, 1000, PROP_PRESENT_VALUE), "4400000000");
}

// A sensor stored by an older version has no BACnet objects until ChirpStack gives its profile: once
// the store's backfill (of whichever program) has made their rows, the running program adds them, in the
// gateway (object mode) or in the sensor's virtual device, each once however often it is asked.
TEST_F(BacnetObjServiceTest, ObjectsOfASensorOfAnOlderVersionComeOnceTheBackfillMadeThem) {
    struct Case {
        const char* name;
        bool deviceMode;
        std::uint16_t device;
        std::uint32_t instance;
    };
    // The first Analog Input of the own sensor is number 1000 of device 0 in object mode. In
    // device mode it is number 0 of device index 1, since each virtual device numbers its objects
    // from 0.
    const Case cases[] = {{"object mode", false, 0, 1000}, {"device mode", true, 1, 0}};
    createSensor(kOwnEui, true);
    const std::string ofSensor = "(SELECT id FROM regs WHERE dev_eui = '" + std::string(kOwnEui) + "')";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the store into the state of a sensor whose objects were not made yet: its object
        // rows go and it is entered as waiting for the backfill. This is done before each start,
        // because the backfill of the round before has made the rows again.
        execSql("DELETE FROM bacnet_regs WHERE reg_id IN " + ofSensor +
                "; INSERT INTO bacnet_backfill_pending (dev_eui) VALUES ('" + kOwnEui + "')");
        startManager(c.deviceMode);
        // The manager loaded a store without object rows, so the name is not there yet. Without
        // this check the later "Temperature #1" would not prove that addMissingObjects had added
        // it.
        EXPECT_EQ(objectName(c.device, bacnet::OBJECT_ANALOG_INPUT, c.instance), "<none>");
        // The backfill only writes rows to the store; the object appears in the running stack once
        // addMissingObjects is called.
        ASSERT_TRUE(stack->core->backfillPendingDevices()) << logs->sink->all();
        const auto temperature = registerId(kOwnEui, "temperature");
        // Cleared here so that the count below covers exactly the two rounds.
        logs->sink->clear();
        for (int round = 0; round < 2; ++round) {
            manager->addMissingObjects({kOwnEui});
            // In the first round this shows that the object was added, in the second that it was
            // not added again.
            EXPECT_EQ(objects().objectsOfRegister(temperature).size(), 1U) << "round " << round;
        }
        EXPECT_EQ(objectName(c.device, bacnet::OBJECT_ANALOG_INPUT, c.instance), "Temperature #1");
        const auto lines = logs->sink->plainLines();
        // One line for two rounds: the second round finds nothing to add and so reports nothing.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.starts_with("INFO Added ") &&
                                           line.ends_with(
                                               " BACnet object(s) of 1 sensor(s) stored by an older "
                                               "version, made from their profiles");
                                }),
                  1)
            << logs->sink->all();
        // (The halves of the accumulator over a BOOL make no object, as when the sensor's objects are
        // loaded at a start: their lines come at each round.)
        manager->stop();
        // The next case starts a manager of the other mode over the same store, so this one has to
        // be stopped and gone first.
        manager.reset();
    }
}

TEST_F(BacnetObjServiceTest, SensorsCreatedAndDeletedLaterFollowWithoutRestart) {
    startManager(false);
    createSensor(kOwnEui, true);
    // The sensor is created through the bridge and the manager learns of it in its own time, so
    // the test waits for the name instead of reading it once.
    ASSERT_TRUE(waitFor([&] { return objectName(0, bacnet::OBJECT_ANALOG_INPUT, 1000) == "Temperature #1"; }))
        << logs->sink->all();
    ASSERT_EQ(stack->core->getBridgeManager().deleteDevice(kOwnEui), bridge::core::BridgeStatus::Success);
    // Two entries are left, the device itself and its network port, so all objects of the sensor
    // are gone.
    ASSERT_TRUE(waitFor([&] { return objectList(0).size() == 2; })) << logs->sink->all();
    EXPECT_TRUE(logged("INFO Deleting " + std::string(kOwnEui) + " sensor items from BACNet stack"));
    // Created again at another index, it is named and numbered after that one.
    createSensor(kOwnEui, true, 1);
    // Index 1 of the own sensors is global index 2, hence instance 2000 and the suffix "#2".
    ASSERT_TRUE(waitFor([&] { return objectName(0, bacnet::OBJECT_ANALOG_INPUT, 2000) == "Temperature #2"; }))
        << logs->sink->all();
}

// Every refusal has to leave the stack as it was. Register ID 99, which model() gives by default,
// belongs to no register of the sensor, so an object left behind by a failed creation would be
// found under it at the end.
TEST_F(BacnetObjServiceTest, CreatorsRefuseWithTheirMessages) {
    createSensor(kOwnEui, true);
    startManager(false);
    struct Case {
        const char* name;
        bool inDevice;
        std::string devEui;
        BacnetObjectType type;
        std::uint32_t instance;
        std::string message;
    };
    // An object that already exists causes two log lines, one about the instance and one from the
    // creator, so the same creation appears in two rows. The row for the virtual device asks for
    // an object in one while the manager runs in object mode, where the sensor has none.
    const std::vector<Case> cases = {
        {"15 digits", false, "70b3d57ed000000", BacnetObjectType::ANALOG_OUTPUT, 7,
         "ERROR Failed to create BacnetAoObj 7 for device 70b3d57ed000000: invalid DevEui"},
        {"not hexadecimal", false, "70b3d57ed000000g", BacnetObjectType::BINARY_VALUE, 7,
         "ERROR Failed to create BacnetBvObj 7 for device 70b3d57ed000000g: invalid DevEui"},
        {"no virtual device yet", true, kOwnEui, BacnetObjectType::ANALOG_VALUE, 7,
         "ERROR Failed to create BacnetAvObj 7 for device " + std::string(kOwnEui) +
             ": virtual device likely not created yet"},
        {"instance already present", false, kOwnEui, BacnetObjectType::ANALOG_OUTPUT, 1000,
         "ERROR AO object instance 1000 already exists for BACnet device index 0"},
        {"the creator's own line after it", false, kOwnEui, BacnetObjectType::ANALOG_OUTPUT, 1000,
         "ERROR Failed to create BacnetAoObj 1000 for device " + std::string(kOwnEui)},
        {"Analog Input over a BOOL register", false, kOwnEui, BacnetObjectType::ANALOG_INPUT, 7,
         "ERROR Failed to get probe register value for AI creation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The value has to suit the refusal wanted. Only the Analog Input gets a BOOL, which is
        // the reason for its refusal; the others get a 1.5 that is not what they are refused for.
        const RegisterValue value =
            c.type == BacnetObjectType::ANALOG_INPUT ? RegisterValue(true) : RegisterValue(1.5);
        EXPECT_FALSE(objects().createObject(c.inDevice, c.instance, model(c.devEui, c.type, value, 7, 7)));
        EXPECT_TRUE(logged(c.message)) << logs->sink->all();
    }
    // The instance that was there already keeps its name and value.
    EXPECT_EQ(objectName(0, bacnet::OBJECT_ANALOG_OUTPUT, 1000), "Set point #1");
    // 4441a00000 is 20.0, the set point from before, and not the 1.5 of the refused creations.
    EXPECT_EQ(read(0, bacnet::OBJECT_ANALOG_OUTPUT, 1000, bacnet::PROP_PRESENT_VALUE), "4441a00000");
    EXPECT_TRUE(objects().objectsOfRegister(99).empty());
}

TEST_F(BacnetObjServiceTest, BridgeUpdateTakesPriority16AndRelinquishesFromTheHighestNumber) {
    createSensor(kOwnEui, true);
    startManager(false);
    const auto id = registerId(kOwnEui, "setpoint");
    const auto list = objects().objectsOfRegister(id);
    ASSERT_EQ(list.size(), 1U);
    {
        // Fills slots 8 and 12 as two clients would, with 30.0 and 25.0, so the update below finds
        // two commands standing above its own priority 16. The block ends the guard before the
        // update is made.
        DeviceIndexGuard guard(*manager, 0);
        ASSERT_TRUE(bacnet::Analog_Output_Present_Value_Set(1000, 30.0F, 8));
        ASSERT_TRUE(bacnet::Analog_Output_Present_Value_Set(1000, 25.0F, 12));
    }
    // Only the lines of the one update may be compared below, since the whole list of relinquished
    // slots has to match, order included.
    logs->sink->clear();
    ASSERT_TRUE(list.front()->updateFromBridge(21.5, *manager)) << logs->sink->all();
    std::vector<std::string> relinquished;
    for (const auto& line : logs->sink->plainLines()) {
        if (line.rfind("TRACE Relinquishing", 0) == 0) {
            relinquished.push_back(line);
        }
    }
    // The order matters to a client that watches the value. With 12 emptied first, the object goes
    // on showing 30.0 until slot 8 is emptied and then has nothing of slot 12 left to show. The
    // other way round it would fall to 25.0 on its way to 21.5.
    EXPECT_EQ(relinquished,
              (std::vector<std::string>{
                  "TRACE Relinquishing AO object instance 1000 priority 12 for BACnet device index 0",
                  "TRACE Relinquishing AO object instance 1000 priority 8 for BACnet device index 0"}));
    using namespace bacnet;
    // 4441ac0000 is 21.5. It has to be both the present value and the content of slot 16, while
    // the slots emptied above answer 00, a Null.
    EXPECT_EQ(read(0, OBJECT_ANALOG_OUTPUT, 1000, PROP_PRESENT_VALUE), "4441ac0000");
    EXPECT_EQ(read(0, OBJECT_ANALOG_OUTPUT, 1000, PROP_PRIORITY_ARRAY, 8), "00");
    EXPECT_EQ(read(0, OBJECT_ANALOG_OUTPUT, 1000, PROP_PRIORITY_ARRAY, 16), "4441ac0000");
    // An Unsigned of one byte, 0x10, which is priority 16.
    EXPECT_EQ(read(0, OBJECT_ANALOG_OUTPUT, 1000, PROP_CURRENT_COMMAND_PRIORITY), "2110");

    // Only priority 16 set: nothing to relinquish.
    logs->sink->clear();
    const auto bv = objects().objectsOfRegister(registerId(kOwnEui, "enabled"));
    ASSERT_EQ(bv.size(), 1U);
    // The 2 shows that a binary object takes a value other than 0 as ACTIVE, not only 1.
    ASSERT_TRUE(bv.front()->updateFromBridge(std::int32_t{2}, *manager));
    ASSERT_TRUE(bv.front()->updateFromBridge(std::int32_t{0}, *manager));
    EXPECT_EQ(logs->sink->countLevel(0), 0) << logs->sink->all();
    EXPECT_TRUE(logged("DEBUG BV object instance 1000 new value is ACTIVE"));
    EXPECT_TRUE(logged("DEBUG BV object instance 1000 new value is INACTIVE"));
}

// BACnet keeps priority 6 for the minimum on and off times of an object, so a client's command
// there has to be refused, whatever the value.
TEST_F(BacnetObjServiceTest, ClientsCannotWritePriority6) {
    createSensor(kOwnEui, true);
    startManager(false);
    bacnet::BACNET_WRITE_PROPERTY_DATA wp;
    wp.object_type = bacnet::OBJECT_ANALOG_OUTPUT;
    wp.object_instance = 1000;
    wp.object_property = bacnet::PROP_PRESENT_VALUE;
    // An encoded application value: the tag 0x44 says Real of four bytes, and the bytes after it
    // are 21.5, highest byte first. The value itself is acceptable, so the refusal can only come
    // from the priority.
    const std::uint8_t real21_5[] = {0x44, 0x41, 0xac, 0x00, 0x00};
    std::copy(std::begin(real21_5), std::end(real21_5), wp.application_data);
    wp.application_data_len = sizeof real21_5;
    wp.priority = 6;
    {
        DeviceIndexGuard guard(*manager, 0);
        EXPECT_FALSE(bacnet::Device_Write_Property(&wp));
    }
    EXPECT_EQ(wp.error_class, bacnet::ERROR_CLASS_PROPERTY);
    EXPECT_EQ(wp.error_code, bacnet::ERROR_CODE_WRITE_ACCESS_DENIED);
    // The slot still reads as Null, so the refused write left no trace in the priority array.
    EXPECT_EQ(read(0, bacnet::OBJECT_ANALOG_OUTPUT, 1000, bacnet::PROP_PRIORITY_ARRAY, 6), "00");
}

// The bridge hands on the value of a BOOL register as an int32, also to the object types that
// otherwise take a double. The accumulator shows it as an Unsigned (2101), the analog types as a
// Real (443f800000).
TEST_F(BacnetObjServiceTest, AnalogTypesOverABoolRegisterFollowIt) {
    createSensor(kOwnEui, true);
    startManager(false);
    struct Case {
        const char* codecKey;
        bacnet::BACNET_OBJECT_TYPE type;
        std::uint32_t instance;
        const char* one;
        const char* zero;
    };
    const Case cases[] = {
        {"flag", bacnet::OBJECT_ANALOG_VALUE, 1000, "443f800000", "4400000000"},
        {"heater", bacnet::OBJECT_ANALOG_OUTPUT, 1001, "443f800000", "4400000000"},
        {"pulses", bacnet::OBJECT_ACCUMULATOR, 1001, "2101", "2100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codecKey);
        const auto list = objects().objectsOfRegister(registerId(kOwnEui, c.codecKey));
        // Exactly one object for each of these registers. "pulses" is one of them although it is
        // an accumulator, because its high and low words are not made over a BOOL.
        ASSERT_EQ(list.size(), 1U);
        EXPECT_TRUE(list.front()->updateFromBridge(std::int32_t{1}, *manager)) << logs->sink->all();
        EXPECT_EQ(read(0, c.type, c.instance, bacnet::PROP_PRESENT_VALUE), c.one);
        EXPECT_TRUE(list.front()->updateFromBridge(std::int32_t{0}, *manager)) << logs->sink->all();
        EXPECT_EQ(read(0, c.type, c.instance, bacnet::PROP_PRESENT_VALUE), c.zero);
    }
    // The same through the bus: the stored 1 of the BOOL register reaches its Analog Value.
    execSql("UPDATE regs SET value = 1 WHERE codec_key = 'flag'");
    // The loop left the flag at 0, so the 1.0 read next can only come from the store.
    objects().refreshRegisters({registerId(kOwnEui, "flag")});
    EXPECT_EQ(read(0, bacnet::OBJECT_ANALOG_VALUE, 1000, bacnet::PROP_PRESENT_VALUE), "443f800000");
}

TEST_F(BacnetObjServiceTest, BridgeUpdatesRefuseValuesOfTheWrongKind) {
    createSensor(kOwnEui, true);
    startManager(false);
    struct Case {
        const char* codecKey;
        bridge::model::RegisterDbValue value;
        const char* message;
    };
    // Each value misses by one thing: the wrong type, a size beyond the target or a sign. 1e39 is
    // a valid double but lies above the largest float, about 3.4e38; the text of 1470 bytes is one
    // byte longer than the longest that is taken.
    const Case cases[] = {
        {"temperature", std::string("warm"), "ERROR AI 0:1000 bridge new value is not a double"},
        {"temperature", 1e39, "ERROR AI 0:1000 bridge new value doesn't fit in a float"},
        {"counter", -1.0, "ERROR Accumulator 0:1000 bridge new value doesn't fit in an unsigned integer"},
        {"open", 1.0, "ERROR BI 0:1000 bridge new value is not an int32"},
        {"label", 3.0, "ERROR CSV 0:1000 bridge new value is not a string"},
        {"label", std::string(1470, 'x'),
         "ERROR CSV 0:1000 bridge new value doesn't fit in a BACnet character string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto list = objects().objectsOfRegister(registerId(kOwnEui, c.codecKey));
        ASSERT_FALSE(list.empty());
        // The last object is used because "counter" has three, and the accumulator comes after its
        // two halves. For the registers with one object, first and last are the same.
        EXPECT_FALSE(list.back()->updateFromBridge(c.value, *manager));
        EXPECT_TRUE(logged(c.message)) << logs->sink->all();
    }
    const auto csv = objects().objectsOfRegister(registerId(kOwnEui, "label"));
    // 1469 bytes is the longest text accepted, the other side of the limit tested above.
    EXPECT_TRUE(csv.front()->updateFromBridge(std::string(1469, 'x'), *manager));
    const auto acc = objects().objectsOfRegister(registerId(kOwnEui, "counter"));
    // An accumulator holds whole numbers, so a fraction is rounded: 2.5 is shown as 3 (2103), not
    // cut to 2.
    EXPECT_TRUE(acc.back()->updateFromBridge(2.5, *manager));
    EXPECT_EQ(read(0, bacnet::OBJECT_ACCUMULATOR, 1000, bacnet::PROP_PRESENT_VALUE), "2103");
}

// One register of 32 bits feeds three objects: the accumulator shows it whole, and two Analog
// Inputs show its upper and lower 16 bits, for clients that read only Reals. One refresh of the
// register has to bring all three up to date.
TEST_F(BacnetObjServiceTest, SplitRegisterRefreshesBothHalves) {
    createSensor(kOwnEui, true);
    startManager(false);
    // 0x0001E240 = 123456: high word 1, low word 57920.
    execSql("UPDATE regs SET value = 123456 WHERE codec_key = 'counter'");
    const auto id = registerId(kOwnEui, "counter");
    EXPECT_EQ(objects().objectsOfRegister(id).size(), 3U) << "the accumulator and its two halves";
    // 424242 is the ID of no register. Asking for it together with a real one must not keep the
    // real one from being refreshed, nor be reported as an error, as the two last checks confirm.
    objects().refreshRegisters({id, 424242});
    using namespace bacnet;
    EXPECT_EQ(read(0, OBJECT_ANALOG_INPUT, 1002, PROP_PRESENT_VALUE), "443f800000");
    // 123456 less the 65536 of the high word is 57920, which a Real holds exactly: 4447624000.
    EXPECT_EQ(read(0, OBJECT_ANALOG_INPUT, 1003, PROP_PRESENT_VALUE),
              "44476240"
              "00");
    // The accumulator shows the undivided value in as few bytes as it needs: 23 is an Unsigned of
    // three bytes, 01e240.
    EXPECT_EQ(read(0, OBJECT_ACCUMULATOR, 1000, PROP_PRESENT_VALUE), "2301e240");
    EXPECT_FALSE(logged("ERROR Failed to update BACnet object for register ID " + std::to_string(id)));
    EXPECT_FALSE(logged("ERROR Failed to retrieve BACnet register models for updated register IDs"));
}

// Registers whose value changes with time alone, without an uplink, are refreshed by one timer for
// all sensors. The list of register IDs decides whether it runs: the interval is there as long as
// one ID is listed and is nullopt after the last is gone.
TEST_F(BacnetObjServiceTest, PeriodicTimerIsSharedAndStopsWithTheLastRegister) {
    createSensor(kOwnEui, true);
    createSensor(kOwnEui2, true);
    startManager(false);
    const auto first = registerId(kOwnEui, "minutesSinceLastRx");
    const auto second = registerId(kOwnEui2, "minutesSinceLastRx");
    EXPECT_EQ(objects().periodicRegisterIds(), (std::vector<std::int64_t>{first, second}));
    EXPECT_EQ(objects().refreshIntervalMs(), 60000U);
    // Adding one again keeps one entry.
    objects().optAddToPeriodicRefresh(bacnetRows(kOwnEui, "minutesSinceLastRx").front());
    EXPECT_EQ(objects().periodicRegisterIds().size(), 2U);
    EXPECT_TRUE(objects().deleteSensorItems(kOwnEui));
    EXPECT_EQ(objects().periodicRegisterIds(), (std::vector<std::int64_t>{second}));
    // The second sensor still needs the timer, so deleting the first must leave the interval
    // alone.
    EXPECT_EQ(objects().refreshIntervalMs(), 60000U);
    EXPECT_TRUE(objects().deleteSensorItems(kOwnEui2));
    EXPECT_TRUE(objects().periodicRegisterIds().empty());
    EXPECT_EQ(objects().refreshIntervalMs(), std::nullopt);
    // A deleted sensor's DevEUI that is no DevEUI changes nothing.
    EXPECT_FALSE(objects().deleteSensorItems("70b3d57e"));
    EXPECT_TRUE(logged("ERROR Failed to delete BACnet objects for device EUI 70b3d57e: invalid DevEui"));
}

// The shipped example profile shows the age of the last uplink in minutes (units 72), and a sensor
// never heard from as 65535 without a word.
TEST_F(BacnetObjServiceTest, ShippedExampleShowsTheLastUplinksAgeInMinutes) {
    std::ifstream file(qim::testing::SourceDir() / "share/mapping/example-th-sensor/mapping.json");
    const std::string mapping((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A stream that could not be opened gives an empty text and no error, so a wrong path has to
    // be caught here and not as a puzzling profile failure later.
    ASSERT_FALSE(mapping.empty());
    const std::string profile = standIn->addDeviceProfile(
        qim::testing::SensorProfile(tenantId, "QO-Example", mapping, true, "FALSE"));
    ASSERT_EQ(stack->createSensor(*standIn, kOwnEui, profile, std::nullopt),
              bridge::core::BridgeStatus::Success)
        << logs->sink->all();
    startManager(false);
    const auto list = objects().objectsOfRegister(registerId(kOwnEui, "minutesSinceLastRx"));
    ASSERT_EQ(list.size(), 1U);
    ASSERT_EQ(list.front()->objectType(), bacnet::OBJECT_ANALOG_INPUT);
    // The instance is asked of the object and not written down, because it depends on the order of
    // fields in the shipped mapping, which may change without harm to this test.
    const auto instance = list.front()->instance();
    EXPECT_EQ(read(0, bacnet::OBJECT_ANALOG_INPUT, instance, bacnet::PROP_UNITS), "9148");
    // 44477fff00 is the Real 65535.0, here as the object was created with it.
    EXPECT_EQ(read(0, bacnet::OBJECT_ANALOG_INPUT, instance, bacnet::PROP_PRESENT_VALUE), "44477fff00");
    // The same value once more by the way of the periodic timer, which works it out anew and must
    // come to the same result for a sensor that was never heard.
    objects().refreshPeriodicRegisters();
    EXPECT_EQ(read(0, bacnet::OBJECT_ANALOG_INPUT, instance, bacnet::PROP_PRESENT_VALUE), "44477fff00");
    for (const auto& line : logs->sink->plainLines()) {
        EXPECT_EQ(line.find("Decoded lastSeen value"), std::string::npos) << line;
    }
}

// The register stores the time of the last uplink in seconds since 1970, while its object shows
// how long ago that was. The value therefore has to be worked out at each refresh, although the
// store does not change.
TEST_F(BacnetObjServiceTest, MinutesSinceLastRxShowsTheAgeOfTheLastUplink) {
    createSensor(kOwnEui, true);
    startManager(false);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // 185 seconds are 3 minutes and 5 seconds. That gives 3 whole minutes and leaves 55 seconds
    // before the result would become 4, so a slow run does not change it.
    execSql("UPDATE regs SET value = " + std::to_string(now - 185) +
            " WHERE codec_key = 'minutesSinceLastRx'");
    objects().refreshPeriodicRegisters();
    // Three whole minutes.
    EXPECT_EQ(read(0, bacnet::OBJECT_ANALOG_INPUT, 1001, bacnet::PROP_PRESENT_VALUE), "4440400000");
}

// Calls onStackWrite directly, in the place of the library's write callback. A changed value is
// stored before the call returns and sent afterwards by the worker; an unchanged value causes
// neither a record nor a downlink.
TEST_F(BacnetObjServiceTest, WriteIsStoredAndItsDownlinkLeavesFromTheWorker) {
    createSensor(kOwnEui, true);
    startManager(false, true);
    // Whatever was sent while the sensor was created and the manager started must not count among
    // the downlinks below.
    standIn->clearJournal();
    struct Case {
        const char* codecKey;
        bridge::model::RegisterDbValue value;
        double stored;
    };
    const Case cases[] = {{"setpoint", 21.5, 21.5}, {"enabled", std::int32_t{1}, 1.0}};
    std::size_t downlinks = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codecKey);
        const auto list = objects().objectsOfRegister(registerId(kOwnEui, c.codecKey));
        ASSERT_EQ(list.size(), 1U);
        EXPECT_EQ(objects().onStackWrite(list.front().get(), list.front()->instance(), c.value),
                  bacnet::WriteOutcome::Kept);
        EXPECT_EQ(storedValue(kOwnEui, c.codecKey), c.stored);
        ++downlinks;
        // Waits for each downlink before the next write. Writes of one sensor that are waiting
        // together leave as one downlink, which would make the count fall short.
        EXPECT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) == downlinks; })) << logs->sink->all();
    }
    // The same values again, also after the sensor took its downlinks: nothing changes, so nothing is
    // recorded or handed to the worker, and ChirpStack is not asked.
    const auto pendingRows = [] {
        // A connection of its own, opened for reading only, shows what is really recorded in the
        // store, independent of the worker's count in memory.
        SQLite::Database db(foundation::constants::BridgeDbFolder() + "/core-gate.db", SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT COUNT(*) FROM pending_config_downlinks").getInt();
    };
    // Both have to be empty before the rounds start, or a remainder of the first two writes would
    // be taken for one of the repeated ones.
    ASSERT_TRUE(waitFor([&] { return worker->waiting() == 0 && pendingRows() == 0; }));
    standIn->clearJournal();
    for (int round = 0; round < 10; ++round) {
        for (const auto& c : cases) {
            // With the queue emptied as if the sensor had fetched its downlinks, the silence below
            // cannot come from finding the same downlink still queued.
            standIn->emptyQueue(kOwnEui);
            const auto list = objects().objectsOfRegister(registerId(kOwnEui, c.codecKey));
            ASSERT_EQ(list.size(), 1U);
            EXPECT_EQ(objects().onStackWrite(list.front().get(), list.front()->instance(), c.value),
                      bacnet::WriteOutcome::Kept);
            EXPECT_EQ(worker->waiting(), 0U);
            EXPECT_EQ(pendingRows(), 0);
        }
    }
    // The whole journal is empty, not only of enqueue calls: an unchanged write does not even look
    // at the queue.
    EXPECT_EQ(standIn->journal().size(), 0U);
    // The register update that follows puts the stored value at priority 16.
    EXPECT_TRUE(waitFor([&] {
        return read(0, bacnet::OBJECT_ANALOG_OUTPUT, 1000, bacnet::PROP_PRIORITY_ARRAY, 16) == "4441ac0000";
    })) << logs->sink->all();
    // A write that comes without its object is answered with Failed and a log line; the instance
    // number is only used to name it.
    EXPECT_EQ(objects().onStackWrite(nullptr, 1000, 3.0), bacnet::WriteOutcome::Failed);
    EXPECT_TRUE(logged("ERROR No register object context found for object instance 1000"));
}

// The library waits for the outcome of a write, so the call has to return as soon as the value is
// stored. Here ChirpStack takes 3 seconds to answer, and the object is read while the worker is
// still held up by it.
TEST_F(BacnetObjServiceTest, WriteDoesNotWaitForAChirpStackThatHangs) {
    createSensor(kOwnEui, true);
    startManager(false, true);
    standIn->clearJournal();
    standIn->injectDelay(kEnqueue, std::chrono::milliseconds(3000));
    const auto list = objects().objectsOfRegister(registerId(kOwnEui, "setpoint"));
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(objects().onStackWrite(list.front().get(), 1000, 23.0), bacnet::WriteOutcome::Kept);
    EXPECT_EQ(storedValue(kOwnEui, "setpoint"), 23.0);
    // The stack is free at once: another access is served while the downlink waits for ChirpStack.
    EXPECT_TRUE(waitFor([&] { return worker->waiting() == 1; }));
    EXPECT_EQ(objectName(0, bacnet::OBJECT_ANALOG_OUTPUT, 1000), "Set point #1");
    // The count is read again after the read of the name. Were it 0 by now, the read might have
    // been served only after ChirpStack had answered, and the test would show nothing.
    EXPECT_EQ(worker->waiting(), 1U) << "still waiting for ChirpStack";
    EXPECT_TRUE(waitFor([&] { return worker->waiting() == 0U; }));
    // One call in all: a slow answer is waited for and does not lead to a second downlink.
    EXPECT_EQ(standIn->callCount(kEnqueue), 1U);
    standIn->clearInjections();
}

// Another program holding the store's write lock: the client's write is refused within the write's
// own short timeout, not the store's ten seconds, and nothing is stored or sent.
TEST_F(BacnetObjServiceTest, WriteThatCannotBeStoredIsRefusedAtOnceAndSendsNothing) {
    createSensor(kOwnEui, true);
    startManager(false, true);
    standIn->clearJournal();
    const auto list = objects().objectsOfRegister(registerId(kOwnEui, "setpoint"));
    ASSERT_EQ(list.size(), 1U);
    const auto before = storedValue(kOwnEui, "setpoint");
    {
        SQLite::Database holder(foundation::constants::BridgeDbFolder() + "/core-gate.db",
                                SQLite::OPEN_READWRITE);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, though nothing is written, and this
        // second connection holds it until the ROLLBACK.
        holder.exec("BEGIN IMMEDIATE");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(objects().onStackWrite(list.front().get(), 1000, 23.0), bacnet::WriteOutcome::Failed);
        // The 5 seconds lie between the two timeouts: far more than the short one of a client's
        // write needs, and well below the store's 10 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
            << "the store's own busy timeout is 10 s";
        holder.exec("ROLLBACK");
    }
    EXPECT_TRUE(logged("ERROR Failed to update registers values by id")) << logs->sink->all();
    EXPECT_EQ(storedValue(kOwnEui, "setpoint"), before);
    // A downlink would leave from the worker's own thread, so its absence can only be judged after
    // some time has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(standIn->callCount(kEnqueue), 0U);
    EXPECT_EQ(worker->waiting(), 0U);
    // The store free again, the same write goes through.
    EXPECT_EQ(objects().onStackWrite(list.front().get(), 1000, 23.0), bacnet::WriteOutcome::Kept)
        << logs->sink->all();
    EXPECT_EQ(storedValue(kOwnEui, "setpoint"), 23.0);
}

// Without its downlink worker the program refuses writes instead of calling ChirpStack itself.
TEST_F(BacnetObjServiceTest, WriteWithoutADownlinkWorkerIsRefused) {
    createSensor(kOwnEui, true);
    // Started without the second argument, so the manager has no worker to hand a downlink to.
    startManager(false);
    standIn->clearJournal();
    const auto list = objects().objectsOfRegister(registerId(kOwnEui, "setpoint"));
    ASSERT_EQ(list.size(), 1U);
    const auto before = storedValue(kOwnEui, "setpoint");
    EXPECT_EQ(objects().onStackWrite(list.front().get(), 1000, 23.0), bacnet::WriteOutcome::Failed);
    // The refusal comes before the store is changed. A value stored without a downlink would
    // differ from what the sensor works with.
    EXPECT_EQ(storedValue(kOwnEui, "setpoint"), before);
    EXPECT_EQ(standIn->callCount(kEnqueue), 0U);
    EXPECT_TRUE(logged("ERROR No downlink worker: write of register ID " +
                       std::to_string(list.front()->registerId()) + " refused"));
}

// A configuration object takes a client's write only while its field is known to give write access:
// one of a sensor stored before access modes were kept (its modes not set from its profile yet) and
// one declared "R" are refused (the stack answers write-access-denied), and nothing is stored or sent.
TEST_F(BacnetObjServiceTest, AConfigurationObjectTakesWritesOnlyWhenItsFieldGivesWriteAccess) {
    createSensor(kOwnEui, true);
    startManager(false, true);
    standIn->clearJournal();
    const auto list = objects().objectsOfRegister(registerId(kOwnEui, "setpoint"));
    ASSERT_EQ(list.size(), 1U);
    const auto before = storedValue(kOwnEui, "setpoint");
    const std::string id = std::to_string(list.front()->registerId());
    struct Case {
        const char* name;
        const char* sql;
        bacnet::WriteOutcome outcome;
        const char* line;
    };
    const std::string sensor = std::string("'") + kOwnEui + "'";
    // The table below keeps only a pointer into this text, so the string has to outlive the table.
    const std::string pending = "INSERT INTO access_mode_backfill_pending (dev_eui) VALUES (" + sensor + ")";
    const std::string known = "DELETE FROM access_mode_backfill_pending";
    const std::string readOnly = "UPDATE regs SET access_mode = 0 WHERE id = " + id;
    const std::string writable = "UPDATE regs SET access_mode = 1 WHERE id = " + id;
    const Case cases[] = {
        {"access modes not known yet", pending.c_str(), bacnet::WriteOutcome::Denied,
         ": the access modes of its sensor (stored by an older version) are not known until ChirpStack "
         "gives its profile"},
        {"declared \"R\"", nullptr, bacnet::WriteOutcome::Denied,
         ": its configuration field is declared \"R\""},
        {"declared \"R/W\"", nullptr, bacnet::WriteOutcome::Kept, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sql != nullptr) {
            execSql(c.sql);
        } else if (c.outcome == bacnet::WriteOutcome::Denied) {
            // The mark of the first case has to go before the second says anything, since it is a
            // reason of its own to refuse the write.
            execSql(known);
            execSql(readOnly);
        } else {
            execSql(writable);
        }
        logs->sink->clear();
        const auto outcome = objects().onStackWrite(list.front().get(), list.front()->instance(), 23.0);
        EXPECT_EQ(outcome, c.outcome) << logs->sink->all();
        if (c.outcome == bacnet::WriteOutcome::Denied) {
            EXPECT_EQ(storedValue(kOwnEui, "setpoint"), before);
            // Gives a downlink that was wrongly handed over the time to show up before the calls
            // are counted.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(standIn->callCount(kEnqueue), 0U);
            EXPECT_EQ(worker->waiting(), 0U);
            // One line per kind at most every ten seconds: the first of each is told.
            if (std::string(c.name) == "access modes not known yet") {
                EXPECT_TRUE(logged("WARN Write refused to the object of register ID " + id + c.line))
                    << logs->sink->all();
            }
        } else {
            EXPECT_EQ(storedValue(kOwnEui, "setpoint"), 23.0);
            // The journal has not been cleared since the first case, so exactly one call also
            // confirms that the two refused writes sent nothing.
            EXPECT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) == 1U; })) << logs->sink->all();
        }
    }
}

// A client writing the value that is stored already gets its priority slot relinquished as after any
// other write, though no register update follows.
TEST_F(BacnetObjServiceTest, WriteOfTheStoredValueRelinquishesTheClientsSlot) {
    createSensor(kOwnEui, true);
    startManager(false, true);
    using namespace bacnet;
    struct Case {
        const char* codecKey;
        BACNET_OBJECT_TYPE type;
        bridge::model::RegisterDbValue value;
        // Puts the value into slot 8 as the library does before it calls back. The step is needed
        // because onStackWrite is called directly here and would otherwise find no slot to
        // relinquish.
        std::function<bool()> command;
    };
    const Case cases[] = {
        {"setpoint", OBJECT_ANALOG_OUTPUT, 21.5,
         [] { return Analog_Output_Present_Value_Set(1000, 21.5F, 8); }},
        {"enabled", OBJECT_BINARY_VALUE, std::int32_t{1},
         [] { return Binary_Value_Present_Value_Set(1000, BINARY_ACTIVE, 8); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codecKey);
        const auto list = objects().objectsOfRegister(registerId(kOwnEui, c.codecKey));
        ASSERT_EQ(list.size(), 1U);
        // A changed value: the register update that follows relinquishes the slot.
        {
            DeviceIndexGuard guard(*manager, 0);
            ASSERT_TRUE(c.command());
        }
        ASSERT_EQ(objects().onStackWrite(list.front().get(), 1000, c.value), bacnet::WriteOutcome::Kept)
            << logs->sink->all();
        // The update comes through the bridge after the write has returned, so the slot is waited
        // for.
        ASSERT_TRUE(waitFor([&] { return read(0, c.type, 1000, PROP_PRIORITY_ARRAY, 8) == "00"; }))
            << logs->sink->all();
        // The same value again: relinquished at once.
        {
            DeviceIndexGuard guard(*manager, 0);
            ASSERT_TRUE(c.command());
        }
        ASSERT_EQ(objects().onStackWrite(list.front().get(), 1000, c.value), bacnet::WriteOutcome::Kept)
            << logs->sink->all();
        // Read without waiting: with an unchanged value the slot must already be empty when
        // onStackWrite returns.
        EXPECT_EQ(read(0, c.type, 1000, PROP_PRIORITY_ARRAY, 8), "00");
        EXPECT_EQ(read(0, c.type, 1000, PROP_CURRENT_COMMAND_PRIORITY), "2110");
    }
}

// A client writes false at priority 16 over a register that held true, then relinquishes priority
// 16, before or after the write's register update came: the object shows the register's latest value,
// nothing older is stored, and no downlink carries the value the object was made with.
TEST_F(BacnetObjServiceTest, ARelinquishSendsTheSensorNoOlderValue) {
    using namespace bacnet;
    createSensor(kOwnEui, true);
    // Set before the start so that the object is created with true. That is the older value which
    // must not come back when slot 16 is emptied.
    execSql("UPDATE regs SET value = 1 WHERE codec_key = 'enabled'");
    startManager(false, true);
    const RunningManagerScope running(*manager);
    auto write = [&](const std::vector<std::uint8_t>& data) {
        return writePresentValue(OBJECT_BINARY_VALUE, 1000, data, 16);
    };
    // Present values as a client encodes them: 0x91 is an Enumerated of one byte, followed by 0 or
    // 1. The single 0x00 further down is a Null, which in BACnet empties the slot of the given
    // priority instead of writing a value.
    const std::vector<std::uint8_t> inactive = {0x91, 0x00};
    const std::vector<std::uint8_t> active = {0x91, 0x01};
    const std::vector<std::uint8_t> null = {0x00};
    // The log line of an applied update serves as the sign that it came. The lines are counted and
    // compared with an earlier count, since those of the round before are still in the log.
    auto updates = [&] { return loggedCount("DEBUG BV object instance 1000 new value is INACTIVE"); };
    auto activeShown = [&] { return loggedCount("DEBUG BV object instance 1000 new value is ACTIVE"); };
    for (const bool afterUpdate : {false, true}) {
        SCOPED_TRACE(afterUpdate ? "relinquished after the register update" : "relinquished at once");
        // The register holds true, as the object shows, its update applied.
        const int activeBefore = activeShown();
        ASSERT_TRUE(write(active)) << logs->sink->all();
        ASSERT_TRUE(waitFor([&] { return activeShown() > activeBefore; })) << logs->sink->all();
        ASSERT_TRUE(write(null)) << logs->sink->all();
        ASSERT_EQ(storedValue(kOwnEui, "enabled"), 1.0);
        // With slot 16 empty the object shows its relinquish default, so that has to follow the
        // register: 9101 is ACTIVE, like the stored 1.
        ASSERT_EQ(read(0, OBJECT_BINARY_VALUE, 1000, PROP_RELINQUISH_DEFAULT), "9101");
        // The downlink of the true written above has to be out before the journal is cleared, or
        // it would be found below as an older value sent after the write.
        ASSERT_TRUE(waitFor([&] { return worker->waiting() == 0; }));
        standIn->clearJournal();
        const int updatesBefore = updates();

        ASSERT_TRUE(write(inactive)) << logs->sink->all();
        EXPECT_EQ(storedValue(kOwnEui, "enabled"), 0.0);
        if (afterUpdate) {
            ASSERT_TRUE(waitFor([&] { return updates() > updatesBefore; })) << logs->sink->all();
        }
        ASSERT_TRUE(write(null)) << logs->sink->all();
        // Emptying the slot makes the object fall back to its default. If that were still true,
        // the fall would look like a client's change and be stored and sent.
        EXPECT_EQ(storedValue(kOwnEui, "enabled"), 0.0) << "the older value was stored again";
        EXPECT_EQ(read(0, OBJECT_BINARY_VALUE, 1000, PROP_PRESENT_VALUE), "9100");
        EXPECT_EQ(read(0, OBJECT_BINARY_VALUE, 1000, PROP_RELINQUISH_DEFAULT), "9100");
        // The write's own update, when it comes, keeps it so.
        ASSERT_TRUE(waitFor([&] { return updates() > updatesBefore; })) << logs->sink->all();
        EXPECT_EQ(read(0, OBJECT_BINARY_VALUE, 1000, PROP_PRESENT_VALUE), "9100");
        EXPECT_EQ(read(0, OBJECT_BINARY_VALUE, 1000, PROP_RELINQUISH_DEFAULT), "9100");
        // The write's downlink went out, and none carries the older value.
        ASSERT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) >= 1U && worker->waiting() == 0; }));
        for (const double sent : enqueuedValues("enabled")) {
            EXPECT_EQ(sent, 0.0);
        }
    }
}

// A client writes a new value at priority 8, 12 or 16 of an Analog Output, Binary Output or Binary
// Value and relinquishes that priority at once, or once the write's register update came: the object
// shows the value written last, the store keeps it, and no downlink carries the value from before.
TEST_F(BacnetObjServiceTest, ARelinquishAtAnyPriorityFallsToTheValueWrittenLast) {
    using namespace bacnet;
    createSensor(kOwnEui, true);
    startManager(false, true);
    const RunningManagerScope running(*manager);
    struct Object {
        const char* codecKey;
        BACNET_OBJECT_TYPE type;
        const char* before;  // as stored
        double written;
        std::vector<std::uint8_t> encoded;  // the written value
        const char* shownBefore;
        const char* shownWritten;
    };
    // The three forms of the written value have to agree in each row: 25.0 as a number, as the
    // encoded bytes and as the text read back, 4441c80000. The value from before must differ from
    // it, or a fall back to it would go unnoticed.
    const Object objectsTable[] = {
        {"setpoint",
         OBJECT_ANALOG_OUTPUT,
         "20",
         25.0,
         {0x44, 0x41, 0xc8, 0x00, 0x00},
         "4441a00000",
         "4441c80000"},
        {"relay", OBJECT_BINARY_OUTPUT, "1", 0.0, {0x91, 0x00}, "9101", "9100"},
        {"enabled", OBJECT_BINARY_VALUE, "1", 0.0, {0x91, 0x00}, "9101", "9100"},
    };
    const std::vector<std::uint8_t> null = {0x00};
    for (const auto& o : objectsTable) {
        const auto id = registerId(kOwnEui, o.codecKey);
        for (const unsigned priority : {8U, 12U, 16U}) {
            for (const bool afterUpdate : {false, true}) {
                SCOPED_TRACE(
                    std::string(o.codecKey) + " at priority " + std::to_string(priority) +
                    (afterUpdate ? ", relinquished after the register update" : ", relinquished at once"));
                // The register holds the value from before and the object shows it from priority 16. A
                // refresh still under way ends before this one starts, so nothing older follows.
                ASSERT_TRUE(waitFor([&] { return worker->waiting() == 0; }));
                // Written straight to the store, so the value from before causes no downlink of
                // its own that could be found in the journal later.
                execSql(std::string("UPDATE regs SET value = ") + o.before +
                        " WHERE id = " + std::to_string(id));
                objects().refreshRegisters({id});
                ASSERT_EQ(read(0, o.type, 1000, PROP_PRESENT_VALUE), o.shownBefore);
                // Priority 16 in command means that no slot above it is left over from the run
                // before.
                ASSERT_EQ(read(0, o.type, 1000, PROP_CURRENT_COMMAND_PRIORITY), "2110");
                standIn->clearJournal();

                ASSERT_TRUE(writePresentValue(o.type, 1000, o.encoded, priority)) << logs->sink->all();
                // The value is in the store as soon as the write returns, also when the object's
                // slots still hold the older one.
                EXPECT_EQ(storedValue(kOwnEui, o.codecKey), o.written);
                if (afterUpdate) {
                    // The write's own update, as "bridge/regs/updated" brings it.
                    objects().refreshRegisters({id});
                }
                ASSERT_TRUE(writePresentValue(o.type, 1000, null, priority)) << logs->sink->all();
                EXPECT_EQ(storedValue(kOwnEui, o.codecKey), o.written) << "the older value was stored again";
                // This is read before any further refresh, so with "relinquished at once" the
                // right value has to come from the write itself and not from its update.
                EXPECT_EQ(read(0, o.type, 1000, PROP_PRESENT_VALUE), o.shownWritten);
                // The write's update, whenever it comes, keeps it so.
                objects().refreshRegisters({id});
                EXPECT_EQ(read(0, o.type, 1000, PROP_PRESENT_VALUE), o.shownWritten);
                ASSERT_TRUE(waitFor([&] {
                    return standIn->callCount(kEnqueue) >= 1U && worker->waiting() == 0;
                })) << logs->sink->all();
                // The journal was cleared before the write and the worker has nothing left, so
                // these are all the values the write and the relinquish have sent.
                for (const double sent : enqueuedValues(o.codecKey)) {
                    EXPECT_EQ(sent, o.written);
                }
            }
        }
    }
}

// A refresh that read the store just before a client's write was stored does not put the older value
// back over the write; the write's own update follows with the written value.
TEST_F(BacnetObjServiceTest, ARefreshReadBeforeAWriteLeavesTheWriteStanding) {
    createSensor(kOwnEui, true);
    startManager(false, true);
    using namespace bacnet;
    const auto id = registerId(kOwnEui, "setpoint");
    const auto list = objects().objectsOfRegister(id);
    ASSERT_EQ(list.size(), 1U);
    const auto before = read(0, OBJECT_ANALOG_OUTPUT, 1000, PROP_PRESENT_VALUE);
    // From here on the batch holds the set point from before the write, and it is applied only
    // after 27.5 has been stored.
    const auto batch = objects().readRefresh({id});
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->values.size(), 1U);
    // The client's write of 27.5 at priority 8, as the library makes it: its slot, then the callback.
    {
        DeviceIndexGuard guard(*manager, 0);
        ASSERT_TRUE(Analog_Output_Present_Value_Set(1000, 27.5F, 8));
    }
    ASSERT_EQ(objects().onStackWrite(list.front().get(), 1000, 27.5), bacnet::WriteOutcome::Kept)
        << logs->sink->all();
    // The outdated value is passed over: the object goes on showing 27.5 (4441dc0000).
    objects().applyRefresh(*batch);
    EXPECT_EQ(read(0, OBJECT_ANALOG_OUTPUT, 1000, PROP_PRESENT_VALUE), "4441dc0000") << "was " << before;
    // Both conditions are read in one go, since the write's own update has to end with 27.5 in
    // slot 16 and slot 8 empty. One alone could also be true halfway.
    EXPECT_TRUE(waitFor([&] {
        return read(0, OBJECT_ANALOG_OUTPUT, 1000, PROP_PRIORITY_ARRAY, 16) == "4441dc0000" &&
               read(0, OBJECT_ANALOG_OUTPUT, 1000, PROP_PRIORITY_ARRAY, 8) == "00";
    })) << logs->sink->all();
    // A refresh read after the write applies as ever.
    execSql("UPDATE regs SET value = 19 WHERE id = " + std::to_string(id));
    // Passing over an outdated batch must not shut out later ones: this refresh reads the store
    // after the write, and 19.0 (4441980000) is taken.
    objects().refreshRegisters({id});
    EXPECT_EQ(read(0, OBJECT_ANALOG_OUTPUT, 1000, PROP_PRESENT_VALUE), "4441980000");
}

// A deleted sensor's subscriptions go with its objects: a new sensor given the same object numbers
// sends nothing to the old subscriber.
TEST_F(BacnetObjServiceTest, DeletedSensorTakesItsSubscriptionsAlong) {
    createSensor(kOwnEui, true);
    startManager(false);
    subscribe(0, 1000);
    ASSERT_EQ(subscriptions(0), 1U) << logs->sink->all();
    const auto isNotification = [](const bacnet::MemoryDatalink::Frame& frame) {
        const auto& n = frame.npdu;
        // A local NPDU without addresses, then an unconfirmed COV notification.
        return n.size() > 3 && (n[1] & 0x28) == 0 && n[2] == 0x10 && n[3] == 0x02;
    };
    bool notified = false;
    bacnet::MemoryDatalink::Frame frame;
    const auto end = std::chrono::steady_clock::now() + qim::testing::kPatience;
    while (!notified && std::chrono::steady_clock::now() < end) {
        // Other frames may come before the notification; they are taken and dropped until it
        // arrives or the time is up. It has to be taken here, or it would be counted against the
        // new sensor below.
        notified = client->takeFrame(frame, std::chrono::milliseconds(500)) && isNotification(frame);
    }
    ASSERT_TRUE(notified) << "the first notification of the subscription";

    ASSERT_EQ(stack->core->getBridgeManager().deleteDevice(kOwnEui), bridge::core::BridgeStatus::Success);
    ASSERT_TRUE(waitFor([&] { return objectList(0).size() == 2; })) << logs->sink->all();
    EXPECT_EQ(subscriptions(0), 0U);
    // Index 0 again, so the new sensor gets the very object numbers the deleted one had, and a
    // subscription left behind would now match its Analog Input 1000.
    createSensor(kOwnEui2, true, 0);
    ASSERT_TRUE(waitFor([&] { return objectName(0, bacnet::OBJECT_ANALOG_INPUT, 1000) == "Temperature #1"; }))
        << logs->sink->all();
    // The new sensor's value changes: nobody subscribed to it.
    const auto list = objects().objectsOfRegister(registerId(kOwnEui2, "temperature"));
    ASSERT_EQ(list.size(), 1U);
    ASSERT_TRUE(list.front()->updateFromBridge(31.0, *manager)) << logs->sink->all();
    // Each frame starts the wait of 6 seconds anew, so the loop ends only after 6 seconds without
    // any frame.
    while (client->takeFrame(frame, std::chrono::seconds(6))) {
        EXPECT_FALSE(isNotification(frame));
    }
    EXPECT_EQ(subscriptions(0), 0U);
}

// Writes that ChirpStack refuses wait as one downlink of their sensor, recorded in the store: the next
// program start sends it.
TEST_F(BacnetObjServiceTest, RefusedWritesWaitAsOneDownlinkThatTheNextStartSends) {
    createSensor(kOwnEui, true);
    startManager(false, true);
    standIn->clearJournal();
    // From here every enqueue call fails, while the client's writes are still answered with Kept:
    // they are stored, and the sending is the worker's task.
    standIn->injectStatus(kEnqueue, grpc::StatusCode::UNAVAILABLE, "ChirpStack is down");
    const auto setpoint = objects().objectsOfRegister(registerId(kOwnEui, "setpoint"));
    const auto enabled = objects().objectsOfRegister(registerId(kOwnEui, "enabled"));
    ASSERT_EQ(setpoint.size(), 1U);
    ASSERT_EQ(enabled.size(), 1U);
    EXPECT_EQ(objects().onStackWrite(setpoint.front().get(), setpoint.front()->instance(), 24.5),
              bacnet::WriteOutcome::Kept);
    EXPECT_EQ(objects().onStackWrite(enabled.front().get(), enabled.front()->instance(), std::int32_t{1}),
              bacnet::WriteOutcome::Kept);
    // A write that comes while the first attempt is under way waits beside it until that attempt fails.
    EXPECT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) >= 1 && worker->waiting() == 1U; }))
        << worker->waiting() << "\n"
        << logs->sink->all();

    // The program stops while ChirpStack still refuses, and starts again once it is back.
    worker->stop();
    EXPECT_TRUE(
        logged(std::string("WARN Stopping with 1 configuration downlink(s) not sent, kept for the next "
                           "start: ") +
               kOwnEui))
        << logs->sink->all();
    // The refusals end only after the old worker has stopped, so none of its attempts can be the
    // one that succeeds.
    standIn->clearInjections();
    standIn->clearJournal();
    auto& core = *stack->core;
    // Stands for the next start of the program: a new worker over the same store, which knows of
    // the downlink only through what was recorded there.
    auto next = std::make_unique<bridge::core::BridgeDownlinkWorker>(
        logs->manager, core.getBridgeDbManager(), core.getBridgeManager().getDownlinkService());
    ASSERT_TRUE(next->start()) << logs->sink->all();
    // The manager gets the new worker before the old one is destroyed by the assignment that
    // follows; the other way round it would hold a pointer to a worker that is gone.
    manager->setDownlinkWorker(next.get());
    worker = std::move(next);
    // One call is enough for both writes, and nothing is left waiting after it.
    EXPECT_TRUE(waitFor([&] { return standIn->callCount(kEnqueue) == 1 && worker->waiting() == 0; }))
        << logs->sink->all();
    EXPECT_EQ(storedValue(kOwnEui, "setpoint"), 24.5);
    EXPECT_EQ(storedValue(kOwnEui, "enabled"), 1.0);
}

TEST_F(BacnetObjServiceTest, HiderInstalledTwiceForwardsToTheModule) {
    createSensor(kOwnEui, true);
    startManager(false);
    {
        // Install changes what the library calls for an object type while the manager is running
        // on the same stack, so the stack's mutex is held for both calls.
        std::lock_guard<std::recursive_mutex> lock(manager->stackMutex());
        logs->sink->clear();
        EXPECT_TRUE(BiPropHider::Install(objects().logger()));
        EXPECT_TRUE(BiPropHider::Install(objects().logger()));
    }
    EXPECT_EQ(loggedCount("DEBUG Installed property hider for object type binary-input, hiding 2 properties"),
              2);
    using namespace bacnet;
    // Error class 2, property, with code 32, unknown-property: a hidden property is answered as if
    // the object did not have it.
    EXPECT_EQ(read(0, OBJECT_BINARY_INPUT, 1000, PROP_ACTIVE_TEXT), "error 2/32");
    EXPECT_TRUE(logged("DEBUG Rejecting read of hidden property active-text of binary-input 1000"));
    EXPECT_EQ(read(0, OBJECT_BINARY_OUTPUT, 1000, PROP_INACTIVE_TEXT), "error 2/32");
    // A property that is not hidden has to get through to the object's own module, also with the
    // hider installed twice.
    EXPECT_EQ(read(0, OBJECT_BINARY_INPUT, 1000, PROP_PRESENT_VALUE), "9100");
    struct Case {
        BACNET_OBJECT_TYPE type;
        std::vector<int> optional;
    };
    const Case cases[] = {
        {OBJECT_BINARY_INPUT, {103, 28}},
        {OBJECT_BINARY_OUTPUT, {103, 28}},
        {OBJECT_BINARY_VALUE, {28, 103, 87, 104, 431}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const PropertyLists lists = Device_Objects_Property_List(c.type);
        std::vector<int> optional;
        // The library's property lists end with -1, and an object type without optional properties
        // may have no list at all.
        for (const int* p = lists.optional; p != nullptr && *p != -1; ++p) {
            optional.push_back(*p);
        }
        // Order counts as well as content. The hidden texts have to be gone from the list, too, or
        // a client would be offered properties whose reads are then refused.
        EXPECT_EQ(optional, c.optional);
    }
}

// The limit includes the three dots, so a text that is too long keeps at most limit minus 3 bytes:
// 60 of 63, or 28 of 31. A text of exactly the limit stays whole.
TEST_F(BacnetObjServiceTest, TextsAreCutOnCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string want;
    };
    const std::string e = "\xc3\xa9";         // é, two bytes
    const std::string euro = "\xe2\x82\xac";  // €, three bytes
    std::string thirtyFiveE;
    std::string thirtyE;
    for (int i = 0; i < 35; ++i) thirtyFiveE += e;
    for (int i = 0; i < 30; ++i) thirtyE += e;
    std::string aAndEuros = "a";
    std::string aAndNineteenEuros = "a";
    // 1 + 30 * 3 = 91 bytes, so the text has to be cut. Of the 60 bytes left beside the dots, 1 +
    // 19 * 3 = 58 are used; a twentieth euro sign would end at byte 61, so the cut falls back and
    // the result has 61 bytes, not 63.
    for (int i = 0; i < 30; ++i) aAndEuros += euro;
    for (int i = 0; i < 19; ++i) aAndNineteenEuros += euro;
    const Case cases[] = {
        {"31 ASCII bytes stay", std::string(31, 'n'), 31, std::string(31, 'n')},
        {"32 ASCII bytes", std::string(32, 'n'), 31, std::string(28, 'n') + "..."},
        {"70 ASCII bytes", std::string(70, 'l'), 63, std::string(60, 'l') + "..."},
        {"two-byte characters", thirtyFiveE, 63, thirtyE + "..."},
        {"a cut inside a three-byte character", aAndEuros, 63, aAndNineteenEuros + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cut = AbsBacnetViewModeService::Truncate(c.text, c.limit);
        EXPECT_EQ(cut, c.want);
        // A cut inside a character would leave half of it behind, which is not valid UTF-8.
        EXPECT_TRUE(foundation::StringUtil::IsValidUtf8(cut));
    }
}

TEST_F(BacnetObjServiceTest, EverySubscriberHearsOfAnUpdateWithinMoments) {
    createSensor(kOwnEui, true);
    startManager(false);
    using namespace bacnet;
    // 128 subscriptions to "Temperature #1" (AI 1000), the most one device holds, from one client.
    constexpr std::uint32_t kSubscribers = 128;
    BacnetAddress node{};
    node.mac_len = 1;
    node.mac[0] = 1;
    // The process identifier is what tells one client's subscriptions to the same object apart, so
    // the 128 numbers make 128 subscriptions. The number also serves as the invoke ID, a single
    // byte, which it fits.
    for (std::uint32_t pid = 1; pid <= kSubscribers; ++pid) {
        std::uint8_t apdu[64];
        Writer w(apdu);
        BACNET_SUBSCRIBE_COV_DATA data;
        data.subscriberProcessIdentifier = pid;
        data.monitoredObjectIdentifier = ObjectId{OBJECT_ANALOG_INPUT, 1000};
        // A lifetime of 0 means without end, so no subscription can run out during the test.
        data.lifetime = 0;
        encodeSubscribeCovRequest(w, static_cast<std::uint8_t>(pid), data);
        // Version 1 of the network layer, then a control byte that says a reply is expected and no
        // addresses follow.
        std::vector<std::uint8_t> npdu = {0x01, 0x04};
        npdu.insert(npdu.end(), w.written().begin(), w.written().end());
        client->sendPdu(node, npdu);
    }
    // A machine that moved one subscription a step per loop pass took minutes for this; the deadlines
    // are generous, not a speed goal.
    auto heard = [&](float value, std::chrono::seconds limit) {
        std::set<std::uint32_t> pids;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pids.size() < kSubscribers && std::chrono::steady_clock::now() < until) {
            for (const auto& h : TakeCovNotifications(*client, 100ms)) {
                if (h.value == value) pids.insert(h.process);
            }
        }
        return pids.size();
    };
    const auto first = read(0, OBJECT_ANALOG_INPUT, 1000, PROP_PRESENT_VALUE);
    // Makes sure that a Real was read, not an error text, before its value is used as the one to
    // wait for.
    ASSERT_EQ(first.substr(0, 2), "44") << first;
    float before = 0;
    {
        DeviceIndexGuard guard(*manager, 0);
        // Taken from the library as a float and not decoded from the text, so that it equals the
        // notified value exactly.
        before = Analog_Input_Present_Value(1000);
    }
    // Each new subscription is told the current value once. These have to be taken in before the
    // change, so that the second count starts from an empty line.
    EXPECT_EQ(heard(before, 10s), kSubscribers) << "first notifications";

    const auto id = registerId(kOwnEui, "temperature");
    execSql("UPDATE regs SET value = 77.25 WHERE id = " + std::to_string(id));
    // The event carries only the register's ID and the manager reads the value from the store,
    // which is why the store is changed first.
    ASSERT_TRUE(stack->events->publishRegistersUpdate({id}));
    // 77.25 has an exact float form, so comparing with == holds after its way through the store,
    // the object and the notification.
    EXPECT_EQ(heard(77.25F, 10s), kSubscribers) << logs->sink->all();
}

}  // namespace
}  // namespace qim::bacnetgate::testing
