#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <memory>
#include <string>

#include "testing/TempRoot.h"

namespace qim::bridge::model::testing {

// A real SQLite file in a fresh temporary root, for reading rows the way the register store returns them.
class ScratchDb {
public:
    ScratchDb() : db_((root_.path() / "scratch.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {}

    SQLite::Database& db() { return db_; }
    void exec(const std::string& sql) { db_.exec(sql); }
    // A statement already stepped onto its first row.
    std::unique_ptr<SQLite::Statement> firstRow(const std::string& sql) {
        auto query = std::make_unique<SQLite::Statement>(db_, sql);
        if (!query->executeStep()) {
            throw std::runtime_error("no row: " + sql);
        }
        return query;
    }

private:
    qim::testing::TempRoot root_;
    SQLite::Database db_;
};

}  // namespace qim::bridge::model::testing
