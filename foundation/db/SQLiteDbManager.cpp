#include "foundation/db/SQLiteDbManager.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <system_error>

#include "foundation/db/GenericDbTransaction.h"
#include "foundation/db/SqlFunctions.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::foundation {

namespace {

// Runs body on the open connection under the connection lock, turning a closed database and database
// errors into the log lines of operation op and the failure result.
template <typename R, typename F>
R Guarded(const SQLiteDbManager& manager, const char* op, R failure, F&& body) {
    // Taken before the open check, so that open(), which holds the same lock, cannot change the
    // connection between the check and the body.
    std::lock_guard lock(manager.connectionMutex());
    // This copy of the shared pointer keeps the connection alive until body has returned.
    const auto database = manager.getDatabase();
    if (!manager.isOpen() || !database) {
        manager.logger()->error() << "Database is not opened, cannot perform operation: " << op;
        return failure;
    }
    try {
        return body(*database);
    } catch (const SQLite::Exception& e) {
        manager.logger()->error() << "Error occurred: " << e.what() << " upon " << op;
        return failure;
    }
}

}  // namespace

SQLiteDbManager::SQLiteDbManager(std::filesystem::path dbPath, const std::string& stem,
                                 std::optional<std::filesystem::path> migrationDir,
                                 const logger::LoggerManager& loggers,
                                 IDbPostMigrationAction* postMigrationAction)
    : AbsDbManager(stem, std::move(migrationDir), loggers, postMigrationAction), dbPath_(std::move(dbPath)) {}

SQLiteDbManager::~SQLiteDbManager() = default;

// True as soon as open() has built the connection, even if a later step of open() then failed.
bool SQLiteDbManager::isOpen() const { return database_ != nullptr; }

// A failed read and a new file both give 0 here. A caller that must tell them apart uses
// execAndGetInt, as runMigrations does.
int SQLiteDbManager::getMigrationVersion() { return execAndGetInt("PRAGMA user_version;").value_or(0); }

bool SQLiteDbManager::setMigrationVersion(int version) {
    return Guarded(*this, "setMigrationVersion", false, [&](SQLite::Database& db) {
        db.exec("PRAGMA user_version = " + std::to_string(version) + ";");
        return true;
    });
}

bool SQLiteDbManager::defrag() {
    return Guarded(*this, "defrag", false, [](SQLite::Database& db) {
        // SQLite refuses VACUUM inside a transaction, so with one open this ends in the logged
        // failure.
        db.exec("VACUUM;");
        return true;
    });
}

bool SQLiteDbManager::sync() {
    return Guarded(*this, "sync", false, [](SQLite::Database&) { return false; });
}

bool SQLiteDbManager::exec(const std::string& sql) {
    return Guarded(*this, "exec", false, [&](SQLite::Database& db) {
        db.exec(sql);
        return true;
    });
}

std::optional<int> SQLiteDbManager::execAndGetInt(const std::string& sql) {
    // Takes the first column of the first row. A query without rows makes SQLiteCpp throw and so
    // comes back empty, while an SQL NULL reads as 0.
    return Guarded(*this, "execAndGetInt", std::optional<int>(),
                   [&](SQLite::Database& db) { return std::optional<int>(db.execAndGet(sql).getInt()); });
}

std::optional<SQLiteDbManager::SpaceUse> SQLiteDbManager::spaceUse() const {
    return Guarded(*this, "spaceUse", std::optional<SpaceUse>(), [&](SQLite::Database& db) {
        const auto pragma = [&](const char* name) {
            return static_cast<std::uint64_t>(db.execAndGet(std::string("PRAGMA ") + name + ";").getInt64());
        };
        // With pageSize 4096, pages 1000 and freePages 250, the database is 4096000 bytes long, of
        // which 1024000 can be reused before it has to grow.
        SpaceUse use;
        use.pageSize = pragma("page_size");
        use.pages = pragma("page_count");
        use.freePages = pragma("freelist_count");
        use.checkpointPages = pragma("wal_autocheckpoint");
        std::error_code error;
        const auto wal = std::filesystem::file_size(dbPath_.string() + "-wal", error);
        // A missing log file is normal when write-ahead logging is not in use, so an error here
        // counts as length 0 and does not fail the call.
        use.walBytes = error ? 0 : static_cast<std::uint64_t>(wal);
        return std::optional<SpaceUse>(use);
    });
}

bool SQLiteDbManager::setBusyTimeout(int milliseconds) {
    return Guarded(*this, "setBusyTimeout", false, [&](SQLite::Database& db) {
        // Applies to this connection only; with zero or less SQLite does not wait for a lock but
        // fails at once.
        db.setBusyTimeout(milliseconds);
        return true;
    });
}

std::unique_ptr<IDbTransaction> SQLiteDbManager::beginTransaction() {
    auto transaction = std::make_unique<GenericDbTransaction>(*this, logger_);
    if (!transaction->began()) {
        return nullptr;
    }
    return transaction;
}

// Runs the whole text with one exec, which stops at the first failing statement and leaves the
// earlier ones in force. Callers therefore hold a transaction around it, as runScript and
// runMigrations do.
bool SQLiteDbManager::executeScriptFile(const std::filesystem::path& path, std::string* why) {
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        logger_->error() << "Failed to open script file: " << std::quoted(path.string());
        if (why != nullptr) {
            *why = "the script cannot be opened";
        }
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    const bool done = Guarded(*this, "exec", false, [&](SQLite::Database& db) {
        try {
            db.exec(text.str());
        } catch (const SQLite::Exception& e) {
            // Guarded logs the error but hands back only false, so the text is copied out here
            // before the exception goes on to it.
            if (why != nullptr) {
                *why = e.what();
            }
            throw;
        }
        return true;
    });
    if (!done) {
        logger_->debug("Script execution failed");
        // On a closed database Guarded never runs the body, so why is still as the caller passed
        // it; it has to start empty to receive this reason.
        if (why != nullptr && why->empty()) {
            *why = "the database is not open";
        }
    }
    return done;
}

