// README.md and docs/bacnet-gate.md against bacnet-gate: the object and device names the documents give
// as examples are the names the gate gives the local run's two sensors (the README's worked example), in
// object mode and in device mode. Integrators build their point lists from these names.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/bacnet-gate/tests/BacnetBridgeFixture.h"
#include "bacnet/stack/Stack.h"
#include "bridge/core/BridgeStatus.h"
#include "testing/TempRoot.h"

namespace qim::bacnetgate::testing {
namespace {

constexpr const char* kMakerEui = "70b3d57ed0000001";  // the maker's, index 0: global index 1
constexpr const char* kDoorEui = "a84041000000d001";   // third-party, index 0: global index 501
constexpr std::uint32_t kMakerDevice = 10001;
constexpr std::uint32_t kDoorDevice = 20001;

std::string FileText(const std::string& relative) {
    std::ifstream file(qim::testing::SourceDir() / relative);
    EXPECT_TRUE(file.good()) << relative;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every quoted text of the document that ends in " #" and a number, as the examples of names do; quotes
// pair within a line.
std::set<std::string> QuotedNames(const std::string& text) {
    std::set<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        for (auto open = line.find('"'); open != std::string::npos; open = line.find('"', open + 1)) {
            const auto close = line.find('"', open + 1);
            if (close == std::string::npos) {
                break;
            }
            const std::string quoted = line.substr(open + 1, close - open - 1);
            const auto hash = quoted.rfind(" #");
            if (hash != std::string::npos && hash + 2 < quoted.size() &&
                quoted.find_first_not_of("0123456789", hash + 2) == std::string::npos) {
                names.insert(quoted);
            }
            open = close;
        }
    }
    return names;
}

// One object of the two sensors: where it is in each mode, and the name the documents give it.
struct NamedObject {
    const char* what;
    bacnet::BACNET_OBJECT_TYPE type;
    std::uint32_t objectModeInstance;  // in the gateway device
    std::uint32_t device;              // its virtual device in device mode
    std::uint32_t deviceModeInstance;
    const char* name;
};

const NamedObject kObjects[] = {
    {"analog input", bacnet::OBJECT_ANALOG_INPUT, 1000, kMakerDevice, 0, "Temperature #1"},
    {"binary input", bacnet::OBJECT_BINARY_INPUT, 1000, kMakerDevice, 0, "Door open #1"},
    {"third-party binary input", bacnet::OBJECT_BINARY_INPUT, 501000, kDoorDevice, 0, "Door open #501"},
    {"accumulator", bacnet::OBJECT_ACCUMULATOR, 501000, kDoorDevice, 0, "Openings #501"},
    {"accumulator's high word", bacnet::OBJECT_ANALOG_INPUT, 501000, kDoorDevice, 0,
     "Openings_HighWord #501"},
    {"accumulator's low word", bacnet::OBJECT_ANALOG_INPUT, 501001, kDoorDevice, 1, "Openings_LowWord #501"},
};

class BacnetNamesDocumentTest : public BacnetBridgeTest {
protected:
    void SetUp() override {
        BacnetBridgeTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const std::string maker = standIn->addDeviceProfile(qim::testing::SensorProfile(
            tenantId, "example-th-sensor", FileText("share/mapping/example-th-sensor/mapping.json"), true,
            "TRUE"));
        const std::string door = standIn->addDeviceProfile(qim::testing::SensorProfile(
            tenantId, "door-contact", FileText("scripts/local/door-contact-mapping.json"), false, "FALSE"));
        ASSERT_EQ(stack->createSensor(*standIn, kMakerEui, maker, std::nullopt),
                  bridge::core::BridgeStatus::Success)
            << logs->sink->all();
        ASSERT_EQ(stack->createSensor(*standIn, kDoorEui, door, std::nullopt),
                  bridge::core::BridgeStatus::Success)
            << logs->sink->all();
    }

    // Every name the gate gives in the mode it runs: the objects' and, in device mode, the devices'.
    std::set<std::string> allNames(bool deviceMode) {
        std::set<std::string> names;
        const std::uint16_t devices = deviceMode ? 3 : 1;
        for (std::uint16_t index = 0; index < devices; ++index) {
            for (const auto& id : objectList(index)) {
                names.insert(
                    objectName(index, static_cast<bacnet::BACNET_OBJECT_TYPE>(id.type), id.instance));
            }
        }
        return names;
    }

    // The routed device record of each virtual device instance.
    std::map<std::uint32_t, std::uint16_t> deviceIndexes() {
        std::map<std::uint32_t, std::uint16_t> indexes;
        for (std::uint16_t index = 1; index < 3; ++index) {
            for (const auto& id : objectList(index)) {
                if (id.type == bacnet::OBJECT_DEVICE) {
                    indexes[id.instance] = index;
                }
            }
        }
        return indexes;
    }

    // The names the documents give, with the objects' in the gate's mode.
    void expectTheDocumentsNames(bool deviceMode) {
        const std::set<std::string> readme = QuotedNames(FileText("README.md"));
        const std::set<std::string> document = QuotedNames(FileText("docs/bacnet-gate.md"));
        for (const auto& object : kObjects) {
            EXPECT_EQ(document.count(object.name), 1U) << "docs/bacnet-gate.md does not give " << object.name;
        }
        EXPECT_EQ(readme.count("Temperature #1"), 1U);
        EXPECT_EQ(readme.count("Openings_HighWord #501"), 1U);

        startManager(deviceMode);
        ASSERT_FALSE(HasFatalFailure());
        const auto indexes = deviceMode ? deviceIndexes() : std::map<std::uint32_t, std::uint16_t>{};
        if (deviceMode) {
            ASSERT_EQ(indexes.size(), 2U);
            ASSERT_EQ(indexes.count(kMakerDevice), 1U);
            ASSERT_EQ(indexes.count(kDoorDevice), 1U);
            EXPECT_EQ(objectName(indexes.at(kMakerDevice), bacnet::OBJECT_DEVICE, kMakerDevice), "QO-TX #1");
            EXPECT_EQ(objectName(indexes.at(kDoorDevice), bacnet::OBJECT_DEVICE, kDoorDevice), "TP-TX #501");
        }
        for (const auto& object : kObjects) {
            SCOPED_TRACE(object.what);
            if (deviceMode) {
                EXPECT_EQ(objectName(indexes.at(object.device), object.type, object.deviceModeInstance),
                          object.name);
            } else {
                EXPECT_EQ(objectName(0, object.type, object.objectModeInstance), object.name);
            }
        }
        // Every name the documents give is one the gate gives; the virtual devices' only in device mode.
        const std::set<std::string> given = allNames(deviceMode);
        for (const auto* quoted : {&readme, &document}) {
            for (const auto& name : *quoted) {
                const bool deviceName = name.rfind("QO-TX #", 0) == 0 || name.rfind("TP-TX #", 0) == 0;
                if (deviceName && !deviceMode) {
                    continue;
                }
                EXPECT_EQ(given.count(name), 1U) << "documented, not given: " << name;
            }
        }
    }
};

TEST_F(BacnetNamesDocumentTest, ObjectModeGivesTheDocumentsNames) { expectTheDocumentsNames(false); }

TEST_F(BacnetNamesDocumentTest, DeviceModeGivesTheDocumentsNames) { expectTheDocumentsNames(true); }

}  // namespace
}  // namespace qim::bacnetgate::testing
