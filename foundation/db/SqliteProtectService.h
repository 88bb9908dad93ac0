#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/base/AbsManager.h"
#include "foundation/db/SQLiteDbManager.h"
#include "foundation/db/StatementCache.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::foundation {

// Runs one database request (a function of the connection) with an open check, an optional transaction
// and containment of database errors: no SQLite::Exception reaches the caller. The connection lock is
// held for the whole request, so requests of several threads never interleave on the one connection.
class SqliteProtectService : public AbsManager {
public:
    SqliteProtectService(SQLiteDbManager& db, const AbsLogger& parentLogger);
    bool init() override { return true; }

    // The request's own result; empty when it returned empty, when the database is closed (logged) or
    // when a database error occurred (logged as "Error occurred: <text> upon <name>"). With inTransaction
    // the request's statements are committed only when it returns a value, else rolled back.
    template <typename T>
    std::optional<T> protect(const std::function<std::optional<T>(SQLite::Database&)>& request,
                             const std::string& name, bool inTransaction) const {
        std::lock_guard lock(db_->connectionMutex());
        const auto database = db_->getDatabase();
        if (!db_->isOpen() || !database) {
            logger_->error() << "Database is not opened, cannot perform operation: " << name;
            return std::nullopt;
        }
        try {
            if (!inTransaction) {
                return request(*database);
            }
            CachedTransaction transaction(statements_, *database);
            std::optional<T> result = request(*database);
            if (result) {
                transaction.commit();
            }
            return result;
        } catch (const SQLite::Exception& e) {
            LastFailure() = e.getErrorCode() & 0xff;
            logger_->error() << "Error occurred: " << e.what() << " upon " << name;
            return std::nullopt;
        }
    }

    // The primary SQLite result code of the last request of the calling thread that ended in a database
    // error since ClearLastFailure (SQLITE_OK: none), so that a caller can tell a full disk
    // (SQLITE_FULL) from other failures after the fact.
    static int LastFailureCode() { return LastFailure(); }
    static void ClearLastFailure() { LastFailure() = 0; }

    // A false request counts as a failure and is rolled back like an empty one.
    bool protectQuery(const std::function<bool(SQLite::Database&)>& request, const std::string& name,
                      bool inTransaction) const;

    // The connection's prepared statement of a fixed text (never one built from outside input), for a
    // request body: call it only inside a request, which holds the connection's lock.
    CachedStatement prepared(SQLite::Database& database, const std::string& text) const {
        return statements_.get(database, text);
    }

private:
    static int& LastFailure();

    // SQLite::Transaction's behaviour (IMMEDIATE, rolled back unless committed) on statements prepared
    // once: a request of a few rows, as every uplink makes, otherwise spends a good part of its time
    // parsing BEGIN and COMMIT. IMMEDIATE: the write lock is taken (waiting under the busy timeout)
    // before the request reads, so its later writes cannot meet another program's commit and fail at
    // once.
    class CachedTransaction {
    public:
        CachedTransaction(StatementCache& statements, SQLite::Database& database)
            : statements_(statements), database_(database) {
            statements_.get(database_, "BEGIN IMMEDIATE;")->exec();
        }
        ~CachedTransaction() {
            if (!committed_) {
                try {
                    statements_.get(database_, "ROLLBACK;")->exec();
                } catch (const SQLite::Exception&) {  // NOLINT(bugprone-empty-catch)
                    // As SQLite::Transaction: a failed rollback leaves SQLite to end the transaction.
                }
            }
        }
        void commit() {
            statements_.get(database_, "COMMIT;")->exec();
            committed_ = true;
        }
        CachedTransaction(const CachedTransaction&) = delete;
        CachedTransaction& operator=(const CachedTransaction&) = delete;
        CachedTransaction(CachedTransaction&&) = delete;
        CachedTransaction& operator=(CachedTransaction&&) = delete;

    private:
        StatementCache& statements_;
        SQLite::Database& database_;
        bool committed_ = false;
    };

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    SQLiteDbManager* db_;
    // Destroyed with the service, before the manager that owns the service closes the connection.
    mutable StatementCache statements_;
};

}  // namespace qim::foundation
