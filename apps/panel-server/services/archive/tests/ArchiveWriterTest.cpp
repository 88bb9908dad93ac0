/*
 * Writes ZIP archives into memory and judges the bytes from outside, with the project's own
 * reader, with Python's zipfile and with a small parser of the first local header. A test creates
 * a writer over a sink, adds entries, finalizes, and then takes the bytes from the sink. The
 * writer has three states to pin down: open, finalized and failed. A refused path leaves it open,
 * while a sink that fails ends it for good. Log lines are compared as exact text, so a reworded
 * message breaks these tests.
 */
#include "apps/panel-server/services/archive/ArchiveWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "apps/panel-server/services/archive/ArchiveReader.h"
#include "apps/panel-server/services/archive/tests/ArchiveTestSupport.h"
#include "foundation/util/HexUtil.h"
#include "foundation/util/TimeUtil.h"
#include "testing/ChildProcess.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

namespace qim::archive {
namespace {

using test::PyEntry;
using test::ReadWithPython;

// At most 100 entries, 1 MiB for one and 4 MiB together. The largest archive here holds about 80
// KB of content, so a refusal by the reader cannot come from these limits.
const ArchiveReader::Options kRoomyZip = {{ArchiveFormat::ZIP}, 100, 1 << 20, 4 << 20};
const ArchiveWriter::FileOptions kDeflate = {Compression::DEFLATE};
const ArchiveWriter::FileOptions kStore = {Compression::STORE};

// The start value is fixed, so a given length gives the same bytes in every run, and a shorter
// result is a prefix of a longer one. The first step gives x = 3554416254, whose top byte is 0xD3.
// The multiplication wraps modulo 2^32, which is defined for unsigned values.
std::string Bytes(std::size_t length) {
    std::string text;
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;  // not compressible, so the writer really hands blocks out
        // The top byte is taken because the low bits of such a generator repeat quickly: the
        // lowest byte has a period of at most 256, which deflate would find and compress.
        text += static_cast<char>(x >> 24);
    }
    return text;
}

// One row of the round trip. The path has no trailing slash even for a directory, as our reader
// reports it; the test adds the slash for the writer and for Python's view. The compression of a
// directory row is not used.
struct Written {
    std::string path;
    bool directory;
    std::string content;
    Compression compression;
};

TEST(ArchiveWriter, EntriesReadBackByOurReaderAndByPython) {
    // The rows cover a byte order mark, a name outside ASCII, an empty file and contents of tens
    // of kilobytes under both compressions. Their order matters, as both readers' results are
    // compared position by position.
    const std::vector<Written> kEntries = {
        {"profile", true, "", Compression::DEFLATE},
        {"profile/codec.js", false, "function decodeUplink(input) { return {}; }\n", Compression::DEFLATE},
        {"profile/props.csv", false, "\xEF\xBB\xBFProfile name\nx\n", Compression::STORE},
        {"profile/random.bin", false, Bytes(50000), Compression::DEFLATE},
        {"profile/stored.bin", false, Bytes(30000), Compression::STORE},
        {"profile/empty.txt", false, "", Compression::STORE},
        {"caf\xC3\xA9.txt", false, "accent", Compression::DEFLATE},
    };
    testing::RecordingLogger logger;
    StringArchiveSink sink;
    auto writer = ArchiveWriter::Create({ArchiveFormat::ZIP}, sink, logger);
    ASSERT_NE(writer, nullptr);
    for (const auto& e : kEntries) {
        SCOPED_TRACE(e.path);
        EXPECT_TRUE(e.directory ? writer->addDirectory(e.path + "/")
                                : writer->addFile(e.path, e.content, {e.compression}))
            << logger.all();
    }
    ASSERT_TRUE(writer->finalize()) << logger.all();
    EXPECT_TRUE(logger.lines().empty()) << logger.all();
    // Taken after finalize, since the central directory, without which a ZIP reader finds no
    // entries, is written at the end.
    const std::string archive = sink.takeContent();
    // Taking the content also empties the sink, so a second call gives an empty string.
    EXPECT_TRUE(sink.takeContent().empty());

    auto reader = ArchiveReader::Open(archive, kRoomyZip, logger);
    ASSERT_NE(reader, nullptr) << logger.all();
    const auto entries = reader->readEntries();
    ASSERT_TRUE(entries) << logger.all();
    ASSERT_EQ(entries->size(), kEntries.size());
    for (std::size_t i = 0; i < kEntries.size(); ++i) {
        SCOPED_TRACE(kEntries[i].path);
        // The directory went in as 'profile/' and comes back as 'profile' with the flag set.
        EXPECT_EQ((*entries)[i].path, kEntries[i].path);
        EXPECT_EQ((*entries)[i].isDirectory, kEntries[i].directory);
        EXPECT_EQ((*entries)[i].content, kEntries[i].content);
    }

    const auto python = ReadWithPython(archive);
    ASSERT_TRUE(python);
    std::vector<PyEntry> want;
    for (const auto& e : kEntries) {
        // Python keeps the slash of a directory and reports method 0 for it, though its row says
        // DEFLATE. A deflated file gives 8, even 'profile/random.bin', whose content does not
        // shrink.
        want.push_back({e.directory ? e.path + "/" : e.path,
                        e.directory || e.compression == Compression::STORE ? 0 : 8, e.content});
    }
    EXPECT_EQ(*python, want);
}

TEST(ArchiveWriter, EmptyArchiveIsTheEndRecordAlone) {
    testing::RecordingLogger logger;
    StringArchiveSink sink;
    auto writer = ArchiveWriter::Create({ArchiveFormat::ZIP}, sink, logger);
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->finalize());
    // An end record is 22 bytes: the 4-byte signature, then 18 bytes for the counts, size, offset
    // and comment length, which are all zero when there are no entries.
    EXPECT_EQ(sink.takeContent(), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// The modification time of an entry, from the extended-timestamp field ("UT") of the first local header.
std::optional<std::int64_t> FirstEntryMtime(const std::string& zip) {
    // Little-endian read of two bytes; the caller checks the bounds. The cast through unsigned
    // char keeps a byte such as 0xFF from being sign-extended and filling the upper bits. The
    // bytes 'U' (0x55) and 'T' (0x54) give 0x5455.
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(zip[at])) |
               static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
    };
    // The fixed part of a local header is 30 bytes, so the two length reads below stay inside the
    // text.
    if (zip.size() < 30 || zip.compare(0, 4, "PK\x03\x04") != 0) {
        return std::nullopt;
    }
    // The name length is at offset 26 and the extra field length at 28; the extra fields follow
    // the name. For 'a.txt' they start at 30 + 5 = 35.
    std::size_t at = 30 + u16(26);
    const std::size_t end = std::min(zip.size(), at + u16(28));
    // An extra field is a 2-byte id, a 2-byte size and the data, so the next one is 4 + size
    // further on. The condition guarantees that id and size can be read.
    for (; at + 4 <= end; at += 4 + u16(at + 2)) {
        // Nine bytes are needed: id and size (4), flags (1) and the time (4). Bit 0 of the flags
        // says that a modification time is present.
        if (u16(at) == 0x5455 && at + 9 <= end && (zip[at + 4] & 1) != 0) {
            std::uint32_t seconds = 0;
            // The lowest byte comes first in the file, so the loop starts at the last one: 01 02
            // 00 00 becomes 0x0201, which is 513.
            for (int i = 3; i >= 0; --i) {
                seconds = seconds << 8 | static_cast<unsigned char>(zip[at + 5 + i]);
            }
            return seconds;
        }
    }
    return std::nullopt;
}

