/*
 * Checks the CSV form of a sensor profile's properties, a header line and one line of values
 * separated by semicolons, in both directions. The writing tests fix the exact bytes, the round
 * trip feeds toCsv into FromCsv, and two tables cover hand-made files that are accepted or
 * refused. FromCsv returns the props or an error, and separately the profile name, which can be
 * known even when the props are refused. Log lines are checked as well: accepted files leave none,
 * and refused ones leave exactly the warnings listed.
 */
#include "apps/panel-server/services/bundle/ThirdPartySensorProfilePropsCsv.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/tests/ModelTestSupport.h"
#include "testing/RecordingLogger.h"

namespace qim::panel {
namespace {

using bridge::model::ConfirmDownlinks;
using testing::ScopedRootLogger;

// The UTF-8 byte-order mark. The writer puts it first, and the reader takes files with or without
// it.
const std::string kBom = "\xEF\xBB\xBF";
// The columns in the order the writer uses. The text ends in a newline, so a line of values can be
// appended directly.
const std::string kHeader =
    "Profile name;LoRaWAN class;LoRaWAN version;Regional parameters;Join type;Confirmed downlinks\n";

// The numbers are the models' internal values. As the next test shows, they are written as class
// C, version 1.0.3, RP002_1_0_2, OTAA and true.
ThirdPartySensorProfilePropsCsv Props(std::string name) {
    return {std::move(name),       SensorClassType(1), LoraWanVersion(3),
            RegionalParameters(4), SensorJoinType(1),  ConfirmDownlinks(true)};
}

TEST(ThirdPartySensorProfilePropsCsv, WritesMarkHeaderAndValues) {
    ScopedRootLogger root;
    EXPECT_EQ(Props("Door sensor").toCsv(), kBom + kHeader + "Door sensor;C;1.0.3;RP002_1_0_2;OTAA;true\n");
    const ThirdPartySensorProfilePropsCsv plain("x", SensorClassType(0), LoraWanVersion(5),
                                                RegionalParameters(0), SensorJoinType(0),
                                                ConfirmDownlinks(false));
    // The values come as separate texts, before they are joined and without mark or header. The
    // numbers differ from those in Props to cover other entries: version 5 is "1.1.0", and 0 is
    // "A" for the class as well as for the regional parameters.
    EXPECT_EQ(plain.toCsvValues(), (std::vector<std::string>{"x", "A", "1.1.0", "A", "NONE", "false"}));
    // toCsv and toCsvValues take no logger, so a complaint about an unknown value is looked for in
    // the root logger.
    EXPECT_TRUE(root.logger->lines().empty()) << root.logger->all();
}

// The id, the sensor type, the codec and the mapping have no column, so the props equal those made
// from the name and the five settings.
TEST(ThirdPartySensorProfilePropsCsv, FromSensorProfile) {
    ScopedRootLogger root;
    const SensorProfileData profile(ProfileId::FromString("ID-1").value(), "Door sensor",
                                    SensorType(SensorType::Type::ThirdParty), SensorJoinType(1),
                                    SensorClassType(1), LoraWanVersion(3), ConfirmDownlinks(true), "codec",
                                    "{}", RegionalParameters(4));
    const auto props = ThirdPartySensorProfilePropsCsv::FromSensorProfile(profile);
    EXPECT_TRUE(props == Props("Door sensor"));
    EXPECT_EQ(props.toCsv(), kBom + kHeader + "Door sensor;C;1.0.3;RP002_1_0_2;OTAA;true\n");
}

// These names break a writer that doesn't quote: "a;b" would become two fields, "two\nlines" two
// lines of values, and " padded " would lose its blanks when read.
TEST(ThirdPartySensorProfilePropsCsv, ReadsBackWhatItWrote) {
    ScopedRootLogger root;
    for (const std::string name :
         {"Door sensor", "a;b", "say \"hi\"", "two\nlines", " padded ", "caf\xC3\xA9"}) {
        SCOPED_TRACE(name);
        qim::testing::RecordingLogger logger;
        const auto result = ThirdPartySensorProfilePropsCsv::FromCsv(Props(name).toCsv(), logger);
        EXPECT_EQ(result.error, "");
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(result.props);
        EXPECT_TRUE(*result.props == Props(name));
        EXPECT_EQ(result.profileName, name);
        EXPECT_TRUE(logger.lines().empty()) << logger.all();
    }
}

// The reader finds columns by header text, whatever their order or letter case, and ignores extra
// ones. Apart from the name, the files carry the same settings, so one set of checks serves the
// whole table.
TEST(ThirdPartySensorProfilePropsCsv, AcceptsHandMadeFiles) {
    struct Case {
        const char* name;
        std::string text;
        std::string profileName;
    };
    // Header and values are shuffled alike: " otaa " stands under "Join type" and must be read as
    // OTAA, while "anything" belongs to the extra column "Notes" and is dropped.
    const std::string kShuffled =
        "Join type; Notes ;LoRaWAN CLASS;Profile name;Confirmed downlinks;regional parameters;LoRaWAN "
        "version\n"
        " otaa ;anything; c ;Door sensor;TRUE;rp002_1_0_3;1.0.3\n";
    const std::vector<Case> kCases = {
        {"shuffled columns with an extra one", kShuffled, "Door sensor"},
        {"without byte-order mark", kHeader + "Door sensor;C;1.0.3;RP002_1_0_3;otaa;true\n", "Door sensor"},
        {"CRLF line ends",
         kBom + "Profile name;LoRaWAN class;LoRaWAN version;Regional parameters;Join type;"
                "Confirmed downlinks\r\nDoor sensor;C;1.0.3;RP002_1_0_3;OTAA;true\r\n",
         "Door sensor"},
        {"blank and separator-only lines",
         "\n" + kHeader + "\n ; ;;\n\nDoor sensor;C;1.0.3;RP002_1_0_3;OTAA;true\n;;\n", "Door sensor"},
        {"header in lower case",
         "profile name;lorawan class;lorawan version;regional parameters;join type;"
         "confirmed downlinks\nDoor sensor;C;1.0.3;RP002_1_0_3;OTAA;true",
         "Door sensor"},
        // Unquoted fields are trimmed by the CSV reader at both ends; quotes keep the blanks.
        {"unquoted name with blanks", kHeader + "  Door sensor  ;C;1.0.3;RP002_1_0_3;OTAA;true\n",
         "Door sensor"},
        {"quoted name with blanks", kHeader + "\"  Door sensor  \";C;1.0.3;RP002_1_0_3;OTAA;true\n",
         "  Door sensor  "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        qim::testing::RecordingLogger logger;
        const auto result = ThirdPartySensorProfilePropsCsv::FromCsv(c.text, logger);
        EXPECT_EQ(result.error, "");
        ASSERT_TRUE(result.props);
        const auto& props = *result.props;
        EXPECT_EQ(props.name, c.profileName);
        EXPECT_EQ(result.profileName, c.profileName);
        // 1 is the internal value of class C and, on the next line, of OTAA, as in Props.
        EXPECT_EQ(props.classType.getValue(), 1);
        EXPECT_EQ(props.joinType.getValue(), 1);
        // ToString gets the case's logger too, so the check for an empty log below also covers
        // these conversions.
        EXPECT_EQ(props.loraWanVersion.ToString(logger), "1.0.3");
        EXPECT_EQ(props.regionalParameters.ToString(logger), "RP002_1_0_3");
        EXPECT_TRUE(props.confirmDownlinks.getValue());
        EXPECT_TRUE(logger.lines().empty()) << logger.all();
    }
}

// The cases fix the order of the checks: header line, then the columns, then the number of value
// lines, then the values. "Profile name\nx\ny\n" is wrong in two ways and is reported for its
// missing column, not for its two lines of values.
TEST(ThirdPartySensorProfilePropsCsv, Refusals) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
        // Set when the name is clear despite the error: one name column, one line of values and a
        // name that isn't blank. Two lines of values give nullopt, since neither can be preferred.
        std::optional<std::string> profileName;
        // The complete list of expected log lines; an empty list means that nothing may be logged.
        std::vector<std::string> warnings;
    };
    const std::string kValues = "Door sensor;C;1.0.3;RP002_1_0_3;OTAA;true\n";
    // Adds the line end itself, unlike kValues, which already has one.
    const auto withValue = [&](const std::string& values) { return kHeader + values + "\n"; };
    // Class, join type and regional parameters are quoted in capitals whatever the file had: "b"
    // is reported as 'B' and "abp" as 'ABP'. A short line counts as having empty values, so "Door
    // sensor;C" fails at the version, the first column without a value. RP002_1_0_5 and RP003 get
    // the same kind of error, but just the first leaves a warning.
    const std::vector<Case> kCases = {
        {"empty file", "", "props.csv: no header line", std::nullopt, {}},
        {"blank lines only", kBom + "\n  \n;;\r\n", "props.csv: no header line", std::nullopt, {}},
        {"header alone", kHeader, "props.csv: no line of values", std::nullopt, {}},
        {"two lines of values",
         kHeader + kValues + kValues,
         "props.csv: several lines of values",
         std::nullopt,
         {}},
        {"first missing column in column order",
         "Profile name;LoRaWAN version;Regional parameters;Confirmed downlinks\nDoor sensor;1.0.3;A;true\n",
         "props.csv: missing or duplicated column 'LoRaWAN class'",
         "Door sensor",
         {}},
        {"missing column and no values",
         "Profile name;LoRaWAN class\n",
         "props.csv: missing or duplicated column 'LoRaWAN version'",
         std::nullopt,
         {}},
        {"missing column and several values",
         "Profile name\nx\ny\n",
         "props.csv: missing or duplicated column 'LoRaWAN class'",
         std::nullopt,
         {}},
        {"name column twice",
         "Profile name;LoRaWAN class;LoRaWAN version;Regional parameters;Join type;Confirmed "
         "downlinks;PROFILE NAME\n" +
             kValues,
         "props.csv: missing or duplicated column 'Profile name'",
         std::nullopt,
         {}},
        {"name of blanks",
         withValue("   ;C;1.0.3;RP002_1_0_3;OTAA;true"),
         "props.csv: empty profile name",
         std::nullopt,
         {}},
        {"fewer values than columns",
         withValue("Door sensor;C"),
         "props.csv: invalid LoRaWAN version ''",
         "Door sensor",
         {"WARN LoRaWAN version '' not implemented"}},
        {"class B",
         withValue("Door sensor;b;1.0.3;RP002_1_0_3;OTAA;true"),
         "props.csv: invalid LoRaWAN class 'B'",
         "Door sensor",
         {"WARN Sensor class type 'B' not implemented"}},
        {"version 1.0.5",
         withValue("Door sensor;C;1.0.5;RP002_1_0_3;OTAA;true"),
         "props.csv: invalid LoRaWAN version '1.0.5'",
         "Door sensor",
         {"WARN LoRaWAN version '1.0.5' not implemented"}},
        {"revision ChirpStack knows",
         withValue("Door sensor;C;1.0.3;rp002_1_0_5;OTAA;true"),
         "props.csv: invalid Regional parameters 'RP002_1_0_5'",
         "Door sensor",
         {"WARN Regional parameters 'RP002_1_0_5' not implemented"}},
        {"unknown revision",
         withValue("Door sensor;C;1.0.3;RP003;OTAA;true"),
         "props.csv: invalid Regional parameters 'RP003'",
         "Door sensor",
         {}},
        {"join ABP",
         withValue("Door sensor;C;1.0.3;RP002_1_0_3;abp;true"),
         "props.csv: invalid Join type 'ABP'",
         "Door sensor",
         {"WARN Sensor join type 'ABP' not implemented"}},
        {"confirmed yes",
         withValue("Door sensor;C;1.0.3;RP002_1_0_3;OTAA;yes"),
         "props.csv: invalid Confirmed downlinks 'yes'",
         "Door sensor",
         {}},
        {"confirmed 1",
         withValue("Door sensor;C;1.0.3;RP002_1_0_3;OTAA;1"),
         "props.csv: invalid Confirmed downlinks '1'",
         "Door sensor",
         {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        qim::testing::RecordingLogger logger;
        const auto result = ThirdPartySensorProfilePropsCsv::FromCsv(c.text, logger);
        EXPECT_EQ(result.error, c.error);
        // The props are dropped as a whole: one bad value is enough, and no half-filled object
        // comes back.
        EXPECT_FALSE(result.props);
        EXPECT_EQ(result.profileName, c.profileName);
        // Compares the whole list, so an additional warning fails the case just as a missing one
        // does.
        EXPECT_EQ(logger.plainLines(), c.warnings);
    }
}

}  // namespace
}  // namespace qim::panel
