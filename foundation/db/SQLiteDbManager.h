#pragma once

#include <sys/types.h>

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/db/AbsDbManager.h"

namespace qim::foundation {

// A database on one SQLite file through one SQLiteCpp connection. Every connection gets foreign keys
// and the SQL functions REGEXP (whole-text ECMAScript match), assert_in_transaction() and
// bits_to_float32(int).
class SQLiteDbManager : public AbsDbManager {
public:
    SQLiteDbManager(std::filesystem::path dbPath, const std::string& stem,
                    std::optional<std::filesystem::path> migrationDir, const logger::LoggerManager& loggers,
                    IDbPostMigrationAction* postMigrationAction);
    ~SQLiteDbManager() override;
    SQLiteDbManager(const SQLiteDbManager&) = delete;
    SQLiteDbManager& operator=(const SQLiteDbManager&) = delete;

    bool isOpen() const override;
    int getMigrationVersion() override;
    bool setMigrationVersion(int version) override;
    bool defrag() override;
    // Nothing to flush: SQLite syncs at each commit. Always false.
    bool sync() override;
    bool runScript(const std::filesystem::path& path) override;
    bool executeScriptFile(const std::filesystem::path& path, std::string* why = nullptr) override;
    bool exec(const std::string& sql) override;
    std::optional<int> execAndGetInt(const std::string& sql) override;
    bool setBusyTimeout(int milliseconds) override;
    std::unique_ptr<IDbTransaction> beginTransaction() override;
    // Creates the folder and the file when missing. False also when a pragma or a function could not be
    // set up; the connection is then kept and a second open is refused.
    bool open() override;

    // Write-ahead logging for a file that several programs write; false when a pragma failed.
    bool applyPragmas();

    // The room the file takes and may take: its pages, those free inside it, the write-ahead log's
    // length and the number of pages at which the log is written back into the file.
    struct SpaceUse {
        std::uint64_t pageSize = 0;
        std::uint64_t pages = 0;
        std::uint64_t freePages = 0;
        std::uint64_t checkpointPages = 0;
        std::uint64_t walBytes = 0;
    };
    std::optional<SpaceUse> spaceUse() const;

    const std::filesystem::path& dbPath() const { return dbPath_; }
    // Empty while the file is not open. Hold connectionMutex() while using it.
    std::shared_ptr<SQLite::Database> getDatabase() const { return database_; }

protected:
    // Permission bits for a file that open() creates, and to which open() narrows an existing file;
    // unset keeps SQLite's own (0644 less the umask).
    void setOwnerOnlyFile(bool ownerOnly) { ownerOnly_ = ownerOnly; }

    std::filesystem::path dbPath_;
    std::shared_ptr<SQLite::Database> database_;

private:
    bool prepareFile();
    bool ownerOnly_ = false;
};

}  // namespace qim::foundation
