// docs/configuration.md against the migrations: its table has one row per key a new appliance's database
// holds, no other, each with its columns filled, and every default written as a literal is the stored one.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/conf/ConfDbManager.h"
#include "foundation/conf/tests/ConfFixture.h"
#include "testing/CapturedOutput.h"

namespace qim::foundation {
namespace {

using ConfigurationDocument = qim::foundation::testconf::ConfFixture;
using qim::foundation::testconf::Sqlite3;

// The cells of a table row "| a | b | c |", trimmed.
std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells;
    std::size_t start = 1;
    for (std::size_t bar = line.find('|', start); bar != std::string::npos; bar = line.find('|', start)) {
        std::string cell = line.substr(start, bar - start);
        const auto first = cell.find_first_not_of(' ');
        const auto last = cell.find_last_not_of(' ');
        cells.push_back(first == std::string::npos ? std::string() : cell.substr(first, last - first + 1));
        start = bar + 1;
    }
    return cells;
}

// A default written as a literal, `1883` or `"text"`, in sqlite3's quote() form; empty for prose.
std::string QuotedLiteral(const std::string& cell) {
    if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`') {
        return {};
    }
    const std::string literal = cell.substr(1, cell.size() - 2);
    if (literal.size() >= 2 && literal.front() == '"' && literal.back() == '"') {
        return "'" + literal.substr(1, literal.size() - 2) + "'";
    }
    return literal;
}

TEST_F(ConfigurationDocument, HasEveryKeyOfTheMigrationsOnceWithItsDefault) {
    // The migrations alone: the start-up's own writes (the product information) are not defaults.
    {
        qim::testing::CapturedOutput quiet;
        ConfDbManager db(loggers);
        ASSERT_TRUE(db.init()) << quiet.allText();
    }
    std::map<std::string, std::string> stored;  // key -> quote(value)
    std::istringstream rows(Sqlite3(file, "SELECT key || '|' || quote(value) FROM settings;"));
    for (std::string row; std::getline(rows, row);) {
        const auto bar = row.find('|');
        ASSERT_NE(bar, std::string::npos) << row;
        stored[row.substr(0, bar)] = row.substr(bar + 1);
    }
    ASSERT_GT(stored.size(), 40u);

    std::ifstream document(qim::testing::SourceDir() / "docs/configuration.md");
    ASSERT_TRUE(document.good());
    std::map<std::string, int> documented;
    for (std::string line; std::getline(document, line);) {
        if (line.rfind("| `", 0) != 0) {
            continue;
        }
        const auto cells = Cells(line);
        ASSERT_EQ(cells.size(), 5u) << line;  // key, default, range, read by, restart
        const std::string key = QuotedLiteral(cells[0]);
        SCOPED_TRACE(key);
        ++documented[key];
        for (const auto& cell : cells) {
            EXPECT_FALSE(cell.empty()) << line;
        }
        EXPECT_TRUE(cells[4].rfind("yes", 0) == 0 || cells[4] == "no") << line;
        const auto value = stored.find(key);
        if (value == stored.end()) {
            ADD_FAILURE() << "documented, not in the migrations";
            continue;
        }
        const std::string literal = QuotedLiteral(cells[1]);
        if (!literal.empty()) {
            EXPECT_EQ(literal, value->second);
        } else {
            // Prose only where no literal can say it: no value yet, or a secret's hash.
            EXPECT_TRUE(value->second == "NULL" || key == "webui.password.argon2-encoded") << cells[1];
        }
    }
    for (const auto& [key, value] : stored) {
        EXPECT_EQ(documented[key], 1) << key << " is documented " << documented[key] << " times";
    }
}

}  // namespace
}  // namespace qim::foundation
