#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace qim::foundation {

// A statement borrowed from a StatementCache for one use. It comes reset and without bindings, and is
// reset again when the use ends: a SELECT left stepped would keep its read transaction open and pin
// the connection to an old snapshot of a file that other programs write.
class CachedStatement {
public:
    explicit CachedStatement(SQLite::Statement& statement) : statement_(&statement) {}
    ~CachedStatement() { statement_->tryReset(); }
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;

    SQLite::Statement& operator*() const { return *statement_; }
    SQLite::Statement* operator->() const { return statement_; }

private:
    SQLite::Statement* statement_;
};

// The prepared statements of one connection, one per fixed SQL text, prepared at their first use and
// kept for the connection's life: preparing is most of the cost of a short statement. Not locked: use
// it only while holding the connection's lock, and destroy it before the connection closes.
class StatementCache {
public:
    CachedStatement get(SQLite::Database& db, const std::string& text) {
        if (&db != database_) {
            statements_.clear();
            database_ = &db;
        }
        auto& slot = statements_[text];
        if (!slot) {
            slot = std::make_unique<SQLite::Statement>(db, text);
        } else {
            slot->tryReset();
            slot->clearBindings();
        }
        return CachedStatement(*slot);
    }

private:
    const SQLite::Database* database_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
};

}  // namespace qim::foundation
