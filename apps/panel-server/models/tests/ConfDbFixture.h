#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/conf/ConfManager.h"
#include "foundation/conf/tests/ConfFixture.h"
#include "testing/CapturedOutput.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

namespace qim::panel::testing {

// A configuration database on a temporary root, migrated by the shipped scripts, with the store's log
// lines recorded; values are read back with the sqlite3 command, as another program sees them.
struct ConfDbFixture : ::testing::Test {
    qim::testing::TempRoot root;
    qim::testing::RecordingLoggerManager loggers;
    std::filesystem::path file = root / "/mnt/data/conf/configuration.db";
    std::unique_ptr<foundation::ConfManager> conf;

    void SetUp() override {
        qim::testing::CapturedOutput quiet;
        conf = std::make_unique<foundation::ConfManager>(loggers.manager);
        ASSERT_TRUE(conf->init());
        loggers.sink->clear();
    }

    std::string sql(const std::string& statement) const {
        return foundation::testconf::Sqlite3(file, statement);
    }
    // The stored values of the keys, as sqlite3 prints them (NULL when the row is gone).
    std::map<std::string, std::string> values(const std::vector<std::string>& keys) const {
        std::map<std::string, std::string> stored;
        std::istringstream rows(sql("SELECT key || '=' || quote(value) FROM settings;"));
        for (std::string row; std::getline(rows, row);) {
            const auto cut = row.find('=');
            stored[row.substr(0, cut)] = row.substr(cut + 1);
        }
        std::map<std::string, std::string> out;
        for (const auto& key : keys) {
            const auto it = stored.find(key);
            out[key] = it == stored.end() ? "NULL" : it->second;
        }
        return out;
    }
    // Puts the values back, inserting rows that are gone.
    void restore(const std::map<std::string, std::string>& values) const {
        std::string statements;
        for (const auto& [key, value] : values) {
            statements +=
                "INSERT OR REPLACE INTO settings (key, value) VALUES ('" + key + "', " + value + ");";
        }
        sql(statements);
    }
    void removeRow(const std::string& key) const { sql("DELETE FROM settings WHERE key = '" + key + "';"); }
    void store(const std::string& key, const std::string& sqlValue) const {
        sql("UPDATE settings SET value = " + sqlValue + " WHERE key = '" + key + "';");
    }
    // The store's lines as "LEVEL message".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& e : loggers.sink->entries()) {
            out.push_back(std::string(foundation::LogLevel::Word(e.level)) + " " + e.message);
        }
        return out;
    }
};

}  // namespace qim::panel::testing
