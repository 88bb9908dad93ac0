/*
 * Adapts yes-or-no requests to protect, which works with optional results, and holds the
 * per-thread slot where protect leaves its last SQLite error code.
 */
#include "foundation/db/SqliteProtectService.h"

namespace qim::foundation {

SqliteProtectService::SqliteProtectService(SQLiteDbManager& db, const AbsLogger& parentLogger)
    : logger_(parentLogger.createSubLogger("protect", 0)), db_(&db) {}

int& SqliteProtectService::LastFailure() {
    thread_local int code = 0;
    return code;
}

bool SqliteProtectService::protectQuery(const std::function<bool(SQLite::Database&)>& request,
                                        const std::string& name, bool inTransaction) const {
    const auto result = protect<bool>(
        [&request](SQLite::Database& database) -> std::optional<bool> {
            // protect commits on any value, even a contained false, so false has to become empty
            // to be rolled back.
            return request(database) ? std::optional<bool>(true) : std::nullopt;
        },
        name, inTransaction);
    return result.value_or(false);
}

}  // namespace qim::foundation
