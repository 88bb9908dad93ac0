/*
 * Checks the archive reader against sample archives: what it refuses and with which words, what it
 * hands out, and what it logs. Most tests load a sample into a string, open a reader on it with
 * chosen limits and then compare the entries or the error together with the recorded log lines.
 * The string must outlive the reader, which does not copy it. Refusals by Open() and by
 * readEntries() are tested apart, since the first gives no reader at all and the second leaves its
 * reason in errorMessage(). The last test ties the samples to the script that generates them.
 */
#include "apps/panel-server/services/archive/ArchiveReader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "apps/panel-server/services/archive/tests/ArchiveTestSupport.h"
#include "testing/ChildProcess.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

namespace qim::archive {
namespace {

using test::Sample;

// Allows only ZIP, so a test that needs another format list builds its options by hand.
ArchiveReader::Options Limits(std::uint32_t maxEntries, std::uint32_t maxEntrySize,
                              std::uint32_t maxTotalSize) {
    return {{ArchiveFormat::ZIP}, maxEntries, maxEntrySize, maxTotalSize};
}

// Limits of 2000 entries, 1 MiB for one entry and 4 MiB together, for cases whose refusal or
// success should not depend on a tight limit.
const ArchiveReader::Options kRoomy = Limits(2000, 1 << 20, 4 << 20);

// The reason is the full text of errorMessage(); the expected log line is built from it, so each
// case states it once.
struct Refusal {
    const char* name;
    const char* sample;
    ArchiveReader::Options options;
    std::string reason;
};

// Each hostile sample is refused with its exact reason, as a whole: no entry list, one WARN line.
TEST(ArchiveReader, RefusesHostileArchives) {
    // A reason ending in "(announced size)" means that the size in the header was enough to refuse
    // the entry. The same reason without it means that the limit was passed by content actually
    // read, which covers archives whose headers give a small size or none. The reasons in
    // parentheses that come from libarchive are compared word for word, so a change of its wording
    // shows up here.
    const std::vector<Refusal> kCases = {
        {"parent folder", "traversal.zip", kRoomy, "the entry path '../x' is not safe"},
        {"absolute path", "absolute.zip", kRoomy, "the entry path '/etc/x' is not safe"},
        {"empty part", "double_slash.zip", kRoomy, "the entry path 'a//b' is not safe"},
        {"drive letter", "drive.zip", kRoomy, "the entry path 'd:x' is not safe"},
        {"control character", "control.zip", kRoomy, "the entry path 'a\\x01b' is not safe"},
        {"symbolic link", "symlink.zip", kRoomy, "the entry 'link' is neither a file nor a directory"},
        {"encrypted", "encrypted.zip", kRoomy, "the entry 'secret.txt' is encrypted"},
        {"directory and file of one name", "docs.zip", kRoomy, "the entry path 'docs' is duplicated"},
        {"same file twice", "duplicate.zip", kRoomy, "the entry path 'a.txt' is duplicated"},
        {"fourth entry", "three.zip", Limits(2, 1 << 20, 4 << 20), "more than 2 entries"},
        {"1001 entries", "many.zip", Limits(1000, 1 << 20, 4 << 20), "more than 1000 entries"},
        {"more than 3", "many.zip", Limits(3, 1 << 20, 4 << 20), "more than 3 entries"},
        {"announced entry size", "bomb.zip", kRoomy,
         "the entry 'zeros.bin' exceeds 1048576 bytes (announced size)"},
        {"announced size one above", "three.zip", Limits(3, 10239, 1 << 20),
         "the entry 'b/c.bin' exceeds 10239 bytes (announced size)"},
        {"ZIP64 size above 4 GiB", "huge_declared.zip", kRoomy,
         "the entry 'huge.bin' exceeds 1048576 bytes (announced size)"},
        {"announced total", "two_600.zip", Limits(3, 1000, 1000),
         "the entries exceed 1000 bytes together (announced size)"},
        {"bomb with a small announced size", "bomb_lying.zip", kRoomy,
         "the entry 'zeros.bin' exceeds 1048576 bytes"},
        {"content above its announced size", "lying_size.zip", Limits(3, 1000, 1 << 20),
         "the entry 'big.txt' exceeds 1000 bytes"},
        {"sizes only after the content", "no_size.zip", Limits(3, 1000, 1 << 20),
         "the entry 'big.txt' exceeds 1000 bytes"},
        {"real total", "lying_total.zip", Limits(3, 1 << 20, 100000),
         "the entries exceed 100000 bytes together"},
        {"name flagged UTF-8 that is not", "bad_utf8.zip", kRoomy,
         "cannot read an entry header (Pathname cannot be converted from UTF-8 to current locale.)"},
        // The first entry was good: it is not handed out either.
        {"damaged second header", "bad_header.zip", kRoomy,
         "cannot read an entry header (Damaged Zip archive)"},
        {"small lie caught by libarchive", "small_lie.zip", kRoomy,
         "cannot read the entry 'big.txt' (ZIP uncompressed data is wrong size (read 65536, expected 10))"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new logger for each case, because the whole list of lines is compared and must hold
        // that case's one line.
        testing::RecordingLogger logger;
        const std::string bytes = Sample(c.sample);
        // Stops at an empty sample, which would otherwise be reported as a refusal by Open() and
        // hide the real cause.
        ASSERT_FALSE(bytes.empty());
        auto reader = ArchiveReader::Open(bytes, c.options, logger);
        // These archives all open; the refusal has to come from reading the entries.
        ASSERT_NE(reader, nullptr) << logger.all();
        EXPECT_FALSE(reader->readEntries().has_value());
        EXPECT_EQ(reader->errorMessage(), c.reason);
        EXPECT_EQ(logger.plainLines(),
                  std::vector<std::string>{"WARN ArchiveReader: archive rejected: " + c.reason});
    }
}

TEST(ArchiveReader, ReadsEveryEntryInOrder) {
    testing::RecordingLogger logger;
    const std::string bytes = Sample("three.zip");
    // The limits are inclusive: the archive has exactly 3 entries, and its largest has exactly
    // 10240 bytes. The refusal table uses 10239 for the same sample, so the two tests fix both
    // sides of that boundary. The contents add up to 6 + 10240 = 10246 bytes, below the total of
    // 20000.
    auto reader = ArchiveReader::Open(bytes, Limits(3, 10240, 20000), logger);
    ASSERT_NE(reader, nullptr);
    const auto entries = reader->readEntries();
    ASSERT_TRUE(entries) << logger.all();
    std::string binary;
    // Forty rounds of all 256 byte values give 10240 bytes. Zero bytes and line ends are among
    // them, so content cut at a zero or converted as text would not compare equal.
    for (int i = 0; i < 40; ++i) {
        for (int b = 0; b < 256; ++b) {
            binary += static_cast<char>(b);
        }
    }
    const std::vector<ArchiveEntry> want = {
        {"a.txt", false, "alpha\n"}, {"b", true, ""}, {"b/c.bin", false, binary}};
    // The sizes must agree before the loop, which indexes both lists by the same number.
    ASSERT_EQ(entries->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*entries)[i].path, want[i].path);
        EXPECT_EQ((*entries)[i].isDirectory, want[i].isDirectory);
        EXPECT_EQ((*entries)[i].content, want[i].content);
    }
    EXPECT_EQ(reader->errorMessage(), "");
    EXPECT_TRUE(logger.lines().empty()) << logger.all();

