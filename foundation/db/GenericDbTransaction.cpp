/*
 * Sends BEGIN IMMEDIATE, COMMIT and ROLLBACK through the manager's exec, with began_ and
 * committed_ deciding whether the destructor has anything to undo.
 */
#include "foundation/db/GenericDbTransaction.h"

#include "foundation/logger/SubLoggerHelper.h"

namespace qim::foundation {

GenericDbTransaction::GenericDbTransaction(AbsDbManager& db, std::shared_ptr<logger::SubLoggerHelper> logger)
    : db_(db), logger_(std::move(logger)), lock_(db.connectionMutex()) {
    began_ = db_.exec("BEGIN IMMEDIATE;");
    if (!began_) {
        logger_->error("Failed to begin transaction");
    }
}

GenericDbTransaction::~GenericDbTransaction() {
    // lock_ is released only after this body, so the ROLLBACK still runs under the connection
    // lock.
    if (began_ && !committed_) {
        logger_->warn("Transaction not committed - applying automatic ROLLBACK");
        db_.exec("ROLLBACK;");
    }
}

bool GenericDbTransaction::commit() {
    if (committed_) {
        return true;
    }
    committed_ = db_.exec("COMMIT;");
    return committed_;
}

}  // namespace qim::foundation
