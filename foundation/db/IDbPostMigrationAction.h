#pragma once

namespace qim::foundation {

// Work a database's owner does after each migration step, inside that step's transaction.
class IDbPostMigrationAction {
public:
    virtual ~IDbPostMigrationAction() = default;
    // version: the schema version the step has just reached. False rolls the whole step back.
    virtual bool onPostMigration(int version) = 0;
};

}  // namespace qim::foundation
