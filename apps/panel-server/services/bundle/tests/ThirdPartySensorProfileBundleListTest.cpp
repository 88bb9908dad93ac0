/*
 * Tests the export of third-party profiles: the file names given, the bytes of the batch ZIP, and
 * the way back through the import. Helpers build profiles that differ only in id, name, codec and
 * mapping. The archives are opened by Python as an independent reader, then by the project's own
 * import, both as a whole batch and as single bundles. Exporting sorts the caller's list in place,
 * and several tests rely on this to match profiles with bundles by index.
 */
#include "apps/panel-server/services/bundle/ThirdPartySensorProfileBundleList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/panel-server/models/tests/ModelTestSupport.h"
#include "apps/panel-server/services/archive/ArchiveReader.h"
#include "apps/panel-server/services/archive/tests/ArchiveTestSupport.h"
#include "testing/RecordingLogger.h"

namespace qim::panel {
namespace {

using archive::test::PyEntry;
using archive::test::ReadWithPython;
using bridge::model::ConfirmDownlinks;
using testing::ScopedRootLogger;
using Profiles = std::vector<std::shared_ptr<const SensorProfileData>>;

const std::string kBom = "\xEF\xBB\xBF";
// A third-party mapping: one configuration register.
const std::string kListMapping =
    R"({"config": {"fields": [{"name": "tx_period", "description": "Period", "data_type": "NUMBER",)"
    R"( "numeric_type": "UINT16", "access_mode": "R/W", "protocol_specific": {"modbus":)"
    R"( {"register_type": "holding"}, "bacnet": {"object_type": "analogValue"}}}]}})";

// The LoRaWAN properties are the same for each profile built here, so two props.csv files from
// these tests can differ only in the profile name.
std::shared_ptr<const SensorProfileData> Profile(const std::string& id, const std::string& name,
                                                 const std::string& codec = "// codec\n",
                                                 const std::string& mapping = kListMapping) {
    return std::make_shared<SensorProfileData>(ProfileId(id), name, SensorType(SensorType::Type::ThirdParty),
                                               SensorJoinType(1), SensorClassType(1), LoraWanVersion(3),
                                               ConfirmDownlinks(true), codec, mapping, RegionalParameters(4));
}

// Takes the list by value because the export sorts it in place, while the test cases are const.
std::vector<std::string> FileNames(Profiles profiles) {
    qim::testing::RecordingLogger logger;
    std::vector<std::string> names;
    // The loop runs over a member of the returned temporary. Naming the member directly keeps the
    // whole temporary alive for the loop; going through an accessor that returns a reference would
    // not.
    for (const auto& bundle :
         ThirdPartySensorProfileBundleList::FromSensorProfiles(profiles, logger).bundles) {
        names.push_back(bundle.name);
    }
    return names;
}

TEST(ThirdPartySensorProfileBundleList, FileNamesAreUniqueWithoutRegardToCase) {
    ScopedRootLogger root;
    const std::string x64(64, 'x');
    const std::string x65 = x64 + "y";  // cut to the same 64 characters
    Profiles tenSame;
    std::vector<std::string> tenNames = {x64};
    // Ten equal names of 64 characters: the first stays whole, the second to ninth keep 62
    // characters before "-2" to "-9", and the tenth keeps 61 before "-10", since the longer suffix
    // takes one more.
    for (int i = 0; i < 10; ++i) {
        tenSame.push_back(Profile("id-" + std::to_string(i), x64));
        if (i > 0) {
            const std::string suffix = "-" + std::to_string(i + 1);
            tenNames.push_back(x64.substr(0, 64 - suffix.size()) + suffix);
        }
    }
    struct Case {
        const char* name;
        Profiles profiles;
        std::vector<std::string> expected;
    };
    // Expected names follow the sorted order, not the order the profiles are listed in. In the
    // first case "ALPHA" sorts first and stays, "Alpha" becomes "Alpha-2", and "alpha-2" then
    // clashes with that and becomes "alpha-2-2". In the clutter case "._x" turns into "_._x", so
    // the profile really called "_._x" has to become "_._x-2". In the last case "._" and 64
    // characters are cut to 64, get "_" in front and are cut again, which leaves 61 of the x
    // characters.
    const std::vector<Case> cases = {
        {"letter case, and a suffix that clashes again",
         {Profile("3", "alpha-2"), Profile("2", "Alpha"), Profile("1", "ALPHA")},
         {"ALPHA", "Alpha-2", "alpha-2-2"}},
        {"equal names in id order", {Profile("b", "Same"), Profile("a", "Same")}, {"Same", "Same-2"}},
        {"a 64-character name", {Profile("1", x64), Profile("2", x65)}, {x64, x64.substr(0, 62) + "-2"}},
        {"the ninth clash", tenSame, tenNames},
        {"two fallbacks", {Profile("1", "***"), Profile("2", "")}, {"unnamed", "unnamed-2"}},
        {"unsafe characters", {Profile("1", "a/b:c")}, {"a_b_c"}},
        {"names the import skips as clutter",
         {Profile("1", "._x"), Profile("2", "__MACOSX"), Profile("3", "thumbs.DB"), Profile("4", ".DS_Store"),
          Profile("5", "_._x")},
         {"_.DS_Store", "_._x", "_._x-2", "___MACOSX", "_thumbs.DB"}},
        {"a long clutter name stays within 64 characters",
         {Profile("1", "._" + x64)},
         {"_._" + x64.substr(0, 61)}},
    };
    for (const auto& c : cases) {
        // Adds the case's name to a failure, as the expectation below is shared by all cases.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileNames(c.profiles), c.expected);
    }
}

TEST(ThirdPartySensorProfileBundleList, EmptyListGivesTheEmptyArchive) {
    qim::testing::RecordingLogger logger;
    const auto zip = ThirdPartySensorProfileBundleList({}).toZip(logger);
    ASSERT_TRUE(zip);
    // A ZIP without entries is just its end-of-central-directory record: 22 bytes beginning with
    // the signature checked next.
    EXPECT_EQ(zip->size(), 22u);
    EXPECT_EQ(zip->substr(0, 4), "PK\x05\x06");
    const auto python = ReadWithPython(*zip);
    ASSERT_TRUE(python);
    EXPECT_TRUE(python->empty());
}

TEST(ThirdPartySensorProfileBundleList, BatchReadByPythonHoldsStoredBundlesOfOneFolder) {
    ScopedRootLogger root;
    qim::testing::RecordingLogger logger;
    // An accented letter and mixed line ends, so that any change of encoding or line ends on the
    // way into the archive would show.
    const std::string codec = "// caf\xC3\xA9\r\nfunction decodeUplink() {}\n";
    // Given in reverse name order to make the sorting visible. Only the alarm's mapping starts
    // with a byte-order mark.
    Profiles profiles = {Profile("2", "Door", codec), Profile("1", "Alarm", "// a\n", kBom + kListMapping)};
    const auto list = ThirdPartySensorProfileBundleList::FromSensorProfiles(profiles, logger);
    EXPECT_EQ(profiles[0]->getName(), "Alarm");  // sorted in place
    const auto batch = list.toZip(logger);
    ASSERT_TRUE(batch) << logger.all();
    const auto outer = ReadWithPython(*batch);
    ASSERT_TRUE(outer);
    // Stops the test on a wrong count, because the entries are indexed below.
    ASSERT_EQ(outer->size(), 2u);
    EXPECT_EQ((*outer)[0].name, "Alarm.zip");
    EXPECT_EQ((*outer)[1].name, "Door.zip");
    for (const auto& entry : *outer) {
        EXPECT_EQ(entry.method, 0);  // stored
    }
    const auto door = ReadWithPython((*outer)[1].content);
    ASSERT_TRUE(door);
    // Index 1 is the door only because the export has sorted the list.
    const std::string props = ThirdPartySensorProfilePropsCsv::FromSensorProfile(*profiles[1]).toCsv();
    EXPECT_EQ(props.substr(0, 3), kBom);
    // The folder has an entry of its own ahead of its files. Method 8 is deflate: compression
    // happens inside the bundle, which is why the batch only stores it.
    EXPECT_EQ(*door, (std::vector<PyEntry>{{"Door/", 0, ""},
                                           {"Door/codec.js", 8, codec},
                                           {"Door/mapping.json", 8, kListMapping},
                                           {"Door/props.csv", 8, props}}));
    const auto alarm = ReadWithPython((*outer)[0].content);
    ASSERT_TRUE(alarm);
    ASSERT_EQ(alarm->size(), 4u);
    // Entry 2 is mapping.json, after the folder and codec.js. The export must not strip the
    // byte-order mark.
    EXPECT_EQ((*alarm)[2].content, kBom + kListMapping);  // as the profile holds it
}

// A refused profile appears with its message in place of a name, so a failed comparison shows why
// the import refused it.
std::vector<std::string> ImportedNames(const BundleBatchReadResult& result) {
    std::vector<std::string> names;
    for (const auto& item : result.bundles) {
        const auto* bundle = std::get_if<ThirdPartySensorProfileBundle>(&item);
        names.push_back(bundle != nullptr ? bundle->name
                                          : "refused: " + std::get<ClientErrorData>(item).message());
    }
    return names;
}

TEST(ThirdPartySensorProfileBundleList, ExportImportsAgainAsABatchAndBundleByBundle) {
    ScopedRootLogger root;
    qim::testing::RecordingLogger logger;
    // The codecs differ so that contents swapped between profiles would be noticed. The first two
    // names clash without regard to case, and the third has a letter the file name cannot keep.
    Profiles profiles = {Profile("1", "ALPHA", "// one\n"), Profile("2", "Alpha", "// two\n"),
                         Profile("3", "caf\xC3\xA9 sensor", "// three\n")};
    const auto list = ThirdPartySensorProfileBundleList::FromSensorProfiles(profiles, logger);
    const auto batch = list.toZip(logger);
    ASSERT_TRUE(batch) << logger.all();

    const auto again = ThirdPartySensorProfileBundle::FromBatchZip(*batch, logger);
    ASSERT_TRUE(again.accepted) << again.error;
    // Inside a batch a bundle is named after its nested ZIP, hence the ".zip". The two bytes of
    // the accented letter become a single "_".
    EXPECT_EQ(ImportedNames(again),
              (std::vector<std::string>{"ALPHA.zip", "Alpha-2.zip", "caf_ sensor.zip"}));
    // Index i means the same profile in all three lists because the import's order by bundle name
    // agrees here with the export's order. Both sizes bound the loop, so a missing bundle fails
    // the check above without reading past the end.
    for (std::size_t i = 0; i < list.bundles.size() && i < again.bundles.size(); ++i) {
        SCOPED_TRACE(i);
        const auto* bundle = std::get_if<ThirdPartySensorProfileBundle>(&again.bundles[i]);
        ASSERT_NE(bundle, nullptr);
        EXPECT_EQ(bundle->codec, profiles[i]->getJsCodecs());
        EXPECT_EQ(bundle->mapping, profiles[i]->getJsonMapping());
        // The props include the profile name, so this also proves that "caf\xC3\xA9 sensor" comes
        // back unchanged although its file name lost the accent.
        EXPECT_TRUE(bundle->props == ThirdPartySensorProfilePropsCsv::FromSensorProfile(*profiles[i]));

        // Alone, a bundle ZIP is named by its folder.
        const auto single = list.bundles[i].toZip(logger);
        ASSERT_TRUE(single);
        // The same entry point reads a single bundle ZIP, whose files lie in a folder and not in
        // nested ZIPs.
        const auto alone = ThirdPartySensorProfileBundle::FromBatchZip(*single, logger);
        ASSERT_TRUE(alone.accepted);
        ASSERT_EQ(alone.bundles.size(), 1u);
        const auto* one = std::get_if<ThirdPartySensorProfileBundle>(&alone.bundles[0]);
        ASSERT_NE(one, nullptr);
        // No ".zip" this time, so the name equals the exported one exactly.
        EXPECT_EQ(one->name, list.bundles[i].name);
        EXPECT_EQ(one->codec, bundle->codec);
        EXPECT_EQ(one->mapping, bundle->mapping);
        EXPECT_TRUE(one->props == bundle->props);
    }
}

// A profile named like what operating systems leave in archives is exported under a name the import
// reads, so that exporting and importing again keeps every profile.
TEST(ThirdPartySensorProfileBundleList, ClutterNamesSurviveExportAndImport) {
    ScopedRootLogger root;
    qim::testing::RecordingLogger logger;
    // One name for each kind of clutter: a resource-fork prefix, a folder name and a file name.
    Profiles profiles = {Profile("1", "._x", "// one\n"), Profile("2", "__MACOSX", "// two\n"),
                         Profile("3", "Thumbs.db", "// three\n")};
    const auto list = ThirdPartySensorProfileBundleList::FromSensorProfiles(profiles, logger);
    const auto batch = list.toZip(logger);
    ASSERT_TRUE(batch) << logger.all();
    const auto again = ThirdPartySensorProfileBundle::FromBatchZip(*batch, logger);
    ASSERT_TRUE(again.accepted) << again.error;
    // Each name gained one "_" in front, which leaves their relative order as it was: ".", then
    // "T", then "_". The loop below can therefore match by index.
    EXPECT_EQ(ImportedNames(again),
              (std::vector<std::string>{"_._x.zip", "_Thumbs.db.zip", "___MACOSX.zip"}));
    for (std::size_t i = 0; i < profiles.size() && i < again.bundles.size(); ++i) {
        SCOPED_TRACE(i);
        const auto* bundle = std::get_if<ThirdPartySensorProfileBundle>(&again.bundles[i]);
        ASSERT_NE(bundle, nullptr);
        EXPECT_EQ(bundle->codec, profiles[i]->getJsCodecs());
        // The prefix belongs to the file name alone; the props must still hold the profile's own
        // name, such as "._x".
        EXPECT_TRUE(bundle->props == ThirdPartySensorProfilePropsCsv::FromSensorProfile(*profiles[i]));
        // Alone too.
        const auto single = list.bundles[i].toZip(logger);
        ASSERT_TRUE(single);
        // Here the clutter check meets the folder inside the bundle and not the name of a nested
        // ZIP, so the prefix has to work for both.
        const auto alone = ThirdPartySensorProfileBundle::FromBatchZip(*single, logger);
        ASSERT_TRUE(alone.accepted) << alone.error;
        ASSERT_EQ(alone.bundles.size(), 1u);
        EXPECT_NE(std::get_if<ThirdPartySensorProfileBundle>(&alone.bundles[0]), nullptr);
    }
}

}  // namespace
}  // namespace qim::panel
