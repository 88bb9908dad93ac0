/*
 * Pins down the helpers that make file names acceptable, recognise system clutter in archives,
 * compare paths and cut out the last path component. Most checks are rows of a table, run with a
 * trace that names the failing row. Where a helper takes a logger, the log is checked along with
 * the result, so an unexpected warning fails the test as well. The path comparison needs real
 * files, which are made in a temporary folder.
 */
#include "apps/panel-server/services/archive/FileNameUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

namespace qim::files {
namespace {

// Replacement character, maximum length in bytes, and the name used when nothing usable remains.
const SanitizeFileNameOptions kExport = {'_', 64, "unnamed"};

TEST(SanitizeFileName, Table) {
    struct Case {
        const char* name;
        std::string input;
        SanitizeFileNameOptions options;
        std::string want;
        std::vector<std::string> warnings;
    };
    const std::string kSixty =
        "abcdefghij"
        "abcdefghij"
        "abcdefghij"
        "abcdefghij"
        "abcdefghij"
        "abcdefghij";
    // With 'con' in front and 'x' behind, this makes exactly 64 bytes. There is no room to add a
    // mark to the reserved stem, so its last character gives way: 'con' becomes 'co_' and the
    // length stays 64.
    const std::string kDots60(60, '.');
    const std::string kBadDot =
        "WARN SanitizeFileName: invalid replacement character '.' (code 46), '_' used instead";
    // The rows also fix the order of the steps. 'CON' with 61 dots fills all 64 bytes, yet gives
    // 'CON_' and not 'CO_', so the dots are trimmed before the stem is marked. In the row with
    // kSixty the cut at 64 leaves '... ' behind the 60 letters, and that tail is trimmed
    // afterwards. The two bytes of an accented letter are one run and give one replacement, which
    // is dropped at the end of a name but kept in front, as in '_x'.
    const std::vector<Case> kCases = {
        {"each forbidden character replaced", "My profile: new/old", kExport, "My profile_ new_old", {}},
        {"a run gives one replacement", "a<>b", kExport, "a_b", {}},
        {"blanks in front, dots and spaces behind", "  name. . ", kExport, "name", {}},
        {"only forbidden characters", "***", kExport, "unnamed", {}},
        {"control character", "\tx", kExport, "_x", {}},
        {"reserved name", "con", kExport, "con_", {}},
        {"reserved stem with an extension", "aux.json", kExport, "aux_.json", {}},
        {"reserved with a digit", "com1.txt", kExport, "com1_.txt", {}},
        {"not reserved", "COM10", kExport, "COM10", {}},
        {"64 bytes with a reserved stem", "con" + kDots60 + "x", kExport, "co_" + kDots60 + "x", {}},
        {"reserved at the maximum length", "CON", {'_', 3, "unnamed"}, "CO_", {}},
        {"reserved then dots", "CON" + std::string(61, '.'), kExport, "CON_", {}},
        {"70 characters cut, then trailing dots, spaces and replacements",
         kSixty + "... _xyzw",
         kExport,
         kSixty,
         {}},
        {"accented letter in a name", "caf\xC3\xA9 latte", kExport, "caf_ latte", {}},
        {"accented letter at the end", "caf\xC3\xA9", kExport, "caf", {}},
        {"fallback cut to the maximum", "???", {'_', 3, "unnamed"}, "unn", {}},
        {"replacement dot", "a<b", {'.', 64, "unnamed"}, "a_b", {kBadDot}},
        {"replacement space",
         "a<b",
         {' ', 64, "unnamed"},
         "a_b",
         {"WARN SanitizeFileName: invalid replacement character ' ' (code 32), '_' used instead"}},
        {"replacement forbidden",
         "a<b",
         {'*', 64, "unnamed"},
         "a_b",
         {"WARN SanitizeFileName: invalid replacement character '*' (code 42), '_' used instead"}},
        {"replacement not printable",
         "a<b",
         {'\x01', 64, "unnamed"},
         "a_b",
         {"WARN SanitizeFileName: invalid replacement character (code 1), '_' used instead"}},
        {"other replacement", "a<b", {'-', 64, "unnamed"}, "a-b", {}},
        {"maximum length 0",
         "abc",
         {'_', 0, "unnamed"},
         "a",
         {"WARN SanitizeFileName: a maximum length of 0 is handled as 1"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        testing::RecordingLogger logger;
        EXPECT_EQ(SanitizeFileName(c.input, c.options, logger), c.want);
        // An empty list of warnings is a check too: such a row must log nothing.
        EXPECT_EQ(logger.plainLines(), c.warnings);
    }
}

TEST(IsIgnoredArchivePath, Table) {
    struct Case {
        const char* path;
        bool ignored;
    };
    // A match may be a folder anywhere in the path or the file itself, and a backslash separates
    // like a slash. Case matters for some names: '.ds_store' and '__macosx' in lower case are
    // kept, while 'THUMBS.DB' is ignored. The prefix '._' counts at the start of a component, so
    // 'a_.b' is kept.
    const Case kCases[] = {
        {"__MACOSX/x/codec.js", true},
        {"a/._codec.js", true},
        {"THUMBS.DB", true},
        {"a\\desktop.ini", true},
        {"p/$recycle.bin/x", true},
        {"System Volume Information", true},
        {"x/.Spotlight-V100", true},
        {".ds_store", false},
        {"__macosx/codec.js", false},
        {"profile/codec.js", false},
        {"a_.b", false},
        {"", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsIgnoredArchivePath(c.path), c.ignored);
    }
}

TEST(ArePathsEqual, TextsAndFiles) {
    testing::TempRoot root;
    const auto a = (root.path() / "a.txt").string();
    const auto b = (root.path() / "b.txt").string();
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";
    testing::RecordingLogger logger;
    // Equal texts are equal paths even when no such file exists, and nothing is logged.
    EXPECT_TRUE(ArePathsEqual("/no/such", "/no/such", logger));
    // The texts differ by a '.' component but lead to the same file, so the file system has to
    // decide.
    EXPECT_TRUE(ArePathsEqual(a, (root.path() / "." / "a.txt").string(), logger));
    EXPECT_FALSE(ArePathsEqual(a, b, logger));
    EXPECT_TRUE(logger.lines().empty()) << logger.all();
    // Two different paths that do not exist cannot be compared as files: the answer is false, with
    // one warning.
    EXPECT_FALSE(ArePathsEqual("/no/such/x", "/no/such/y", logger));
    const auto lines = logger.plainLines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 tests for a prefix. The text behind it comes from the
    // system and may vary, so it is left out.
    EXPECT_EQ(lines[0].rfind("WARN ArePathsEqual: Exception occurred while comparing paths '/no/such/x' and "
                             "'/no/such/y': ",
                             0),
              0u)
        << lines[0];
}

TEST(FileNameOf, Table) {
    EXPECT_EQ(FileNameOf("profiles/codec.js"), "codec.js");
    EXPECT_EQ(FileNameOf("codec.js"), "codec.js");
    EXPECT_EQ(FileNameOf(""), "");
    // A path ending in a slash has an empty last component; the folder name is not returned in its
    // place.
    EXPECT_EQ(FileNameOf("profiles/"), "");
    EXPECT_EQ(FileNameOf("/"), "");
}

}  // namespace
}  // namespace qim::files
