#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "foundation/util/CsvUtil.h"
#include "foundation/util/ExtFile.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

using qim::foundation::CsvUtil;
namespace LogLevel = qim::foundation::LogLevel;
using qim::testing::RecordingLogger;

namespace {

using Texts = std::vector<std::string>;

TEST(CsvUtilEscapeField, Table) {
    struct Case {
        const char* name;
        std::string field;
        std::string separator;
        std::string want;
    };
    const Case kCases[] = {
        {"holds separator", "a;b", ";", "\"a;b\""},       {"leading blank", " a", ";", "\" a\""},
        {"trailing tab", "a\t", ";", "\"a\t\""},          {"one quote doubled", "x\"y", ";", "\"x\"\"y\""},
        {"line feed", "a\nb", ";", "\"a\nb\""},           {"carriage return", "a\rb", ";", "\"a\rb\""},
        {"other separator unchanged", "a,b", ";", "a,b"}, {"empty stays empty", "", ";", ""},
        {"plain", "Temperature", ";", "Temperature"},     {"inner blank unchanged", "y z", ";", "y z"},
        {"long separator", "a||b", "||", "\"a||b\""},     {"empty separator never found", "a;b", "", "a;b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CsvUtil::EscapeField(c.field, c.separator), c.want);
    }
}

// Text cells that a spreadsheet would run as formulas get an apostrophe; reading one back takes it away.
TEST(CsvUtilGuardTextCell, Table) {
    struct Case {
        const char* name;
        std::string text;
        std::string guarded;
    };
    const Case kCases[] = {
        {"formula", "=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
        {"plus", "+1+2", "'+1+2"},
        {"minus", "-2+3", "'-2+3"},
        {"at", "@SUM(A1)", "'@SUM(A1)"},
        {"tab", "\t=1", "'\t'=1"},
        {"carriage return", "\r=1", "'\r'=1"},
        // Cells a spreadsheet finds inside the text when it opens the file with another separator.
        {"after a comma", "x,=1+1,y", "x,'=1+1,y"},
        {"after a semicolon", "x;@SUM(A1)", "x;'@SUM(A1)"},
        {"after a tab", "x\t+1", "x\t'+1"},
        {"after a bar", "x|-1", "x|'-1"},
        {"after a line feed", "x\n=1", "x\n'=1"},
        {"after a comma and a quote", "x,\"=1", "x,\"'=1"},
        {"after a comma, apostrophes", "a,'=1,''", "a,''=1,''"},
        {"every cell", "=a,=b;=c", "'=a,'=b;'=c"},
        {"after a comma, a blank", "x, =1", "x, =1"},
        {"inner comma", "1,5 m", "1,5 m"},
        {"comma at the end", "x,", "x,"},
        {"plain", "Room 12", "Room 12"},
        {"inner equals", "a=b", "a=b"},
        {"empty", "", ""},
        {"leading blank", " =1", " =1"},
        {"apostrophe kept", "'quoted'", "'quoted'"},
        {"apostrophes alone", "''", "''"},
        {"apostrophe before a formula", "'=1", "''=1"},
        {"two before a formula", "''-x", "'''-x"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CsvUtil::GuardTextCell(c.text), c.guarded);
        EXPECT_EQ(CsvUtil::UnguardTextCell(c.guarded), c.text);
        // Through a whole line and back.
        const auto cells =
            CsvUtil::ParseCsvLine(CsvUtil::BuildCsvLine({"x", CsvUtil::GuardTextCell(c.text)}));
        ASSERT_EQ(cells.size(), 2u);
        EXPECT_EQ(CsvUtil::UnguardTextCell(cells[1]), c.text);
        // Opened with any separator (or cut at its line ends), no cell of it starts a formula.
        const std::string guarded = CsvUtil::GuardTextCell(c.text);
        for (const char separator : {',', ';', '\t', '|', '\n', '\r'}) {
            std::size_t start = 0;
            for (std::size_t at = 0; at <= guarded.size(); ++at) {
                if (at == guarded.size() || guarded[at] == separator) {
                    const std::string cell = guarded.substr(start, at - start);
                    const std::size_t first = start == 0 ? 0 : cell.find_first_not_of('"');
                    EXPECT_TRUE(first >= cell.size() ||
                                std::string("=+-@").find(cell[first]) == std::string::npos)
                        << "a cell \"" << cell << "\" split at " << static_cast<int>(separator);
                    start = at + 1;
                }
            }
        }
    }
    // Hand-written files: a formula without the apostrophe is read as it stands.
    EXPECT_EQ(CsvUtil::UnguardTextCell("=1"), "=1");
    EXPECT_EQ(CsvUtil::UnguardTextCell("'x"), "'x");
}

TEST(CsvUtilBuildCsvLine, Table) {
    EXPECT_EQ(CsvUtil::BuildCsvLine({"x", "", "y z"}, ";"), "x;;y z\n");
    EXPECT_EQ(CsvUtil::BuildCsvLine({}, ";"), "\n");
    EXPECT_EQ(CsvUtil::BuildCsvLine({"a;b", "say \"hi\""}, ";"), "\"a;b\";\"say \"\"hi\"\"\"\n");
    EXPECT_EQ(CsvUtil::JoinLine({"\"a\"", "b"}, ";"), "\"a\";b\n");
}

TEST(CsvUtilParseCsvLine, Table) {
    struct Case {
        const char* name;
        std::string line;
        std::string separator;
        Texts want;
    };
    const Case kCases[] = {
        {"two fields", "a;b", ";", {"a", "b"}},
        {"unquoted trimmed", " a ; b ", ";", {"a", "b"}},
        {"trailing separators", "a;;", ";", {"a", "", ""}},
        {"empty line", "", ";", {}},
        {"blank line", "   ", ";", {""}},
        {"separator in quotes", "\"a;b\"", ";", {"a;b"}},
        {"doubled quote", "\"x\"\"y\"", ";", {"x\"y"}},
        {"quoted blanks kept", "\" a \"", ";", {" a "}},
        {"text after closing quote", "\"ab\" c;d", ";", {"abc", "d"}},
        {"stray quote inside unquoted", "ab\"c;d", ";", {"ab\"c", "d"}},
        {"unclosed quote", "\"abc;d", ";", {"abc;d"}},
        {"line feed in quotes", "\"a\nb\";c", ";", {"a\nb", "c"}},
        {"blank before opening quote", "  \"q\" ;x", ";", {"q", "x"}},
        {"tab separator not skipped", "a\t\tb", "\t", {"a", "", "b"}},
        {"long separator", "a||b||", "||", {"a", "b", ""}},
        {"comma inside with semicolon separator", "1,5;2", ";", {"1,5", "2"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CsvUtil::ParseCsvLine(c.line, c.separator), c.want);
    }
}

TEST(CsvUtilParseCsvLine, ReadsBackWhatBuildCsvLineWrote) {
    const std::vector<Texts> kRecords = {
        {" padded ", "a;b", "q\"uote", "multi\nline", "", "plain"},
        {"\tx", "y\r\n", "\"\""},
        {"", ""},
    };
    for (const auto& fields : kRecords) {
        std::string line = CsvUtil::BuildCsvLine(fields, ";");
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        EXPECT_EQ(CsvUtil::ParseCsvLine(line, ";"), fields);
    }
}

TEST(CsvUtilSplitCsvLines, Table) {
    struct Case {
        const char* name;
        std::string text;
        Texts want;
    };
    const Case kCases[] = {
        {"empty", "", {}},
        {"only the mark", "\xEF\xBB\xBF", {}},
        {"mark, CRLF and quoted line feed",
         "\xEF\xBB\xBF"
         "devEui;name\r\n0011;\"two\r\nlines\"\r\n22;x\r\n",
         {"devEui;name", "0011;\"two\r\nlines\"", "22;x"}},
        {"blank line inside", "a\n\nb\n", {"a", "", "b"}},
        {"no final line feed", "a\nb", {"a", "b"}},
        {"doubled quote stays in quotes", "\"a\"\"\nb\"\nc", {"\"a\"\"\nb\"", "c"}},
        {"blanks before opening quote", "x;  \"p\nq\"\n", {"x;  \"p\nq\""}},
        {"quote after text is not opening", "ab\"c\nd\"\n", {"ab\"c", "d\""}},
        {"lone carriage return kept", "a\rb\n", {"a\rb"}},
        {"separator resets field start", "a;\"b\nc\"\n", {"a;\"b\nc\""}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CsvUtil::SplitCsvLines(c.text, ";"), c.want);
    }
}

TEST(CsvUtilRemoveBlankLines, KeepsOrderOfTheOthers) {
    Texts lines = CsvUtil::SplitCsvLines("a\n\nb\n", ";");
    CsvUtil::RemoveBlankLines(lines, ";");
    EXPECT_EQ(lines, (Texts{"a", "b"}));

    Texts mixed = {"", "  ", ";;", "x;", " ; \"\" ", "\"\";y", "z"};
    CsvUtil::RemoveBlankLines(mixed, ";");
    EXPECT_EQ(mixed, (Texts{"x;", "\"\";y", "z"}));
}

TEST(CsvUtilMapColumns, Table) {
    const Texts header = CsvUtil::ParseCsvLine(" DevEUI ;name;NAME", ";");
    const auto columns = CsvUtil::MapColumns(header, {"deveui", "name", "appkey"});
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0], std::optional<std::size_t>(0));
    EXPECT_EQ(columns[1], std::nullopt);
    EXPECT_EQ(columns[2], std::nullopt);

    // Names are trimmed on both sides before comparing.
    const auto padded = CsvUtil::MapColumns({" a", "b "}, {"B", " A "});
    EXPECT_EQ(padded, (std::vector<std::optional<std::size_t>>{1, 0}));
}

class CsvFileFixture : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return (root_.path() / name).string(); }
    qim::testing::TempRoot root_;
    RecordingLogger logger_;
};