bool SQLiteDbManager::runScript(const std::filesystem::path& path) {
    auto transaction = beginTransaction();
    if (!transaction) {
        logger_->error("Failed to begin transaction for script");
        return false;
    }
    // The script must not contain its own BEGIN, which SQLite rejects inside the open transaction.
    // A failure returns without reaching commit.
    if (!executeScriptFile(path)) {
        return false;
    }
    if (!transaction->commit()) {
        logger_->error("Failed to commit transaction for script");
        return false;
    }
    return true;
}

bool SQLiteDbManager::prepareFile() {
    // The file is created (or narrowed) before SQLite opens it: SQLite gives its journal and log files
    // the main file's permission bits, so they stay private too.
    const int fd = ::open(dbPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        logger_->error() << "Failed to create database file " << std::quoted(dbPath_.string()) << ": "
                         << std::strerror(errno);
        return false;
    }
    struct stat status {};
    bool result = true;
    // Only the group and other bits are taken away: 0644 has 044 set and becomes 0600, while a
    // file already at 0600 is left alone.
    if (::fstat(fd, &status) != 0 ||
        ((status.st_mode & 077) != 0 && ::fchmod(fd, status.st_mode & 0700) != 0)) {
        logger_->error() << "Failed to restrict database file " << std::quoted(dbPath_.string()) << ": "
                         << std::strerror(errno);
        result = false;
    }
    ::close(fd);
    return result;
}

bool SQLiteDbManager::open() {
    std::lock_guard lock(connectionMutex());
    if (database_) {
        logger_->error("Database is already opened.");
        return false;
    }
    std::error_code error;
    // A bare file name such as "a.db" has no parent, and creating an empty path would be reported
    // as an error.
    if (dbPath_.has_parent_path()) {
        std::filesystem::create_directories(dbPath_.parent_path(), error);
    }
    if (error) {
        logger_->error() << "Failed to create database folder " << std::quoted(dbPath_.parent_path().string())
                         << ": " << error.message();
        return false;
    }
    if (ownerOnly_ && !prepareFile()) {
        return false;
    }
    try {
        // If this throws, database_ stays empty and open() can be tried again, unlike after a
        // failure in the steps below.
        database_ = std::make_shared<SQLite::Database>(dbPath_.string(),
                                                       SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    } catch (const SQLite::Exception& e) {
        logger_->error() << "Error occurred: " << e.what() << " upon open";
        return false;
    }
    const auto step = [this](const char* op, const auto& body) {
        try {
            body();
            return true;
        } catch (const SQLite::Exception& e) {
            logger_->error() << "Error occurred: " << e.what() << " upon " << op;
            return false;
        }
    };
    SQLite::Database& db = *database_;
    // SQLite keeps this setting per connection, not in the file, and ignores a change inside a
    // transaction, so it is set on each open before any other work.
    if (!step("open_foreign_keys", [&] { db.exec("PRAGMA foreign_keys = ON;"); })) {
        return false;
    }
    // SQLite parses the REGEXP operator but has no function behind it, so without this a query
    // using it fails. The 2 is the argument count.
    if (!step("open_regexp", [&] { db.createFunction("REGEXP", 2, true, nullptr, sqlfunctions::Regexp); })) {
        return false;
    }
    if (!step("open_assert_in_transaction", [&] {
            db.createFunction("assert_in_transaction", 0, true, nullptr, sqlfunctions::AssertInTransaction);
        })) {
        return false;
    }
    if (!step("open_bits_to_float32",
              [&] { db.createFunction("bits_to_float32", 1, true, nullptr, sqlfunctions::BitsToFloat32); })) {
        return false;
    }
    return true;
}

bool SQLiteDbManager::applyPragmas() {
    bool result = true;
    for (const char* pragma : {"PRAGMA journal_mode = WAL;", "PRAGMA wal_autocheckpoint = 1000;",
                               "PRAGMA journal_size_limit = 5242880;", "PRAGMA cache_size = -2000;"}) {
        if (!exec(pragma)) {
            logger_->error() << "Failed to apply database pragma: " << pragma;
            result = false;
        }
    }
    std::string mode;
    {
        // The braces release the lock before exec below takes it for itself.
        std::lock_guard lock(connectionMutex());
        try {
            if (!database_) {
                // Thrown so that a closed database shares the handler below with SQLite's errors;
                // SQLite::Exception also derives from std::exception.
                throw std::runtime_error("database is not opened");
            }
            // SQLite can keep the old journal mode and report the mode in force without raising an
            // error, so a successful exec above does not prove the switch.
            mode = database_->execAndGet("PRAGMA journal_mode;").getString();
        } catch (const std::exception& e) {
            logger_->error() << "Failed to read database journal mode back: " << e.what();
            return false;
        }
    }
    // With a write-ahead log, NORMAL can lose the latest commits on a power cut but keeps the file
    // consistent. Other journal modes do not give the same assurance, so they keep their setting,
    // and the missing log is only warned about, without changing the result.
    if (mode == "wal") {
        if (!exec("PRAGMA synchronous = NORMAL;")) {
            logger_->error("Failed to apply database pragma: PRAGMA synchronous = NORMAL;");
            result = false;
        }
    } else {
        logger_->warn()
            << "Database journal mode is " << mode
            << " instead of expected wal, database stays usable but concurrent access is degraded";
    }
    return result;
}

}  // namespace qim::foundation
