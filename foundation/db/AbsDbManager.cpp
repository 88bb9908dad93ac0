/*
 * Sets up what the database managers share, the name, script folder, post-migration action and
 * logger, and opens nothing: that is left to the subclass's open and init.
 */
#include "foundation/db/AbsDbManager.h"

#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::foundation {

AbsDbManager::AbsDbManager(const std::string& stem, std::optional<std::filesystem::path> migrationDir,
                           const logger::LoggerManager& loggers, IDbPostMigrationAction* postMigrationAction)
    : name_(stem + "-db"),
      migrationDir_(std::move(migrationDir)),
      postMigrationAction_(postMigrationAction),
      logger_(loggers.createSubLogger(stem + "-db", 0)) {}

AbsDbManager::~AbsDbManager() = default;

}  // namespace qim::foundation
