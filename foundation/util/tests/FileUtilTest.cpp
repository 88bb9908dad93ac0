#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "foundation/util/ExtFile.h"
#include "foundation/util/FileUtil.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

using qim::foundation::FileUtil;
namespace LogLevel = qim::foundation::LogLevel;
using qim::testing::RecordingLogger;

namespace {

class FilesFixture : public ::testing::Test {
protected:
    std::string file(const std::string& name) const { return (root_.path() / name).string(); }
    std::string write(const std::string& name, const std::string& content) const {
        const std::string path = file(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string contentOf(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    qim::testing::TempRoot root_;
    RecordingLogger logger_;
};

TEST_F(FilesFixture, ReadFileTable) {
    struct Case {
        const char* name;
        std::string content;
        bool trim;
        std::string want;
    };
    const Case kCases[] = {
        {"trimmed", "0.0.1\n", true, "0.0.1"},
        {"kept", "0.0.1\n", false, "0.0.1\n"},
        {"leading white space kept", "  a \t\r\n", true, "  a"},
        {"empty", "", true, ""},
        {"only white space", " \n\n", true, ""},
        {"binary bytes", std::string("\x00\xFF\n", 3), false, std::string("\x00\xFF\n", 3)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("read.txt", c.content);
        EXPECT_EQ(FileUtil::ReadFile(path, logger_, c.trim), c.want);
    }
    EXPECT_TRUE(logger_.entries().empty());
}

TEST_F(FilesFixture, ReadFileOfMissingFileLogsAtDebug) {
    const std::string path = file("missing.txt");
    EXPECT_EQ(FileUtil::ReadFile(path, logger_, true), std::nullopt);
    ASSERT_EQ(logger_.entries().size(), 1u);
    EXPECT_EQ(logger_.entries()[0].level, LogLevel::DEBUG);
    EXPECT_EQ(logger_.entries()[0].message, "Failed to open " + path);
}

TEST_F(FilesFixture, ReadIntTable) {
    struct Case {
        const char* name;
        std::string content;
        std::optional<int> want;
        std::string error;  // the ERROR line, empty for none
    };
    const Case kCases[] = {
        {"blanks around", " 42 \n", 42, ""},
        {"negative", "-7\n", -7, ""},
        {"stops at first non-digit", "12abc", 12, ""},
        {"largest int", "2147483647", 2147483647, ""},
        {"not a number", "abc", std::nullopt, "Failed to parse abc as int"},
        {"empty file", "", std::nullopt, "Failed to parse  as int"},
        {"out of range", "2147483648\n", std::nullopt, "Failed to parse 2147483648 as int"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        logger_.clear();
        const std::string path = write("int.txt", c.content);
        EXPECT_EQ(FileUtil::ReadInt(path, logger_), c.want);
        if (c.error.empty()) {
            EXPECT_TRUE(logger_.entries().empty());
        } else {
            ASSERT_EQ(logger_.entries().size(), 1u);
            EXPECT_EQ(logger_.entries()[0].level, LogLevel::ERROR);
            EXPECT_EQ(logger_.entries()[0].message, c.error);
        }
    }
}

TEST_F(FilesFixture, ReadIntOfMissingFileAddsNoError) {
    EXPECT_EQ(FileUtil::ReadInt(file("missing"), logger_), std::nullopt);
    EXPECT_EQ(logger_.countLevel(LogLevel::ERROR), 0);
    EXPECT_EQ(logger_.countLevel(LogLevel::DEBUG), 1);
}

TEST_F(FilesFixture, WriteFileTruncatesOrAppends) {
    const std::string path = file("brightness");
    EXPECT_TRUE(FileUtil::WriteFile(path, "255\n", logger_));
    EXPECT_TRUE(FileUtil::WriteFile(path, "1", logger_));
    EXPECT_EQ(contentOf(path), "1");
    EXPECT_TRUE(FileUtil::WriteFile(path, "2", logger_, std::ios::app));
    EXPECT_EQ(contentOf(path), "12");
    EXPECT_TRUE(logger_.entries().empty());
}

TEST_F(FilesFixture, WriteFileIntoMissingFolderFails) {
    const std::string path = file("no-such-folder/trigger");
    EXPECT_FALSE(FileUtil::WriteFile(path, "none", logger_, std::ios::out));
    ASSERT_EQ(logger_.entries().size(), 1u);
    EXPECT_EQ(logger_.entries()[0].level, LogLevel::DEBUG);
    EXPECT_EQ(logger_.entries()[0].message, "Failed to open " + path);
}

TEST_F(FilesFixture, IsPathEqualTable) {
    const std::string existing = write("x", "1");
    const std::string other = write("y", "2");
    const std::string folder = root_.path().filename().string();
    const std::string viaParent = (root_.path() / ".." / folder / "x").string();
    struct Case {
        const char* name;
        std::string a;
        std::string b;
        bool want;
        bool warned;
    };
    const Case kCases[] = {
        {"same text, missing file", file("missing"), file("missing"), true, false},
        {"both empty", "", "", true, false},
        {"same file through dot-dot", existing, viaParent, true, false},
        {"different files", existing, other, false, false},
        {"one missing", existing, file("missing"), false, false},
        {"both missing", file("missing-a"), file("missing-b"), false, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        logger_.clear();
        EXPECT_EQ(FileUtil::IsPathEqual(c.a, c.b, logger_), c.want);
        if (!c.warned) {
            EXPECT_TRUE(logger_.entries().empty());
            continue;
        }
        ASSERT_EQ(logger_.entries().size(), 1u);
        EXPECT_EQ(logger_.entries()[0].level, LogLevel::WARN);
        const std::string prefix =
            "IsPathEqual: Exception occurred while comparing paths '" + c.a + "' and '" + c.b + "': ";
        EXPECT_EQ(logger_.entries()[0].message.substr(0, prefix.size()), prefix);
        EXPECT_GT(logger_.entries()[0].message.size(), prefix.size());
    }
}

TEST_F(FilesFixture, TemporaryFileIsRemovedWithTheObject) {
    const std::string path = file("upload.tmp");
    {
        auto temp = ExtFile::Create(path, std::ios::out | std::ios::binary, logger_, true);
        ASSERT_NE(temp, nullptr);
        EXPECT_TRUE(temp->isOpen());
        temp->stream() << "payload";
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(logger_.entries().empty());

    // A kept file stays.
    const std::string kept = file("kept.txt");
    ExtFile::Create(kept, std::ios::out, logger_, false).reset();
    EXPECT_TRUE(std::filesystem::exists(kept));
}

TEST_F(FilesFixture, TemporaryFileNeverCreatedWarnsOnDestruction) {
    const std::string path = file("never.tmp");
    { ExtFile temp(path, logger_, true); }
    ASSERT_EQ(logger_.entries().size(), 1u);
    EXPECT_EQ(logger_.entries()[0].level, LogLevel::WARN);
    EXPECT_EQ(logger_.entries()[0].message, "Failed to delete temporary file '" + path + "'");
}

TEST_F(FilesFixture, CreateFailsForMissingFolder) {
    const std::string path = file("no-such-folder/a.tmp");
    EXPECT_EQ(ExtFile::Create(path, std::ios::out, logger_, false), nullptr);
    EXPECT_EQ(ExtFile::CreateShared(path, std::ios::out, logger_, false), nullptr);
    ASSERT_EQ(logger_.entries().size(), 2u);
    EXPECT_EQ(logger_.entries()[0].level, LogLevel::ERROR);
    EXPECT_EQ(logger_.entries()[0].message, "Failed to open file '" + path + "'");
}

TEST_F(FilesFixture, OpenInTheSameModeKeepsTheStream) {
    const std::string path = file("same.txt");
    auto shared = qim::files::ExtFile::CreateSharedClosed(path, logger_, false);
    EXPECT_FALSE(shared->isOpen());
    ASSERT_TRUE(shared->open(std::ios::out | std::ios::trunc));
    shared->stream() << "abc";
    // A reopen with trunc would lose "abc".
    ASSERT_TRUE(shared->open(std::ios::out | std::ios::trunc));
    shared->stream() << "def";
    shared->close();
    EXPECT_FALSE(shared->isOpen());
    EXPECT_EQ(contentOf(path), "abcdef");
    EXPECT_TRUE(logger_.entries().empty());
}

TEST_F(FilesFixture, OtherModeWhileOpenIsRefusedByProgramsFile) {
    const std::string path = write("export.zip", "zip bytes");
    ExtFile archive(path, logger_, false);
    ASSERT_TRUE(archive.open(std::ios::in | std::ios::binary));
    EXPECT_FALSE(archive.open(std::ios::out | std::ios::binary));
    ASSERT_EQ(logger_.entries().size(), 1u);
    EXPECT_EQ(logger_.entries()[0].level, LogLevel::ERROR);
    EXPECT_EQ(logger_.entries()[0].message, "Failed to open file '" + path + "'");
    // The first opening is untouched: still readable, content not truncated.
    EXPECT_TRUE(archive.isOpen());
    archive.stream().clear();
    std::string word;
    archive.stream() >> word;
    EXPECT_EQ(word, "zip");
    archive.close();
    EXPECT_TRUE(archive.open(std::ios::out | std::ios::binary));
}

TEST_F(FilesFixture, OtherModeWhileOpenReopensCsvFile) {
    const std::string path = write("list.csv", "old");
    qim::files::ExtFile csv(path, logger_, false);
    ASSERT_TRUE(csv.open(std::ios::in));
    EXPECT_TRUE(csv.open(std::ios::out | std::ios::trunc));
    EXPECT_TRUE(csv.isOpen());
    csv.stream() << "new";
    csv.close();
    EXPECT_EQ(contentOf(path), "new");
    EXPECT_TRUE(logger_.entries().empty());
}

TEST_F(FilesFixture, AbsolutePathKeepsDotSegments) {
    ExtFile relative("x/../y.txt", logger_, false);
    EXPECT_EQ(relative.getAbsolutePath(), (std::filesystem::current_path() / "x/../y.txt").string());
    EXPECT_EQ(relative.getPath(), "x/../y.txt");
    ExtFile absolute(file("a.txt"), logger_, false);
    EXPECT_EQ(absolute.getAbsolutePath(), file("a.txt"));
}

}  // namespace
