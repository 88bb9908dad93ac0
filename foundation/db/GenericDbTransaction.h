#pragma once

#include <memory>
#include <mutex>

#include "foundation/db/AbsDbManager.h"
#include "foundation/db/IDbTransaction.h"

namespace qim::foundation {

// A transaction run through a manager's exec. It holds the manager's connection lock from before its
// "BEGIN" until it is dropped, so other threads of the program wait instead of writing into it; use it
// from the thread that created it only. It begins IMMEDIATE: it takes the write lock at once and waits
// for it under the busy timeout, so a read followed by a write cannot fail when another program commits
// in between.
class GenericDbTransaction : public IDbTransaction {
public:
    GenericDbTransaction(AbsDbManager& db, std::shared_ptr<logger::SubLoggerHelper> logger);
    ~GenericDbTransaction() override;
    GenericDbTransaction(const GenericDbTransaction&) = delete;
    GenericDbTransaction& operator=(const GenericDbTransaction&) = delete;

    bool commit() override;
    bool began() const { return began_; }

private:
    AbsDbManager& db_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool began_ = false;
    bool committed_ = false;
};

}  // namespace qim::foundation