// The entry's time is the time of writing, whatever width of time_t libarchive was built with.
TEST(ArchiveWriter, EntriesCarryTheTimeOfWriting) {
    testing::RecordingLogger logger;
    StringArchiveSink sink;
    auto writer = ArchiveWriter::Create({ArchiveFormat::ZIP}, sink, logger);
    ASSERT_NE(writer, nullptr);
    // The clock is read on both sides of the writing. Both bounds are inclusive because whole
    // seconds are compared and all three times may fall in the same second.
    const std::int64_t before = foundation::TimeUtil::NowSeconds().time_since_epoch().count();
    ASSERT_TRUE(writer->addFile("a.txt", "a", kStore));
    ASSERT_TRUE(writer->finalize());
    const std::int64_t after = foundation::TimeUtil::NowSeconds().time_since_epoch().count();
    const auto mtime = FirstEntryMtime(sink.takeContent());
    ASSERT_TRUE(mtime);
    EXPECT_GE(*mtime, before);
    EXPECT_LE(*mtime, after);
}

TEST(ArchiveWriter, RefusedPathsLeaveTheWriterUsable) {
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    // The first two rows depend on the entries added below: 'd\b.txt' is turned into 'd/b.txt' and
    // then collides with it. The control character row is split into two literals because "\x01b"
    // would be read as one hexadecimal escape.
    const Case kCases[] = {
        {"already written", "a.txt", "ERROR ArchiveWriter: the entry path 'a.txt' is already in the archive"},
        {"backslash makes the same path", "d\\b.txt",
         "ERROR ArchiveWriter: the entry path 'd/b.txt' is already in the archive"},
        {"parent folder", "../x", "ERROR ArchiveWriter: the entry path '../x' is not safe"},
        {"absolute", "/etc/x", "ERROR ArchiveWriter: the entry path '/etc/x' is not safe"},
        {"control character",
         "a\x01"
         "b",
         "ERROR ArchiveWriter: the entry path 'a\\x01b' is not safe"},
        {"not UTF-8", "caf\xE9", "ERROR ArchiveWriter: the entry path 'caf\xE9' is not UTF-8"},
        {"empty", "", "ERROR ArchiveWriter: the entry path '' is not safe"},
    };
    testing::RecordingLogger logger;
    StringArchiveSink sink;
    auto writer = ArchiveWriter::Create({ArchiveFormat::ZIP}, sink, logger);
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->addFile("a.txt", "first", kDeflate));
    ASSERT_TRUE(writer->addFile("d/b.txt", "b", kStore));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so that a refusal must log exactly one line of its own.
        logger.clear();
        EXPECT_FALSE(writer->addFile(c.path, "second", kDeflate));
        EXPECT_EQ(logger.plainLines(), std::vector<std::string>{c.error});
    }
    logger.clear();
    // A directory collides with a file of the same name, since the trailing slash is dropped
    // before the comparison.
    EXPECT_FALSE(writer->addDirectory("a.txt/"));
    EXPECT_EQ(
        logger.plainLines(),
        std::vector<std::string>{"ERROR ArchiveWriter: the entry path 'a.txt' is already in the archive"});
    EXPECT_TRUE(writer->addFile("c.txt", "third", kDeflate));
    ASSERT_TRUE(writer->finalize());

    // A finalized writer refuses both calls, and the messages name that state.
    logger.clear();
    EXPECT_FALSE(writer->finalize());
    EXPECT_FALSE(writer->addFile("late.txt", "x", kDeflate));
    EXPECT_EQ(logger.plainLines(),
              (std::vector<std::string>{
                  "ERROR ArchiveWriter: cannot finalize an archive which is already finalized",
                  "ERROR ArchiveWriter: cannot add 'late.txt' to an archive which is finalized"}));

    const auto python = ReadWithPython(sink.takeContent());
    ASSERT_TRUE(python);
    // The refused calls left no trace: 'a.txt' still holds 'first' and not 'second', and the entry
    // added after the refusals is there.
    EXPECT_EQ(*python,
              (std::vector<PyEntry>{{"a.txt", 8, "first"}, {"d/b.txt", 0, "b"}, {"c.txt", 8, "third"}}));
}