    // A second call is refused with a reason of its own, although the first one succeeded and left
    // the message empty.
    EXPECT_FALSE(reader->readEntries().has_value());
    EXPECT_EQ(reader->errorMessage(), "its entries were already read");
    EXPECT_TRUE(logger.has("[WARN] ArchiveReader: archive rejected: its entries were already read"));
}

// Each sample has one entry, whose path must come out in the form the reader promises: "/" between
// the parts and UTF-8 bytes.
TEST(ArchiveReader, AcceptedNames) {
    struct Case {
        const char* name;
        const char* sample;
        std::string path;
    };
    const Case kCases[] = {
        {"backslash read as a separator", "backslash.zip", "a/b"},
        // Only with a UTF-8 locale in force can libarchive hand over the name; the reader puts one.
        {"accented letter", "accented.zip", "caf\xC3\xA9.txt"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        testing::RecordingLogger logger;
        const std::string bytes = Sample(c.sample);
        auto reader = ArchiveReader::Open(bytes, kRoomy, logger);
        ASSERT_NE(reader, nullptr);
        const auto entries = reader->readEntries();
        ASSERT_TRUE(entries) << logger.all();
        ASSERT_EQ(entries->size(), 1u);
        EXPECT_EQ(entries->front().path, c.path);
        // The samples carry the name as the archive stores it, so the backslash stays in the
        // content although the path is given as "a/b".
        EXPECT_EQ(entries->front().content,
                  "content of " +
                      std::string(c.sample == std::string("backslash.zip") ? "a\\b" : "caf\xC3\xA9.txt"));
    }
}

TEST(ArchiveReader, EmptyZipGivesAnEmptyList) {
    testing::RecordingLogger logger;
    const std::string bytes = Sample("empty.zip");
    // 22 bytes is the size of a ZIP end record without a comment, so the sample holds nothing
    // else. It must be accepted as an archive without entries and not taken for a damaged one.
    ASSERT_EQ(bytes.size(), 22u);
    auto reader = ArchiveReader::Open(bytes, kRoomy, logger);
    ASSERT_NE(reader, nullptr) << logger.all();
    const auto entries = reader->readEntries();
    ASSERT_TRUE(entries);
    EXPECT_TRUE(entries->empty());
    EXPECT_TRUE(logger.lines().empty()) << logger.all();
}

// Refusals made by Open() itself, which returns no reader, so the log line is the only place where
// the reason can be checked.
TEST(ArchiveReader, OpenRefusals) {
    struct Case {
        const char* name;
        std::string bytes;
        ArchiveReader::Options options;
        std::string linePrefix;
    };
    std::string commented = Sample("empty.zip");
    // Byte 20 is the low byte of the comment length in the 22-byte end record. Setting it to 3
    // announces three bytes that do not follow.
    commented[20] = 3;
    // The first case uses a sample that another test reads successfully, so only the empty format
    // list can be the reason for its refusal.
    const Case kCases[] = {
        {"no format allowed",
         Sample("three.zip"),
         {{}, 3, 100, 100},
         "WARN ArchiveReader: archive rejected: no archive format is allowed"},
        {"not an archive", Sample("damaged.zip"), kRoomy,
         "WARN ArchiveReader: archive rejected: unknown format or damaged archive ("},
        {"nothing at all", "", kRoomy,
         "WARN ArchiveReader: archive rejected: unknown format or damaged archive ("},
        {"end record announcing a comment it lacks", commented, kRoomy,
         "WARN ArchiveReader: archive rejected: unknown format or damaged archive ("},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        testing::RecordingLogger logger;
        // The bytes are a member of the case and not a temporary, as the overload for temporaries
        // is deleted.
        EXPECT_EQ(ArchiveReader::Open(c.bytes, c.options, logger), nullptr);
        const auto lines = logger.plainLines();
        ASSERT_EQ(lines.size(), 1u) << logger.all();
        // Only the beginning is compared, because the text after the opening parenthesis is not
        // fixed by this test.
        EXPECT_EQ(lines.front().rfind(c.linePrefix, 0), 0u) << lines.front();
    }
}

// The committed samples are what the generator makes, so a reader of the script knows what is tested.
TEST(ArchiveSamples, GeneratorMakesTheCommittedArchives) {
    testing::TempRoot root;
    const auto folder = root.path() / "samples";
    std::filesystem::create_directories(folder);
    // The script gets the output folder as its argument and has to end with status 0 within 60
    // seconds; otherwise the test stops before comparing.
    ASSERT_EQ(testing::runProgram({"/usr/bin/python3", std::string(ARCHIVE_SAMPLES_DIR) + "/make_archives.py",
                                   folder.string()},
                                  std::chrono::seconds(60)),
              0);
    int compared = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        SCOPED_TRACE(file.path().filename().string());
        std::ifstream made(file.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << made.rdbuf();
        // Compares byte for byte with the committed sample of the same name, so the script has to
        // give the same output on each run.
        EXPECT_EQ(bytes.str(), Sample(file.path().filename().string()));
        ++compared;
    }
    // Without this count the test would also pass when the script wrote nothing, since the loop
    // would compare no files.
    EXPECT_GE(compared, 20);
}

}  // namespace
}  // namespace qim::archive
