#pragma once

#include <filesystem>

#include "foundation/db/SQLiteDbManager.h"

namespace qim::foundation {

// A database of the appliance: its name and script folder follow from the file name ("My Data.db" is
// my-data-db, its scripts under the shipped-data folder in my-data-db-migrations/), and opening it runs
// the pending migration scripts under an inter-process lock.
class TavrinSqliteDbManager : public SQLiteDbManager {
public:
    TavrinSqliteDbManager(const std::filesystem::path& dbPath, const logger::LoggerManager& loggers,
                          IDbPostMigrationAction* postMigrationAction);
    // With a script folder of the caller's choice in place of the shipped one.
    TavrinSqliteDbManager(const std::filesystem::path& dbPath, std::filesystem::path migrationDir,
                          const logger::LoggerManager& loggers, IDbPostMigrationAction* postMigrationAction);

    // Opens the file, sets the busy timeout, and with migrate runs the pending steps. The timeout is set
    // first so that the steps wait for another program's lock like every later request does.
    bool openAndMigrate(bool migrate, int busyTimeoutMs);
    // Applies every pending step, each in its own transaction with its version change. True when no
    // script exists for the next step; false when a step failed (it is rolled back), when the version
    // cannot be read, or when the migration lock cannot be taken (then nothing runs).
    bool runMigrations();
    // The script for the step fromVersion -> fromVersion + 1; empty without a folder.
    std::filesystem::path migrationScriptPath(int fromVersion) const;

    // Lower-cased file stem with spaces turned into "-".
    static std::string StemOf(const std::filesystem::path& dbPath);
};

}  // namespace qim::foundation