// A sink that keeps nothing, saying so by a false result or by one of two kinds of exception.
class FailingSink : public AbsArchiveSink {
public:
    enum class How { FALSE_RESULT, STD_EXCEPTION, OTHER_EXCEPTION };
    explicit FailingSink(How how) : how_(how) {}

    bool write(std::size_t, const void*) override {
        switch (how_) {
            case How::STD_EXCEPTION:
                throw std::runtime_error("disk full");
            case How::OTHER_EXCEPTION:
                // An int does not derive from std::exception, so a handler for that type alone
                // would let it through. It carries no text, hence the shorter log line expected
                // below.
                throw 42;
            case How::FALSE_RESULT:
                break;
        }
        return false;
    }

private:
    How how_;
};

TEST(ArchiveWriter, SinkFailureFailsTheWriterForGood) {
    struct Case {
        const char* name;
        FailingSink::How how;
        std::size_t contentSize;
        // Tells where the failure must show: in addFile when the content is large enough to reach
        // the sink at once, otherwise in finalize.
        bool failsOnAdd;
        std::vector<std::string> lines;
    };
    const std::string kAdd =
        "ERROR ArchiveWriter: cannot write the content of 'big.bin': the archive sink failed";
    const std::string kFinalize = "ERROR ArchiveWriter: cannot finalize: the archive sink failed";
    // An exception gives two lines, first what the sink threw and then the operation that failed
    // because of it; a false result gives the second line alone.
    const Case kCases[] = {
        {"false while adding", FailingSink::How::FALSE_RESULT, 100000, true, {kAdd}},
        {"exception while adding",
         FailingSink::How::STD_EXCEPTION,
         100000,
         true,
         {"ERROR ArchiveWriter: the archive sink threw: disk full", kAdd}},
        {"other exception while adding",
         FailingSink::How::OTHER_EXCEPTION,
         100000,
         true,
         {"ERROR ArchiveWriter: the archive sink threw", kAdd}},
        // A small entry stays in libarchive's buffer until the end.
        {"false at the end", FailingSink::How::FALSE_RESULT, 10, false, {kFinalize}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        testing::RecordingLogger logger;
        FailingSink sink(c.how);
        auto writer = ArchiveWriter::Create({ArchiveFormat::ZIP}, sink, logger);
        ASSERT_NE(writer, nullptr);
        EXPECT_EQ(writer->addFile("big.bin", Bytes(c.contentSize), kStore), !c.failsOnAdd);
        if (!c.failsOnAdd) {
            EXPECT_FALSE(writer->finalize());
        }
        EXPECT_EQ(logger.plainLines(), c.lines);
        // From here the writer is failed. The sink's own messages do not come back; each call is
        // refused with one line naming the state.
        logger.clear();
        EXPECT_FALSE(writer->addFile("next.txt", "x", kStore));
        EXPECT_FALSE(writer->addDirectory("dir"));
        EXPECT_FALSE(writer->finalize());
        EXPECT_EQ(logger.plainLines(),
                  (std::vector<std::string>{
                      "ERROR ArchiveWriter: cannot add 'next.txt' to an archive which is failed",
                      "ERROR ArchiveWriter: cannot add 'dir' to an archive which is failed",
                      "ERROR ArchiveWriter: cannot finalize an archive which is failed"}));
    }
}

TEST(ArchiveWriter, UnfinishedWriterLeavesNothingComplete) {
    testing::RecordingLogger logger;
    StringArchiveSink sink;
    {
        // The inner scope destroys the writer without finalize before the content is taken, so
        // whatever its destructor writes is checked too.
        auto writer = ArchiveWriter::Create({ArchiveFormat::ZIP}, sink, logger);
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(writer->addFile("a.bin", Bytes(40000), kStore));
        ASSERT_TRUE(writer->addFile("b.txt", "small", kDeflate));
    }
    const std::string partial = sink.takeContent();
    // These are the signatures of the end record and of a central directory header. A partial
    // archive with either could pass for a complete one.
    EXPECT_EQ(partial.find("PK\x05\x06"), std::string::npos);
    EXPECT_EQ(partial.find("PK\x01\x02"), std::string::npos);
    // Nothing, as opposed to an empty list: Python must refuse the bytes and not read them as an
    // archive without entries.
    EXPECT_EQ(ReadWithPython(partial), std::nullopt);
    EXPECT_EQ(ArchiveReader::Open(partial, kRoomyZip, logger), nullptr);
}

}  // namespace
}  // namespace qim::archive
