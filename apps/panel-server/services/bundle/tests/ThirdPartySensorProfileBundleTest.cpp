/*
 * Checks how an uploaded ZIP archive turns into a list of sensor profile bundles and client
 * errors. The batch tests pass sample archives to FromBatchZip and compare the outcome, rendered
 * as text by Describe, in order. Failure has two levels: a refused upload has accepted false, one
 * error text and no items, while a broken bundle becomes an error item beside the good ones in an
 * accepted result. The last two tests call FromFiles directly to pin down the checks within one
 * bundle, and follow an accepted bundle into a profile model.
 */
#include "apps/panel-server/services/bundle/ThirdPartySensorProfileBundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/panel-server/models/tests/ModelTestSupport.h"
#include "apps/panel-server/services/archive/tests/ArchiveTestSupport.h"
#include "testing/RecordingLogger.h"

namespace qim::panel {
namespace {

using archive::test::Sample;
using testing::ScopedRootLogger;

const std::string kCodec =
    "function decodeUplink(input) {\n  return { data: { level: input.bytes[0] } };\n}\n";

// A third-party mapping: one configuration register.
const std::string kMapping =
    R"({"config": {"fields": [{"name": "tx_period", "description": "Period", "data_type": "NUMBER",)"
    R"( "numeric_type": "UINT16", "access_mode": "R/W", "protocol_specific": {"modbus":)"
    R"( {"register_type": "holding"}, "bacnet": {"object_type": "analogValue"}}}]}})";

// One item as a line: "bundle <name> | <profile name>" or "error <code> <source> | <message>".
std::string Describe(const ThirdPartySensorProfileBundle::Item& item) {
    // get_if gives null when the item holds the error alternative, so the std::get further down
    // can't throw for an error item.
    if (const auto* bundle = std::get_if<ThirdPartySensorProfileBundle>(&item)) {
        return "bundle " + bundle->name + " | " + bundle->props.name;
    }
    const auto& error = std::get<ClientErrorData>(item);
    // Checked here so that the tables needn't repeat the HTTP status. A mismatch doesn't stop the
    // function, and the line is still built and compared.
    EXPECT_EQ(error.httpCode(), 400);
    return "error " + std::to_string(error.code()) + " " + error.source() + " | " + error.message();
}

// The lines keep the order of result.bundles, so comparing them with an expected list also checks
// the order of the items.
std::vector<std::string> Describe(const BundleBatchReadResult& result) {
    std::vector<std::string> lines;
    for (const auto& item : result.bundles) {
        lines.push_back(Describe(item));
    }
    return lines;
}

// A bundle is named after its folder, its nested ZIP, or both, as in "Pack.zip/One"; root files
// give an empty name, hence the two blanks in "bundle  | Root sensor" and the missing prefix in
// their error. The source of an error is the profile name if the props give one, otherwise the
// folder: "error 2 Named sensor | Named: ..." against "error 2 Bare | Bare: ...".
TEST(ThirdPartySensorProfileBundle, ReadsTheLayoutsOfAnUpload) {
    struct Case {
        const char* name;
        const char* sample;
        std::vector<std::string> expected;
    };
    // In these cases code 2 goes with a missing file and code 3 with something present but
    // unusable. The order of the expected lines counts: "Sensor", "Upper", "sensor" puts capitals
    // before small letters.
    const std::vector<Case> cases = {
        {"loose folders before a nested bundle of the same order",
         "bundles/folders_and_nested.zip",
         {"bundle Alpha | Alpha sensor", "bundle Beta | Beta sensor", "bundle Gamma.zip | Gamma sensor"}},
        {"nested folders, and a nested bundle of one folder",
         "bundles/packs.zip",
         {"bundle Pack.zip/One | One sensor", "bundle Pack.zip/Two | Two sensor",
          "bundle Solo.zip | Solo sensor"}},
        {"root files", "bundles/root.zip", {"bundle  | Root sensor"}},
        {"root files without a mapping: no prefix",
         "bundles/root_without_mapping.zip",
         {"error 2 Root sensor | mapping.json is missing"}},
        {"a missing mapping named by the props, or by the folder",
         "bundles/missing.zip",
         {"error 2 Bare | Bare: mapping.json is missing",
          "error 2 Named sensor | Named: mapping.json is missing"}},
        {"file names in any letter case; folders keep theirs",
         "bundles/letter_case.zip",
         {"error 2 Sensor | Sensor: mapping.json is missing", "bundle Upper | Upper sensor",
          "error 2 sensor | sensor: codec.js is missing"}},
        {"codec.js twice in one folder",
         "bundles/codec_twice.zip",
         {"error 3 Dup | Dup: several codec.js files"}},
        {"operating-system clutter changes nothing", "bundles/clutter.zip", {"bundle Alpha | Alpha sensor"}},
        {"unrelated files only", "bundles/unrelated.zip", {}},
        {"an empty archive", "empty.zip", {}},
        {"a nested entry that is not a ZIP",
         "bundles/not_zip_nested.zip",
         {"bundle Alpha | Alpha sensor", "error 3 Broken.zip | Broken.zip: not a valid ZIP archive"}},
        {"a mapping that does not parse",
         "bundles/broken_mapping.zip",
         {"error 3 Bad sensor | Bad: mapping.json isn't a valid mapping", "bundle Good | Good sensor"}},
        {"the upload's guard inside nested bundles",
         "bundles/nested_unsafe.zip",
         {"error 3 Climb.zip | Climb.zip: the entry path '../evil.txt' is not safe",
          "error 3 Crowd.zip | Crowd.zip: more than 64 entries", "bundle Good | Good sensor",
          "error 3 Liar.zip | Liar.zip: the entry 'codec.js' exceeds 1048576 bytes"}},
        {"a bundle inside a nested bundle is not opened", "bundles/nested_twice.zip", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedRootLogger root;
        // A new logger per case, so that the text printed on a mismatch holds this case's lines
        // alone.
        qim::testing::RecordingLogger logger;
        const auto result = ThirdPartySensorProfileBundle::FromBatchZip(Sample(c.sample), logger);
        // Holds even where no item is usable or the list is empty: errors of single bundles don't
        // refuse the upload.
        EXPECT_TRUE(result.accepted);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(Describe(result), c.expected) << logger.all();
    }
}

// The outer limits are wider than those for nested bundles seen above: 1000 entries against 64,
// and 4194304 bytes (4 x 1024 x 1024) for an entry against 1048576. Passing an outer limit refuses
// the whole upload, whereas passing a nested one costs just that bundle.
TEST(ThirdPartySensorProfileBundle, RefusesAWholeUploadOverItsLimits) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"1001 entries", Sample("many.zip"), "The ZIP archive is refused: more than 1000 entries"},
        {"an entry of 4 MiB and one byte", Sample("bundles/big_entry.zip"),
         "The ZIP archive is refused: the entry 'Alpha/padding.bin' exceeds 4194304 bytes (announced size)"},
        {"an unsafe path", Sample("traversal.zip"),
         "The ZIP archive is refused: the entry path '../x' is not safe"},
        {"not a ZIP", "name;type\nx;y\n",
         "The file isn't a valid ZIP archive: unknown format or damaged archive"},
        {"no bytes", "", "The file isn't a valid ZIP archive: unknown format or damaged archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedRootLogger root;
        qim::testing::RecordingLogger logger;
        const auto result = ThirdPartySensorProfileBundle::FromBatchZip(c.bytes, logger);
        EXPECT_FALSE(result.accepted);
        EXPECT_EQ(result.error, c.error);
        // A refusal is all or nothing: no bundle that was readable is handed on with the error.
        EXPECT_TRUE(result.bundles.empty());
    }
}

// Five bundles of the sample fit and the sixth fails, though it is built like the others. The
// unpacked sizes must therefore add up across nested bundles instead of starting at zero for each.
TEST(ThirdPartySensorProfileBundle, NestedBundlesShareOneBudget) {
    ScopedRootLogger root;
    qim::testing::RecordingLogger logger;
    const auto result =
        ThirdPartySensorProfileBundle::FromBatchZip(Sample("bundles/nested_budget.zip"), logger);
    ASSERT_TRUE(result.accepted);
    const auto lines = Describe(result);
    // Fatal on purpose, since the code below indexes up to result.bundles[5].
    ASSERT_EQ(lines.size(), 6u);
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(lines[i - 1], "bundle N" + std::to_string(i) + ".zip | Budget " + std::to_string(i));
    }
    // Each bundle unpacks to three MiB of padding and its three files; the sixth gets what is left.
    const auto& last = std::get<ClientErrorData>(result.bundles[5]);
    EXPECT_EQ(last.code(), 3);
    // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
    // test.
    EXPECT_EQ(last.message().rfind("N6.zip: the entries exceed ", 0), 0u) << last.message();
    // stoul reads the digits after the prefix and stops at the first other character, so the rest
    // of the message doesn't matter.
    const auto number = std::stoul(last.message().substr(std::string("N6.zip: the entries exceed ").size()));
    // The number is what five bundles left over. Their padding takes 5 x 3 = 15 MiB, and a rest
    // just under 1 MiB fits a shared budget of 16 MiB. The lower bound leaves 1024 bytes per
    // bundle for its three small files, so larger sample files would break it.
    EXPECT_LT(number, 1048576u);
    EXPECT_GT(number, 1048576u - 5 * 1024u);
}

