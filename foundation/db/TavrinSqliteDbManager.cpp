/*
 * Derives a database's name and script folder from its file name and brings the file up to date
 * one version at a time. openAndMigrate opens the connection, sets the busy timeout and then calls
 * runMigrations, which takes an inter-process lock, reads the stored version and looks for the
 * script leading to the next one. Each step runs its script, the optional post-migration action
 * and the version change in one transaction. The run ends at the first missing script, which is
 * success, or at the first failing step.
 */
#include "foundation/db/TavrinSqliteDbManager.h"

#include <iomanip>
#include <system_error>

#include "foundation/base/Constants.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/sys/SystemCriticalSection.h"
#include "foundation/util/StringUtil.h"

namespace qim::foundation {

// Only the last extension is dropped: "Logs.2.db" gives "logs.2".
std::string TavrinSqliteDbManager::StemOf(const std::filesystem::path& dbPath) {
    std::string stem = StringUtil::ToLower(dbPath.stem().string());
    for (char& c : stem) {
        if (c == ' ') {
            c = '-';
        }
    }
    return stem;
}

TavrinSqliteDbManager::TavrinSqliteDbManager(const std::filesystem::path& dbPath,
                                             const logger::LoggerManager& loggers,
                                             IDbPostMigrationAction* postMigrationAction)
    : TavrinSqliteDbManager(dbPath,
                            constants::SharedDataDirectory() + std::string(constants::kPathSeparator) +
                                StemOf(dbPath) + "-db-migrations/",
                            loggers, postMigrationAction) {}

TavrinSqliteDbManager::TavrinSqliteDbManager(const std::filesystem::path& dbPath,
                                             std::filesystem::path migrationDir,
                                             const logger::LoggerManager& loggers,
                                             IDbPostMigrationAction* postMigrationAction)
    : SQLiteDbManager(dbPath, StemOf(dbPath), std::move(migrationDir), loggers, postMigrationAction) {}

bool TavrinSqliteDbManager::openAndMigrate(bool migrate, int busyTimeoutMs) {
    logger_->debug("Opening database");
    if (!open()) {
        return false;
    }
    if (!setBusyTimeout(busyTimeoutMs)) {
        return false;
    }
    return migrate ? runMigrations() : true;
}

std::filesystem::path TavrinSqliteDbManager::migrationScriptPath(int fromVersion) const {
    if (!migrationDir_) {
        logger_->error("Migration data directory is not set.");
        return {};
    }
    // For version 2 the file name is name_ followed by "-v2-to-v3.sql". Scripts are found by this
    // exact name, so a change to the pattern makes existing ones count as absent.
    return *migrationDir_ /
           (name_ + "-v" + std::to_string(fromVersion) + "-to-v" + std::to_string(fromVersion + 1) + ".sql");
}

bool TavrinSqliteDbManager::runMigrations() {
    // Programs starting together would otherwise apply the same step twice.
    SystemCriticalSection migrationLock((name_ + "-database-migration").c_str(), *logger_);
    // Taken before the version is read: a program that waited here must see the version its
    // predecessor left, not one read earlier.
    if (!migrationLock.lock()) {
        logger_->error("Migration lock not held, no migration is run");
        return false;
    }
    if (!migrationDir_) {
        logger_->error("Migration data directory is not set.");
        return false;
    }
    // Read strictly: taking an unreadable version for 0 would run the first scripts again on a migrated file.
    const std::optional<int> version = execAndGetInt("PRAGMA user_version;");
    if (!version) {
        logger_->error("Failed to read database version, no migration is run");
        return false;
    }
    const int v = *version;
    std::filesystem::path path = migrationScriptPath(v);
    logger_->info() << "Current database version is " << v;
    logger_->debug() << "Looking for migration scripts in " << std::quoted(migrationDir_->string())
                     << ", starting with " << std::quoted(path.filename().string());
    // The counter i is the number of steps already applied. Starting at version 3 with two
    // scripts, the passes target 4 and 5, and the third finds no script and reports 2. A gap in
    // the numbering ends the run in the same way, whatever scripts lie beyond it.
    for (int i = 0;; ++i) {
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            if (i > 0) {
                logger_->debug() << "Successfully applied " << i << " migration scripts";
            } else {
                logger_->debug("No migration found/required");
            }
            return true;
        }
        const std::string fileName = path.filename().string();
        const int target = v + i + 1;
        // The step is one transaction: when it fails it is rolled back whole, and the store stays as the
        // last step left it, which the program cannot use; the line says which step and why.
        const auto fail = [&](const std::string& why) {
            // With v 3 and i 1 the target is 5, so the line reports the file as staying at version
            // 4. Each caller returns this false at once, leaving the step's transaction
            // uncommitted.
            logger_->fatal() << "Database " << dbPath_.filename().string() << " cannot be migrated: step "
                             << std::quoted(fileName) << " failed (" << why << "); it stays whole at version "
                             << target - 1;
            return false;
        };
        logger_->debug() << "Applying migration script " << std::quoted(fileName);
        auto transaction = beginTransaction();
        if (!transaction) {
            logger_->error("Failed to begin transaction for migration");
            return fail("its transaction could not begin");
        }
        // Has to start empty, since executeScriptFile reports a closed database only into an empty
        // string.
        std::string why;
        if (!executeScriptFile(path, &why)) {
            logger_->error() << "Migration script " << std::quoted(fileName) << " failed";
            return fail(why);
        }
        // Runs after the script, so it finds the new tables, but before the commit, so that a
        // refusal also discards what the script did.
        if (postMigrationAction_ != nullptr && !postMigrationAction_->onPostMigration(target)) {
            logger_->error() << "Post-migration action failed for version " << target;
            return fail("its post-migration action failed");
        }
        // Set inside the transaction, so the schema and its version change together; a crash
        // before the commit leaves both old, and the next start repeats the step.
        if (!setMigrationVersion(target)) {
            logger_->error() << "Failed to bump migration version to " << target;
            return fail("the new version could not be set");
        }
        if (!transaction->commit()) {
            logger_->error() << "Failed to commit migration transaction for version " << target;
            return fail("its transaction could not be committed");
        }
        // The result is deliberately unused: sync() in SQLiteDbManager returns false even when
        // nothing is wrong, so testing it would fail a committed step.
        sync();
        path = migrationScriptPath(target);
    }
}

}  // namespace qim::foundation