TEST_F(CsvFileFixture, AddCsvLineAppendsFieldsAsGiven) {
    const std::string file = path("export.csv");
    auto csv = qim::files::ExtFile::Create(file, std::ios::out | std::ios::trunc, logger_, false);
    ASSERT_NE(csv, nullptr);
    EXPECT_TRUE(CsvUtil::AddCsvLine({"devEui", "name"}, logger_, *csv, ";"));
    EXPECT_TRUE(CsvUtil::AddCsvLine({"0011", CsvUtil::EscapeField("a;b", ";")}, logger_, *csv, ";"));
    // Flushed: another reader sees both lines while the file is still open.
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "devEui;name\n0011;\"a;b\"\n");
    EXPECT_TRUE(logger_.entries().empty());
}

TEST_F(CsvFileFixture, AddCsvLineOnClosedFileWarns) {
    const std::string file = path("closed.csv");
    qim::files::ExtFile csv(file, logger_, false);
    EXPECT_FALSE(CsvUtil::AddCsvLine({"a"}, logger_, csv, ";"));
    ASSERT_EQ(logger_.entries().size(), 1u);
    EXPECT_EQ(logger_.entries()[0].level, LogLevel::WARN);
    EXPECT_EQ(logger_.entries()[0].message, "CsvUtil::AddCsvLine: File is not open: " + file);
}

TEST_F(CsvFileFixture, AddCsvLineReportsAFailedWrite) {
    const std::string file = path("read-only.csv");
    std::ofstream(file) << "x\n";
    // Opened for reading only: the write fails and the sync reports it.
    auto csv = qim::files::ExtFile::Create(file, std::ios::in, logger_, false);
    ASSERT_NE(csv, nullptr);
    EXPECT_FALSE(CsvUtil::AddCsvLine({"a", "b"}, logger_, *csv, ";"));
    ASSERT_EQ(logger_.entries().size(), 1u);
    EXPECT_EQ(logger_.entries()[0].level, LogLevel::WARN);
    EXPECT_EQ(logger_.entries()[0].message, "CsvUtil::AddCsvLine: Failed to sync file: " + file +
                                                ", after writing CSV line, error code: -1");
}

}  // namespace
