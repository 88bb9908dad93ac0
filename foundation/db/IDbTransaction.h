#pragma once

namespace qim::foundation {

// An explicit transaction on one database connection; what was not committed is rolled back when the
// object is dropped.
class IDbTransaction {
public:
    virtual ~IDbTransaction() = default;
    // False when "COMMIT" failed; the transaction then stays open and rolls back when dropped.
    virtual bool commit() = 0;
};

}  // namespace qim::foundation
