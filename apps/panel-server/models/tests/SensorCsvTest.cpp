/*
 * Checks how sensors are written to CSV and read back, in the two column layouts: one with an
 * AppEUI per line, the other with a column for each configuration key. Export maps profile ids to
 * names and looks up each global index by DevEUI; import maps names back to ids and gives entries
 * ordered by index. Round trips show that quoting and formula guards are undone on reading. The
 * import tests cover bad cells, headers and encodings, comparing strict mode with lenient mode and
 * checking the skipped lines and the log. Import modes are parsed from text in the last test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/SensorCsv.h"
#include "apps/panel-server/models/SensorModels.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"
#include "bridge/model/RegisterModel.h"

using qim::bridge::model::RegisterModel;
using qim::bridge::model::RegisterValue;
using qim::bridge::model::RegisterValueUnit;
using qim::panel::AppKeyType;
using qim::panel::DevEuiType;
using qim::panel::ProfileId;
using qim::panel::SensorConfig;
using qim::panel::SensorData;
using qim::panel::SensorDataList;
using qim::panel::SensorGlobalIndexes;
using qim::panel::SensorImportEntries;
using qim::panel::SensorItem;
using qim::panel::SensorLocation;
using qim::panel::SensorProfileTextMap;
using qim::panel::SensorsCsvImportMode;
using qim::panel::SensorType;
using qim::panel::SkippedCsvLine;
using qim::panel::testing::ScopedRootLogger;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;

namespace {

constexpr auto kTavrin = SensorType::Type::Tavrin;
constexpr auto kThird = SensorType::Type::ThirdParty;

const std::string kKey1 = "000102030405060708090a0b0c0d0e0f";
const std::string kKey2 = "f0e0d0c0b0a090807060504030201000";
const std::string kThirdHeader = "Sensor global index;DEVEUI;Profile Name;Location;APPKEY;APPEUI\n";
// The column is called "Profile ID", yet its cells hold the profile name, as they do in the
// third-party layout. The fixed columns end at APPKEY and configuration columns follow; there is
// no AppEUI column.
const std::string kTavrinHeader =
    "Sensor global index;DEVEUI;Profile ID;Location;APPKEY;tx_period (Transmission period (minutes))\n";

const SensorProfileTextMap kNamesById = {{"p-th", "th-sensor"}, {"p-co2", "co2-sensor"}};
// Must stay the exact inverse of the map above, otherwise the round trips would not return the
// profile ids they started from.
const SensorProfileTextMap kIdsByName = {{"th-sensor", "p-th"}, {"co2-sensor", "p-co2"}};

std::shared_ptr<const RegisterModel> Reg(const std::string& devEui, const std::string& key,
                                         RegisterValue value, const std::string& name, bool isConfig = true,
                                         bool isMetadata = false) {
    // The defaults describe a configuration register that is no metadata, the kind that gets a
    // column in the export.
    return std::make_shared<const RegisterModel>(devEui, key, isMetadata, isConfig, std::move(value), name,
                                                 RegisterValueUnit());
}

std::shared_ptr<const SensorData> Sensor(const std::string& devEui, const std::string& profileId,
                                         const std::string& location, const std::string& appKey,
                                         SensorConfig config = {},
                                         const std::string& appEui = "0102030405060708") {
    // The validated values are dereferenced without a check, so tests must pass DevEUIs and
    // AppEUIs of 16 hex digits and keys of 32.
    return std::make_shared<const SensorData>(
        SensorItem(*DevEuiType::Validate(devEui), ProfileId(profileId), SensorLocation(location),
                   *DevEuiType::Validate(appEui), std::move(config)),
        *AppKeyType::Validate(appKey));
}

std::string Export(const std::vector<std::shared_ptr<const SensorData>>& sensors, SensorType::Type type,
                   const SensorGlobalIndexes& indexes, bool strict = false) {
    // A refused export turns into a text that can't be mistaken for CSV output, so each test can
    // compare plain strings.
    return SensorDataList::ToCsv(SensorDataList(sensors), kNamesById, indexes, type, strict)
        .value_or("<none>");
}

// DevEUI, global index (or -9999 for none), location and the configuration as "key=value" texts.
struct Read {
    std::string devEui;
    int index;
    std::string location;
    Lines config;
    bool operator==(const Read&) const = default;
};

// Keeps the order of the entries and of the registers in them, so comparing two summaries also
// checks the sorting. The AppKey, AppEUI and profile are left out and need checks of their own.
std::vector<Read> Summary(const SensorImportEntries& entries) {
    std::vector<Read> out;
    for (const auto& entry : entries) {
        Lines config;
        for (const auto& reg : entry.sensor->getConfig()) {
            config.push_back(reg->getCodecKey() + "=" + reg->getValue().toString());
        }
        out.push_back({entry.sensor->getDevEui().getData(), entry.globalIndex.value_or(-9999),
                       entry.sensor->getLocation().getText(), config});
    }
    return out;
}

// GoogleTest finds this function by its name and argument type and uses it to print entries when a
// comparison fails; without it the output would be raw bytes.
void PrintTo(const Read& r, std::ostream* os) {
    *os << r.devEui << "#" << r.index << " '" << r.location << "'";
    for (const auto& c : r.config) *os << " " << c;
}

TEST(SensorCsvExport, HeadersOfBothLayouts) {
    ScopedRootLogger root;
    // The register is named "Period", but the expected header has the fixed label for tx_period.
    // Register names only serve as labels for other keys, such as led in the next test. The number
    // 10 is written with six decimals.
    const auto tavrin = Sensor("70b3d57ed0000001", "p-th", "hall", kKey1,
                               {Reg("70b3d57ed0000001", "tx_period", RegisterValue(10.0), "Period")});
    EXPECT_EQ(Export({tavrin}, kTavrin, {{"70b3d57ed0000001", 1}}),
              kTavrinHeader + "1;70b3d57ed0000001;th-sensor;hall;" + kKey1 + ";10.000000\n");
    // An empty location still takes its place as two separators in a row, so later cells stay in
    // their columns.
    const auto third = Sensor("a000000000000001", "p-co2", "", kKey2);
    EXPECT_EQ(Export({third}, kThird, {{"a000000000000001", 501}}),
              kThirdHeader + "501;a000000000000001;co2-sensor;;" + kKey2 + ";0102030405060708\n");
}

TEST(SensorCsvExport, ConfigurationColumnsGrowAndShortRowsArePadded) {
    ScopedRootLogger root;
    const auto a = Sensor("0000000000000001", "p-th", "a", kKey1);  // no tx_period: empty cell
    // Only tx_period may reach the file from this sensor: temperature is no configuration
    // register, and rssi is marked as metadata although it is also marked as configuration.
    const auto b = Sensor("0000000000000002", "p-th", "b", kKey1,
                          {Reg("0000000000000002", "tx_period", RegisterValue(15.0), "ignored"),
                           Reg("0000000000000002", "temperature", RegisterValue(21.5), "Temp", false),
                           Reg("0000000000000002", "rssi", RegisterValue(-80.0), "RSSI", true, true)});
    // The registers stand in the order led, tx_period, but the tx_period column comes first
    // regardless and led is added behind it.
    const auto c = Sensor("0000000000000003", "p-th", "c", kKey1,
                          {Reg("0000000000000003", "led", RegisterValue(true), "LED on"),
                           Reg("0000000000000003", "tx_period", RegisterValue(5.0), "")});
    // Sensors go in as c, a, b and come out by global index 1, 2, 3. The led column is first
    // needed by the last row, so the earlier rows must be padded to the same width: a ends in two
    // empty cells, b in its period and one empty cell.
    EXPECT_EQ(Export({c, a, b}, kTavrin,
                     {{"0000000000000001", 1}, {"0000000000000002", 2}, {"0000000000000003", 3}}),
              "Sensor global index;DEVEUI;Profile ID;Location;APPKEY;"
              "tx_period (Transmission period (minutes));led (LED on)\n"
              "1;0000000000000001;th-sensor;a;" +
                  kKey1 +
                  ";;\n"
                  "2;0000000000000002;th-sensor;b;" +
                  kKey1 +
                  ";15.000000;\n"
                  "3;0000000000000003;th-sensor;c;" +
                  kKey1 + ";5.000000;true\n");
    // Columns met in one export do not carry over to the next.
    EXPECT_EQ(Export({a}, kTavrin, {{"0000000000000001", 1}}),
              kTavrinHeader + "1;0000000000000001;th-sensor;a;" + kKey1 + ";\n");
}

TEST(SensorCsvExport, MissingProfileOrIndex) {
    ScopedRootLogger root;
    const auto known = Sensor("0000000000000001", "p-th", "a", kKey1);
    // The profile "p-gone" is missing from the map, so this sensor has no name to write.
    const auto lost = Sensor("0000000000000002", "p-gone", "b", kKey1);
    // Without strict the sensor with the unknown profile is left out and the rest is written. The
    // index -4 shows that export doesn't check the range.
    EXPECT_EQ(Export({known, lost}, kThird, {{"0000000000000001", -4}}),
              kThirdHeader + "-4;0000000000000001;th-sensor;a;" + kKey1 + ";0102030405060708\n");
    // In strict mode the one unknown profile refuses the whole export, although the other sensor
    // could be written.
    EXPECT_EQ(Export({known, lost}, kThird, {{"0000000000000001", 501}}, true), "<none>");
    // A missing index is milder than a missing profile: the sensor is written with an empty first
    // cell and a warning is logged.
    EXPECT_EQ(Export({known}, kThird, {}),
              kThirdHeader + ";0000000000000001;th-sensor;a;" + kKey1 + ";0102030405060708\n");
    // The profile warning is expected twice because both the lenient and the strict export met the
    // lost sensor. All three exports share the root logger.
    const Lines want = {"WARN Sensor profile ID not found in provided map: p-gone",
                        "WARN Sensor profile ID not found in provided map: p-gone",
                        "WARN No sensor global index known for sensor 0000000000000001, its CSV global index "
                        "column is left empty."};
    EXPECT_EQ(root.logger->plainLines(), want);
}

TEST(SensorCsvRoundTrip, QuotedLocationsIndexesAndConfigurationComeBack) {
    ScopedRootLogger root;
    // The location contains the separator itself; unless it is quoted, reading would split it and
    // push the AppKey one column to the right.
    const auto a = Sensor("0000000000000001", "p-th", "hall; north", kKey1,
                          {Reg("0000000000000001", "tx_period", RegisterValue(12.5), "")});
    const auto b = Sensor("0000000000000002", "p-co2", " leading blank", kKey2,
                          {Reg("0000000000000002", "led", RegisterValue(false), "LED")});
    const auto c = Sensor("0000000000000003", "p-th", "say \"hi\"", kKey1);
    // Sensor c has no index here, which covers the empty first cell in both directions.
    const auto text = Export({a, b, c}, kTavrin, {{"0000000000000001", 7}, {"0000000000000002", 3}});
    EXPECT_NE(text.find(";\"hall; north\";"), std::string::npos) << text;
    EXPECT_NE(text.find(";\" leading blank\";"), std::string::npos) << text;
    RecordingLogger log;
    const auto entries = SensorDataList::FromCsv(text, kTavrin, kIdsByName, log, true);
    ASSERT_TRUE(entries) << log.all();
    // Entries return by index, 3 before 7, with the one without an index last. Both configuration
    // columns exist in each row, but a sensor gets a register only for a filled cell, so a does
    // not gain a led nor b a tx_period.
    const std::vector<Read> want = {{"0000000000000002", 3, " leading blank", {"led=false"}},
                                    {"0000000000000001", 7, "hall; north", {"tx_period=12.500000"}},
                                    {"0000000000000003", -9999, "say \"hi\"", {}}};
    EXPECT_EQ(Summary(*entries), want);
    const auto& first = *entries->front().sensor;
    EXPECT_EQ(first.getProfileId().getData(), "p-co2");
    EXPECT_EQ(first.getAppKey().getData(), kKey2);
    // This layout has no AppEUI column, so the value that the sensor had before export is lost and
    // the default takes its place.
    EXPECT_EQ(first.getAppEui().getData(), qim::panel::kTavrinDefaultAppEui);
    // The file carries neither flag; the reader sets them, and they must be as export needs them,
    // or a second export would drop the column.
    EXPECT_TRUE(first.getConfig().front()->getIsConfig());
    EXPECT_FALSE(first.getConfig().front()->getIsMetadata());

    // A third-party file keeps each line's own AppEUI.
    const auto t = Sensor("a000000000000001", "p-co2", "x", kKey2, {}, "1112131415161718");
    const auto third = SensorDataList::FromCsv(Export({t}, kThird, {}), kThird, kIdsByName, log, true);
    ASSERT_TRUE(third && third->size() == 1) << log.all();
    EXPECT_EQ(third->front().sensor->getAppEui().getData(), "1112131415161718");
    EXPECT_FALSE(third->front().globalIndex);
}

// Locations and profile names that a spreadsheet would run as formulas are written with an apostrophe in
// front and read back as they were, and so are configuration texts; configuration numbers, negative ones
// too, are written as they are.
TEST(SensorCsvRoundTrip, FormulaTextsAreGuardedAndComeBack) {
    ScopedRootLogger root;
    // A profile name can start a formula just like a location. The guarded name in the file must
    // be restored before the lookup, since the map has it without the apostrophe.
    const SensorProfileTextMap namesById = {{"p-eq", "=evil()"}, {"p-plain", "plain"}};
    const SensorProfileTextMap idsByName = {{"=evil()", "p-eq"}, {"plain", "p-plain"}};
    // This location needs both protections: the apostrophe goes in front first, then the cell is
    // quoted and its inner quotes are doubled.
    const auto a = Sensor("0000000000000001", "p-eq", "=HYPERLINK(\"http://x\")", kKey1,
                          {Reg("0000000000000001", "tx_period", RegisterValue(-3.0), ""),
                           Reg("0000000000000001", "mode", RegisterValue(std::string("=cmd()")), "")});
    const auto b = Sensor("0000000000000002", "p-plain", "-2 basement", kKey2);
    // This text already looks like a guarded one. It gets a second apostrophe, so that removing
    // one on reading leaves the original and not "@kept".
    const auto c = Sensor("0000000000000003", "p-plain", "'@kept", kKey1);
    // Here the apostrophe is followed by a plain letter, so nothing is added on writing, and
    // reading must not take the apostrophe away either.
    const auto d = Sensor("0000000000000004", "p-eq", "'plain quote", kKey2);
    for (const auto type : {kTavrin, kThird}) {
        SCOPED_TRACE(type == kTavrin ? "maker layout" : "third-party layout");
        const auto text = SensorDataList::ToCsv(SensorDataList({a, b, c, d}), namesById,
                                                {{"0000000000000001", 1},
                                                 {"0000000000000002", 2},
                                                 {"0000000000000003", 3},
                                                 {"0000000000000004", 4}},
                                                type, true);
        ASSERT_TRUE(text);
        for (const char* cell : {";'=evil();\"'=HYPERLINK(\"\"http://x\"\")\";", ";plain;'-2 basement;",
                                 ";plain;''@kept;", ";'=evil();'plain quote;"}) {
            EXPECT_NE(text->find(cell), std::string::npos) << cell << " in\n" << *text;
        }
        // Only this layout has configuration cells. The number -3 begins with a minus but stays
        // bare, so a spreadsheet still sees a number; the text gets its apostrophe.
        if (type == kTavrin) {
            EXPECT_NE(text->find(";-3.000000;'=cmd()\n"), std::string::npos) << *text;
        }
        RecordingLogger log;
        const auto entries = SensorDataList::FromCsv(*text, type, idsByName, log, true);
        ASSERT_TRUE(entries) << log.all();
        // The loop below indexes arrays of four by the entry position, so another size has to stop
        // the test here.
        ASSERT_EQ(entries->size(), 4u);
        const char* const kLocations[] = {"=HYPERLINK(\"http://x\")", "-2 basement", "'@kept",
                                          "'plain quote"};
        const char* const kProfiles[] = {"p-eq", "p-plain", "p-plain", "p-eq"};
        // Indexes 1 to 4 were given to a, b, c and d in turn, so sorted entries line up with the
        // expected arrays.
        for (std::size_t i = 0; i < entries->size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ((*entries)[i].sensor->getLocation().getText(), kLocations[i]);
            EXPECT_EQ((*entries)[i].sensor->getProfileId().getData(), kProfiles[i]);
        }
        if (type == kTavrin) {
            // One register and not two: "=cmd()" is neither a number nor a boolean, so mode is
            // dropped on import. Even a strict import accepts the line without it.
            ASSERT_EQ(entries->front().sensor->getConfig().size(), 1u);
            EXPECT_EQ(entries->front().sensor->getConfig().front()->getValue().toString(), "-3.000000");
        }
    }
}

TEST(SensorCsvImport, GlobalIndexCells) {
    struct Case {
        const char* name;
        std::string cell;
        std::optional<int> want;  // nothing: the line is invalid
        // Needed beside want, since no index can mean two things: an empty cell is valid and gives
        // an entry without an index, while a bad cell loses the entry.
        bool valid;
    };
    // The whole cell has to be a decimal number, with a minus as the only sign allowed, and has to
    // fit in 32 bits: 2147483647 is the last positive value taken and 99999999999 is refused.
    const Case kCases[] = {
        {"plain", "7", 7, true},
        {"negative (range is checked later)", "-3", -3, true},
        {"empty: no index", "", std::nullopt, true},
        {"letters", "7a", std::nullopt, false},
        {"plus sign", "+7", std::nullopt, false},
        {"beyond 32 bits", "99999999999", std::nullopt, false},
        {"minus alone", "-", std::nullopt, false},
        {"int32 max", "2147483647", 2147483647, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string text =
            kThirdHeader + c.cell + ";0000000000000001;th-sensor;x;" + kKey1 + ";0102030405060708\n";
        RecordingLogger log;
        const auto lenient = SensorDataList::FromCsv(text, kThird, kIdsByName, log, false);
        ASSERT_TRUE(lenient);
        ASSERT_EQ(lenient->size(), c.valid ? 1u : 0u);
        if (c.valid) {
            EXPECT_EQ(lenient->front().globalIndex, c.want);
            EXPECT_EQ(log.plainLines(), Lines{});
        } else {
            EXPECT_EQ(log.plainLines(),
                      Lines{"WARN Invalid sensor global index '" + c.cell + "' on CSV line 2"});
        }
        // The same cell decides a strict import as a whole: one invalid line and there is no
        // result.
        EXPECT_EQ(static_cast<bool>(SensorDataList::FromCsv(text, kThird, kIdsByName, log, true)), c.valid);
    }
}

// Each line the reader cannot take is told with its line and why; the lines it takes keep their line.
TEST(SensorCsvImport, SkippedLinesSayWhy) {
    // Starts with the separator, so the index cell is empty. The broken lines below are variants
    // of this one.
    const std::string ok = ";0000000000000001;th-sensor;x;" + kKey1 + ";0102030405060708\n";
    const std::string text =
        kThirdHeader + ok + ";0000000000000002;th-sensor;x\n" + ";00000000000000zz;th-sensor;x;" + kKey1 +
        ";0102030405060708\n" + ";0000000000000004;unknown;x;" + kKey1 + ";0102030405060708\n" +
        ";0000000000000005;th-sensor;x;0011;0102030405060708\n" + ";0000000000000006;th-sensor;x;" + kKey1 +
        ";01020304\n" + "x7;0000000000000007;th-sensor;x;" + kKey1 + ";0102030405060708\n";
    RecordingLogger log;
    std::vector<SkippedCsvLine> skipped;
    const auto entries = SensorDataList::FromCsv(text, kThird, kIdsByName, log, false, &skipped);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    // The entry remembers its line in the file, not its position in the result, so a later message
    // can still point to it.
    EXPECT_EQ(entries->front().line, 2u);
    Lines told;
    for (const auto& line : skipped) {
        told.push_back(std::to_string(line.line) + " " + line.reason);
    }
    EXPECT_EQ(
        told,
        (Lines{"3 the line has fewer cells than the header", "4 the DevEUI is not 16 hexadecimal digits",
               "5 no sensor profile of the brand has this name", "6 the AppKey is not 32 hexadecimal digits",
               "7 the AppEUI is not 16 hexadecimal digits", "8 the sensor global index is not a number"}));
    skipped.clear();
    EXPECT_FALSE(SensorDataList::FromCsv(text, kThird, kIdsByName, log, true, &skipped));
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped.front().line, 3u);
}

TEST(SensorCsvImport, HeaderRefusals) {
    struct Case {
        const char* name;
        SensorType::Type type;
        std::string header;
        Lines want;  // empty: accepted
    };
    // The index column is optional and not part of the count: five cells with it leave 4, one
    // short of the 5 expected. Where it is absent, DEVEUI must be the first cell. That name is
    // compared exactly, so "deveui" is refused, but the names after it are free, as "a;b;c;d"
    // shows. The maker layout also needs at least one configuration column.
    const Case kCases[] = {
        {"third party, 4 columns",
         kThird,
         "Sensor global index;DEVEUI;Profile Name;Location;APPKEY",
         {"WARN Third-party CSV header row has 4 columns, 5 are expected."}},
        {"third party, wrong first cell",
         kThird,
         "DEV;Profile Name;Location;APPKEY;APPEUI",
         {"WARN CSV header row deveui column name is invalid: DEV"}},
        {"third party without index column", kThird, "DEVEUI;a;b;c;d", {}},
        {"maker, only the fixed columns",
         kTavrin,
         "Sensor global index;DEVEUI;Profile ID;Location;APPKEY",
         {"WARN CSV header row does not contain any column for config elements."}},
        {"maker, wrong first cell",
         kTavrin,
         "Sensor global index;deveui;Profile ID;Location;APPKEY;tx_period",
         {"WARN CSV header row deveui column name is invalid: deveui, if the CSV header row isn't present or "
          "is invalid, the column info for config elements cannot be extracted."}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        const auto entries = SensorDataList::FromCsv(c.header + "\n", c.type, kIdsByName, log, false);
        if (c.want.empty()) {
            // An accepted header without data lines gives an empty list, which callers must tell
            // apart from no result.
            ASSERT_TRUE(entries);
            EXPECT_TRUE(entries->empty());
            continue;
        }
        EXPECT_FALSE(entries);
        auto want = c.want;
        // Each refusal ends with the same closing warning after its specific one, so it is added
        // here and not repeated in the table.
        want.push_back("WARN Invalid CSV header row, the CSV content cannot be imported.");
        EXPECT_EQ(log.plainLines(), want);
    }
}

TEST(SensorCsvImport, ConfigurationCells) {
    // Without the index column; "tx_period" bare and with any label map to the same key, the first
    // column of a key named twice wins, and an empty header cell names no key.
    const std::string header =
        "DEVEUI;Profile ID;Location;APPKEY;tx_period;led (whatever (x));;tx_period (again)\n";
    struct Case {
        const char* name;
        std::string cells;  // the cells after the AppKey
        Lines want;
        Lines log;
    };
    // In the first row 99 belongs to the repeated tx_period and is ignored in favour of 12.5. The
    // other rows stop after led: configuration cells missing at the end are no error, even in
    // strict mode. "1" is read as a number, not as true. In the DEBUG line the AppKey cell is
    // blank.
    const Case kCases[] = {
        {"number and boolean", "12.5;true;;99", {"tx_period=12.500000", "led=true"}, {}},
        {"empty cell: no register", ";false", {"led=false"}, {}},
        {"unreadable value drops that register only",
         "abc;1",
         {"led=1.000000"},
         {"WARN Error while trying to parse a double value from CSV column: abc. Exception: stod",
          "WARN The config entry with key tx_period of sensor with DevEUI 0000000000000001 has a CSV value "
          "that we "
          "couldn't parse as number or boolean, we don't manage it",
          "DEBUG Invalid value for config key tx_period in CSV line: 0000000000000001;th-sensor;x;;abc;1"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        // The import is strict in each case, so a line with an unreadable configuration value must
        // survive it: losing one register is not losing the sensor.
        const auto entries =
            SensorDataList::FromCsv(header + "0000000000000001;th-sensor;x;" + kKey1 + ";" + c.cells + "\n",
                                    kTavrin, kIdsByName, log, true);
        ASSERT_TRUE(entries && entries->size() == 1) << log.all();
        EXPECT_EQ(Summary(*entries).front().config, c.want);
        EXPECT_EQ(log.plainLines(), c.log);
    }
}

TEST(SensorCsvImport, InvalidLinesSkippedOrFatalAndTheAppKeyNeverLogged) {
    // The key repeats every six digits, so its first eight also occur in the copy shortened by one
    // digit. The search for that prefix further down therefore covers both forms.
    const std::string kSecret = "5ec2e75ec2e75ec2e75ec2e75ec2e75e";
    // Starts with a UTF-8 byte order mark and ends its first data line with CR LF; neither may
    // reach a cell. A line of separators and a blank line follow. The key then turns up as the
    // AppKey of bad lines and also, as in a shifted row, in the location, DevEUI, profile,
    // configuration and index columns.
    const std::string text = "\xEF\xBB\xBF" + kTavrinHeader + "1;0000000000000001;th-sensor;a;" + kKey1 +
                             ";10\r\n"
                             ";;;;;\n"
                             "\n"
                             "2;000000000000002;th-sensor;b;" +
                             kSecret +
                             ";10\n"
                             "3;0000000000000003;unknown;c;" +
                             kSecret +
                             ";10\n"
                             "4;0000000000000004;th-sensor;d;" +
                             kSecret.substr(1) +
                             ";10\n"
                             "5;0000000000000005;th-sensor;" +
                             kSecret +
                             "\n"
                             "7;" +
                             kSecret + ";th-sensor;f;" + kKey2 +
                             ";10\n"
                             "8;0000000000000008;" +
                             kSecret + ";g;" + kKey2 +
                             ";10\n"
                             "9;0000000000000009;th-sensor;h;" +
                             kKey2 + ";" + kSecret + "\n" + kSecret + ";000000000000000a;th-sensor;i;" +
                             kKey2 +
                             ";10\n"
                             "6;0000000000000006;th-sensor;e;" +
                             kKey2 + ";x\n";
    RecordingLogger log;
    const auto entries = SensorDataList::FromCsv(text, kTavrin, kIdsByName, log, false);
    ASSERT_TRUE(entries);
    // Line order doesn't matter: 9 stands before 6 in the text but comes after it here. Sensor 9
    // has the key in its tx_period cell, so it is kept without that register, just like sensor 6
    // with its "x".
    const std::vector<Read> want = {{"0000000000000001", 1, "a", {"tx_period=10.000000"}},
                                    {"0000000000000006", 6, "e", {}},
                                    {"0000000000000009", 9, "h", {}}};
    EXPECT_EQ(Summary(*entries), want);
    std::string all;
    // The lines are joined so that one search covers the whole log.
    for (const auto& line : log.plainLines()) all += line + "\n";
    EXPECT_EQ(all.find(kSecret.substr(0, 8)), std::string::npos) << all;
    // Positions count from zero with the index column taken off: 0 is the DevEUI, which is one
    // digit short in the text, and 3 further down is the AppKey that lost a digit.
    EXPECT_NE(all.find("WARN Invalid value from CSV at index: 0"), std::string::npos) << all;
    EXPECT_NE(all.find("Sensor profile name not found in provided map: unknown"), std::string::npos) << all;
    EXPECT_NE(all.find("WARN Invalid value from CSV at index: 3"), std::string::npos) << all;
    // With a cell missing, the key has slid into the location column. The logged line must end in
    // an empty cell there, so blanking the AppKey column alone would not be enough.
    EXPECT_NE(all.find("Invalid CSV line for SensorData: 0000000000000005;th-sensor;\n"), std::string::npos)
        << all;
    // The AppKey cell is blank in this line too, while the cell that caused the trouble is kept so
    // the user can find it.
    EXPECT_NE(all.find("Invalid value for config key tx_period in CSV line: 0000000000000006;th-sensor;e;;x"),
              std::string::npos)
        << all;
    // A line whose profile is unknown spoils a strict import as a whole.
    EXPECT_FALSE(SensorDataList::FromCsv(text, kTavrin, kIdsByName, log, true));
}

TEST(SensorCsvImport, EntriesWithIndexComeFirstInIndexOrder) {
    std::string text = kThirdHeader;
    for (const auto& [index, eui] :
         std::vector<std::pair<std::string, std::string>>{{"5", "0000000000000001"},
                                                          {"", "0000000000000002"},
                                                          {"2", "0000000000000003"},
                                                          {"5", "0000000000000004"},
                                                          {"", "0000000000000005"}}) {
        // The location is empty in each line, which is valid in a strict import.
        text += index + ";" + eui + ";th-sensor;;" + kKey1 + ";0102030405060708\n";
    }
    RecordingLogger log;
    const auto entries = SensorDataList::FromCsv(text, kThird, kIdsByName, log, true);
    ASSERT_TRUE(entries) << log.all();
    Lines order;
    for (const auto& r : Summary(*entries))
        order.push_back(r.devEui.substr(15) + "#" + std::to_string(r.index));
    // Equal indexes are accepted here and keep their file order, 1 before 4. Entries without an
    // index follow all others, also in file order, 2 before 5.
    EXPECT_EQ(order, (Lines{"3#2", "1#5", "4#5", "2#-9999", "5#-9999"}));
}

// A file saved in a Windows code page ("K\xFC" for "Kü"): refused whole, strict or not, naming the first
// cell that is not UTF-8 text; the same text in UTF-8 is read.
TEST(SensorCsvImport, TextThatIsNotUtf8RefusesTheFile) {
    // The literal is split after the escape because "c" is a hex digit: written in one piece, the
    // compiler would read "\xBCc" and onwards as one escape.
    const std::string ok =
        ";0000000000000001;th-sensor;K\xC3\xBC"
        "che;" +
        kKey1 + ";10\n";
    struct Case {
        const char* name;
        std::string text;
        std::string skipped;  // the last skipped line, "line reason"
    };
    const Case kCases[] = {
        {"a location",
         kTavrinHeader + ok +
             ";0000000000000002;th-sensor;K\xFC"
             "che;" +
             kKey2 + ";10\n",
         "3 column 4 (Location) is not UTF-8 text: save the file as UTF-8"},
        {"a configuration text", kTavrinHeader + ok + ";0000000000000002;th-sensor;;" + kKey2 + ";k\xFChl\n",
         "3 column 6 (tx_period (Transmission period (minutes))) is not UTF-8 text: save the file as UTF-8"},
        {"a profile name", kTavrinHeader + ";0000000000000002;th-sensor-\xE4;;" + kKey2 + ";10\n" + ok,
         "2 column 3 (Profile ID) is not UTF-8 text: save the file as UTF-8"},
        {"a header", "Sensor global index;DEVEUI;Profile ID;Ort \xFC;APPKEY;tx_period\n" + ok,
         "1 column 4 is not UTF-8 text: save the file as UTF-8"},
        {"a truncated sequence", kTavrinHeader + ";0000000000000002;th-sensor;\xC3;" + kKey2 + ";10\n",
         "2 column 4 (Location) is not UTF-8 text: save the file as UTF-8"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Unlike other bad cells, wrong encoding refuses the file in lenient mode too, even when
        // another line is good.
        for (const bool strict : {false, true}) {
            RecordingLogger log;
            std::vector<SkippedCsvLine> skipped;
            EXPECT_FALSE(SensorDataList::FromCsv(c.text, kTavrin, kIdsByName, log, strict, &skipped));
            // Guards the call to back() below, which must not be used on an empty vector.
            ASSERT_FALSE(skipped.empty());
            EXPECT_EQ(std::to_string(skipped.back().line) + " " + skipped.back().reason, c.skipped);
        }
    }
    RecordingLogger log;
    // The good line used in the cases above is read alone, which shows that the umlaut as such was
    // not the reason for refusing them.
    const auto read = SensorDataList::FromCsv(kTavrinHeader + ok, kTavrin, kIdsByName, log, true);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front().sensor->getLocation().getText(),
              "K\xC3\xBC"
              "che");
}

TEST(SensorCsvImport, EmptyTextIsAnEmptyImport) {
    RecordingLogger log;
    // An empty text is no header error: even a strict import gives a list, with nothing in it, and
    // a warning explains why nothing came in.
    const auto entries = SensorDataList::FromCsv("", kThird, kIdsByName, log, true);
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty());
    EXPECT_EQ(log.plainLines(), Lines{"WARN CSV content is empty, no sensor to import."});
}

TEST(SensorsCsvImportMode, Texts) {
    struct Case {
        std::string text;
        std::optional<SensorsCsvImportMode::Enum> want;
    };
    // The match is exact: another case, a trailing blank or an empty text gives no mode, and no
    // default is chosen in its place.
    const Case kCases[] = {{"add", SensorsCsvImportMode::Enum::Add},
                           {"replace", SensorsCsvImportMode::Enum::Replace},
                           {"Replace", std::nullopt},
                           {"ADD", std::nullopt},
                           {"", std::nullopt},
                           {"replace ", std::nullopt}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SensorsCsvImportMode::FromString(c.text), c.want);
    }
}

}  // namespace
