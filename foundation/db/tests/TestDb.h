#pragma once

#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/db/TavrinSqliteDbManager.h"

namespace qim::foundation::testdb {

// A database of the tests' own: the shipped script folder or one the test fills.
class TestDb : public TavrinSqliteDbManager {
public:
    using TavrinSqliteDbManager::TavrinSqliteDbManager;
    bool init() override { return openAndMigrate(true, 1000); }
};

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A second connection of the test's own, as another program would hold it.
inline int CountRows(const std::filesystem::path& db, const std::string& table) {
    SQLite::Database other(db.string(), SQLite::OPEN_READONLY);
    return other.execAndGet("SELECT count(*) FROM " + table + ";").getInt();
}

inline bool TableExists(const std::filesystem::path& db, const std::string& table) {
    SQLite::Database other(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(other, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?;");
    query.bind(1, table);
    query.executeStep();
    return query.getColumn(0).getInt() == 1;
}

inline int UserVersion(const std::filesystem::path& db) {
    SQLite::Database other(db.string(), SQLite::OPEN_READONLY);
    return other.execAndGet("PRAGMA user_version;").getInt();
}

}  // namespace qim::foundation::testdb