// Each case breaks one or more files and names the complaint that must win. Missing files come
// before bad encoding, and the codec before the mapping: with both in bad UTF-8, codec.js is
// reported.
TEST(ThirdPartySensorProfileBundle, FilesAreCheckedInOrder) {
    ScopedRootLogger root;
    const std::string bom = "\xEF\xBB\xBF";
    const std::string mapping = kMapping;
    const std::string header =
        "Profile name;LoRaWAN class;LoRaWAN version;Regional parameters;Join type;Confirmed downlinks\n";
    const std::string props = bom + header + "Door;C;1.0.3;RP002_1_0_2;OTAA;true\n";
    // 0xC3 opens a two-byte UTF-8 sequence, but "(" is no continuation byte, so the text is
    // malformed.
    const std::string badUtf8 = "\xC3(";
    struct Case {
        const char* name;
        // nullopt stands for a file that is absent, as opposed to one that is present with
        // unusable content.
        std::optional<std::string> codec, mapping, props;
        std::string expected;
    };
    // The source is "Door" as soon as the props yield a name, even when another of their values is
    // refused (class Q). It falls back to the bundle name "F" when the props are absent or not
    // UTF-8.
    const std::vector<Case> cases = {
        {"all absent", std::nullopt, std::nullopt, std::nullopt, "error 2 F | F: codec.js is missing"},
        {"props only", std::nullopt, std::nullopt, props, "error 2 Door | F: codec.js is missing"},
        {"presence before encoding", badUtf8, std::nullopt, props,
         "error 2 Door | F: mapping.json is missing"},
        {"codec not UTF-8", badUtf8, badUtf8, props, "error 3 Door | F: codec.js isn't UTF-8"},
        {"props not UTF-8: no profile name", kCodec, mapping, bom + header + "D\xFF;C;1.0.3;A;OTAA;true\n",
         "error 3 F | F: props.csv isn't UTF-8"},
        {"props refused", kCodec, mapping, bom + header + "Door;Q;1.0.3;RP002_1_0_2;OTAA;true\n",
         "error 3 Door | F: props.csv: invalid LoRaWAN class 'Q'"},
        {"mapping not JSON", kCodec, "{", props, "error 3 Door | F: mapping.json isn't a valid mapping"},
        // Deeper than a request body may be: a recursive copy of it would overflow the stack.
        {"mapping nested 300,000 levels", kCodec, std::string(300000, '[') + std::string(300000, ']'), props,
         "error 3 Door | F: mapping.json isn't a valid mapping"},
        {"accepted", kCodec, mapping, props, "bundle F | Door"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qim::testing::RecordingLogger logger;
        EXPECT_EQ(
            Describe(ThirdPartySensorProfileBundle::FromFiles("F", c.codec, c.mapping, c.props, logger)),
            c.expected)
            << logger.all();
        // The files are the client's: what is wrong in them is no ERROR of the gateway.
        for (const auto& line : logger.plainLines()) {
            // Warnings are allowed; a line that starts with "ERROR " is not.
            EXPECT_NE(line.rfind("ERROR ", 0), 0u) << line;
        }
    }
}

// Follows one bundle from raw files to the profile model and to a client error.
TEST(ThirdPartySensorProfileBundle, ByteOrderMarksAreStrippedAndTheModelIsThirdParty) {
    ScopedRootLogger root;
    qim::testing::RecordingLogger logger;
    const std::string bom = "\xEF\xBB\xBF";
    const std::string mapping = kMapping;
    const std::string props = bom +
                              "Profile name;LoRaWAN class;LoRaWAN version;Regional parameters;Join type;"
                              "Confirmed downlinks\nDoor;C;1.0.3;RP002_1_0_2;NONE;true\n";
    const auto item =
        ThirdPartySensorProfileBundle::FromFiles("", bom + kCodec, bom + mapping, props, logger);
    const auto* bundle = std::get_if<ThirdPartySensorProfileBundle>(&item);
    ASSERT_NE(bundle, nullptr) << logger.all();
    // kCodec has no mark, so equality shows that exactly the three leading bytes were removed.
    EXPECT_EQ(bundle->codec, kCodec);
    EXPECT_EQ(bundle->mapping, mapping);
    const auto model = SensorProfileCreation::FromThirdPartyBundle(*bundle);
    EXPECT_EQ(model.getName(), "Door");
    // The props have no column for the sensor type, so the conversion itself has to set it.
    EXPECT_EQ(model.getType().getType(), SensorType::Type::ThirdParty);
    EXPECT_EQ(model.getJsCodecs(), kCodec);
    EXPECT_EQ(model.getJsonMapping(), mapping);
    EXPECT_EQ(model.ToJson()["classType"], "C");
    EXPECT_EQ(model.ToJson()["joinType"], "NONE");
    EXPECT_EQ(model.ToJson()["regionalParameters"], "RP002_1_0_2");
    EXPECT_EQ(model.ToJson()["confirmDownlinks"], true);
    // The source is the profile name, since the bundle was built with an empty name. The JSON
    // holds code, source and message, without the HTTP status.
    EXPECT_EQ(bundle->toClientError(9, "taken").ToJson(),
              (nlohmann::json{{"code", 9}, {"source", "Door"}, {"message", "taken"}}));
}

}  // namespace
}  // namespace qim::panel
