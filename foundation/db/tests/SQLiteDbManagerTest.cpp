#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "foundation/base/Constants.h"
#include "foundation/db/tests/DbFixture.h"
#include "testing/CapturedOutput.h"

using qim::foundation::TavrinSqliteDbManager;
using qim::foundation::testdb::DbFixture;
using qim::foundation::testdb::TestDb;
using qim::testing::CapturedOutput;

namespace {

using DbManager = DbFixture;

TEST_F(DbManager, OpenCreatesMissingFolderAndRefusesSecondOpen) {
    auto db = make();
    CapturedOutput out;
    EXPECT_TRUE(db->open());
    EXPECT_TRUE(std::filesystem::exists(file));
    // The refusal must leave the first connection working, which the exec after it proves. The log
    // check then shows that creating the folder and the file printed nothing.
    EXPECT_FALSE(db->open());
    EXPECT_TRUE(db->exec("CREATE TABLE x (a);"));
    EXPECT_EQ(out.allText(), "[ERROR] [t-db] Database is already opened.\n");
}

TEST_F(DbManager, ClosedDatabaseOperationsFailWithTheirName) {
    auto db = make();
    struct Case {
        const char* name;
        // Each call is reduced to a bool that is true only if the operation seemed to work. For
        // getMigrationVersion that is a value other than 0, since it returns 0 on a closed
        // database.
        std::function<bool()> call;
        std::string lines;
    };
    const std::string prefix = "[ERROR] [t-db] Database is not opened, cannot perform operation: ";
    // The logged name is that of the inner call that found the database closed:
    // getMigrationVersion reports execAndGetInt, and beginTransaction reports exec before adding a
    // line of its own.
    const Case kCases[] = {
        {"exec", [&] { return db->exec("SELECT 1;"); }, prefix + "exec\n"},
        {"execAndGetInt", [&] { return db->execAndGetInt("SELECT 1;").has_value(); },
         prefix + "execAndGetInt\n"},
        {"getMigrationVersion", [&] { return db->getMigrationVersion() != 0; }, prefix + "execAndGetInt\n"},
        {"setMigrationVersion", [&] { return db->setMigrationVersion(1); }, prefix + "setMigrationVersion\n"},
        {"defrag", [&] { return db->defrag(); }, prefix + "defrag\n"},
        {"sync", [&] { return db->sync(); }, prefix + "sync\n"},
        {"setBusyTimeout", [&] { return db->setBusyTimeout(5); }, prefix + "setBusyTimeout\n"},
        {"beginTransaction", [&] { return db->beginTransaction() != nullptr; },
         prefix + "exec\n[ERROR] [t-db] Failed to begin transaction\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new capture per case keeps one case's lines out of the next comparison.
        CapturedOutput out;
        EXPECT_FALSE(c.call());
        EXPECT_EQ(out.allText(), c.lines);
    }
}

// sync returns false on an open database as well as on a closed one, so only the log tells the two
// apart: silence here, an error line when closed.
TEST_F(DbManager, SyncIsFalseAndSilentWhenOpen) {
    auto db = makeOpen();
    CapturedOutput out;
    EXPECT_FALSE(db->sync());
    EXPECT_EQ(out.allText(), "");
}

TEST_F(DbManager, VersionReadsAndWrites) {
    auto db = makeOpen();
    EXPECT_EQ(db->getMigrationVersion(), 0);
    // The version is a signed number and negative values are stored as given.
    EXPECT_TRUE(db->setMigrationVersion(-3));
    EXPECT_EQ(db->getMigrationVersion(), -3);
    CapturedOutput out;
    // The query yields no row. That gives an empty optional and an error line, so a caller cannot
    // mistake it for a stored 0.
    EXPECT_FALSE(db->execAndGetInt("SELECT 1 WHERE 0;").has_value());
    const std::string text = out.allText();
    // rfind with position 0 matches only at the start of the text. The library's own wording in
    // the middle is left open.
    EXPECT_EQ(text.rfind("[ERROR] [t-db] Error occurred: ", 0), 0u) << text;
    EXPECT_NE(text.find(" upon execAndGetInt\n"), std::string::npos) << text;
}

TEST_F(DbManager, SqlFunctions) {
    auto db = makeOpen();
    struct Case {
        const char* name;
        std::string sql;
        int want;
    };
    // SQLite turns X REGEXP Y into regexp(Y, X), hence the pattern comes first in the direct call.
    // The float cases take the bits of an IEEE single: 1065353216 is 0x3F800000, which is 1.0. The
    // word for -1.0 is 3212836864 unsigned, or -1082130432 after subtracting 2^32, and both must
    // work. Comparing inside SQL yields 0 or 1, so no fraction is lost in the int result.
    const Case kCases[] = {
        {"substring is not a whole match", "SELECT 'abc' REGEXP 'b';", 0},
        {"whole match", "SELECT 'abc' REGEXP 'a.c';", 1},
        {"case-sensitive", "SELECT 'ABC' REGEXP 'a.c';", 0},
        {"bad pattern is no match", "SELECT 'abc' REGEXP '(';", 0},
        {"null text", "SELECT NULL REGEXP 'a';", 0},
        {"null pattern", "SELECT 'a' REGEXP NULL;", 0},
        {"pattern is the first argument", "SELECT REGEXP('a+', 'aaa');", 1},
        {"float 1.0", "SELECT bits_to_float32(1065353216) = 1.0;", 1},
        {"float -1.0 from a signed word", "SELECT bits_to_float32(-1082130432) = -1.0;", 1},
        {"float -1.0 from the unsigned word", "SELECT bits_to_float32(3212836864) = -1.0;", 1},
        {"low 32 bits only", "SELECT bits_to_float32(4294967296 + 1065353216) = 1.0;", 1},
        {"single precision widened", "SELECT bits_to_float32(1036831949) = 0.100000001490116119384765625;",
         1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(db->execAndGetInt(c.sql), c.want);
    }
}

// Outside a transaction the function raises an error, which empties the optional; inside one it
// returns 1, so a script can use it as a guard in its first line.
TEST_F(DbManager, AssertInTransaction) {
    auto db = makeOpen();
    {
        CapturedOutput out;
        EXPECT_FALSE(db->execAndGetInt("SELECT assert_in_transaction();").has_value());
        EXPECT_NE(out.allText().find("Script must be executed inside a transaction"), std::string::npos);
    }
    auto transaction = db->beginTransaction();
    ASSERT_NE(transaction, nullptr);
    EXPECT_EQ(db->execAndGetInt("SELECT assert_in_transaction();"), 1);
    EXPECT_TRUE(transaction->commit());
}

TEST_F(DbManager, DroppedTransactionRollsBackCommittedOneStays) {
    auto db = makeOpen();
    ASSERT_TRUE(db->exec("CREATE TABLE x (a);"));
    {
        CapturedOutput out;
        auto transaction = db->beginTransaction();
        ASSERT_NE(transaction, nullptr);
        EXPECT_TRUE(db->exec("INSERT INTO x VALUES (1);"));
        // Dropped while the capture is still alive, so that the rollback warning lands in it.
        transaction.reset();
        EXPECT_EQ(out.allText(), "[WARN] [t-db] Transaction not committed - applying automatic ROLLBACK\n");
    }
    EXPECT_EQ(db->execAndGetInt("SELECT count(*) FROM x;"), 0);
    {
        CapturedOutput out;
        auto transaction = db->beginTransaction();
        EXPECT_TRUE(db->exec("INSERT INTO x VALUES (2);"));
        EXPECT_TRUE(transaction->commit());
        // After a commit the handle has nothing left to undo, so dropping it logs nothing.
        transaction.reset();
        EXPECT_EQ(out.allText(), "");
    }
    // Only the row with value 2 remains, counted from the file and not through the manager.
    EXPECT_EQ(qim::foundation::testdb::CountRows(file, "x"), 1);
}

TEST_F(DbManager, TransactionsDoNotNest) {
    auto db = makeOpen();
    auto outer = db->beginTransaction();
    ASSERT_NE(outer, nullptr);
    CapturedOutput out;
    // SQLite refuses a BEGIN inside a transaction. The caller gets a null handle and must test it
    // before use.
    EXPECT_EQ(db->beginTransaction(), nullptr);
    EXPECT_NE(out.allText().find("[ERROR] [t-db] Failed to begin transaction\n"), std::string::npos);
}

// A transaction takes the write lock when it begins: another program can no longer slip a write in
// between this transaction's read and its write.
TEST_F(DbManager, TransactionTakesTheWriteLockAtBegin) {
    auto db = makeOpen();
    ASSERT_TRUE(db->exec("CREATE TABLE x (a);"));
    SQLite::Database other(file.string(), SQLite::OPEN_READWRITE);
    auto transaction = db->beginTransaction();
    ASSERT_NE(transaction, nullptr);
    // Nothing has run in the transaction yet, so the lock can only come from its beginning. The
    // other connection has no busy timeout and fails at once instead of waiting.
    EXPECT_THROW(other.exec("INSERT INTO x VALUES (1);"), SQLite::Exception);
    transaction.reset();
    // The same statement passes once the handle is dropped, which shows that the lock was the only
    // obstacle.
    EXPECT_NO_THROW(other.exec("INSERT INTO x VALUES (1);"));
}

// runScript wraps the whole file in one transaction: the good script keeps both statements, while
// the bad one loses its valid CREATE along with the failing INSERT.
TEST_F(DbManager, Scripts) {
    auto db = makeOpen();
    const auto good = root / "/s/good.sql";
    const auto bad = root / "/s/bad.sql";
    qim::foundation::testdb::WriteText(good, "CREATE TABLE a (x);\nINSERT INTO a VALUES (1);\n");
    qim::foundation::testdb::WriteText(bad, "CREATE TABLE b (x);\nINSERT INTO missing VALUES (1);\n");
    EXPECT_TRUE(db->runScript(good));
    EXPECT_EQ(db->execAndGetInt("SELECT count(*) FROM a;"), 1);
    {
        CapturedOutput out;
        EXPECT_FALSE(db->runScript(bad));
        const std::string text = out.allText();
        EXPECT_NE(text.find(" upon exec\n"), std::string::npos) << text;
        EXPECT_NE(text.find("[DEBUG] [t-db] Script execution failed\n"), std::string::npos) << text;
        EXPECT_NE(text.find("Transaction not committed - applying automatic ROLLBACK"), std::string::npos);
    }
    EXPECT_FALSE(qim::foundation::testdb::TableExists(file, "b"));
    CapturedOutput out;
    // The file does not exist, and its name holds quotes to pin how paths are logged: in quotes,
    // with each inner quote preceded by a backslash.
    EXPECT_FALSE(db->executeScriptFile(root / "/s/a \"q\".sql"));
    EXPECT_EQ(out.allText(), "[ERROR] [t-db] Failed to open script file: \"" +
                                 (root / "/s/a \\\"q\\\".sql").string() + "\"\n");
}

TEST_F(DbManager, PragmasGiveWalOnAFile) {
    auto db = makeOpen();
    CapturedOutput out;
    EXPECT_TRUE(db->applyPragmas());
    EXPECT_EQ(out.allText(), "");
    // WAL mode is recorded in the database file, so a new connection finds it without setting it.
    SQLite::Database other(file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(other.execAndGet("PRAGMA journal_mode;").getString(), "wal");
}

// A database file beyond 2 GiB (sparse here) opens as any other: on a 32-bit platform too, the file checks
// use 64-bit file offsets.
TEST_F(DbManager, FileBeyondTwoGibOpens) {
    {
        auto db = makeOpen();
        ASSERT_TRUE(db->exec("CREATE TABLE x (a); INSERT INTO x VALUES (7);"));
    }
    // Extends the file to 3 * 2^30 = 3221225472 bytes, past the signed 32-bit limit of 2147483647.
    // The shift is done in off_t because it would overflow an int. The added part is a hole, and
    // the pages already written stay as they were.
    ASSERT_EQ(::truncate(file.c_str(), off_t{3} << 30), 0);
    auto db = make();
    CapturedOutput out;
    EXPECT_TRUE(db->open());
    EXPECT_EQ(out.allText(), "");
    SQLite::Database other(file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(other.execAndGet("SELECT a FROM x;").getInt(), 7);
}

// A database file whose times are past 2038 (a board's clock in 2040) opens again: the file checks use a
// 64-bit time_t on a 32-bit platform too (this file is built with one, to set such times).
TEST_F(DbManager, FileWithTimesPast2038Opens) {
    {
        auto db = makeOpen();
        ASSERT_TRUE(db->exec("CREATE TABLE x (a); INSERT INTO x VALUES (7);"));
    }
    // Above 2147483647, the last second a signed 32-bit time_t can hold; with such a type the
    // braces would reject the constant as narrowing.
    const timespec in2040{2224749600, 0};  // 2040-07-01T10:00:00Z
    // utimensat takes the access time first and the modification time second; both are moved.
    const timespec times[] = {in2040, in2040};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    auto db = make();
    CapturedOutput out;
    EXPECT_TRUE(db->open());
    EXPECT_EQ(out.allText(), "");
    EXPECT_TRUE(db->exec("INSERT INTO x VALUES (8);"));
}

// An in-memory database cannot use WAL and keeps the journal mode memory. applyPragmas still
// returns true, so callers carry on and only the warning tells of the difference.
TEST_F(DbManager, PragmasWarnWhereWalIsRefused) {
    TestDb db(":memory:", scripts, loggers, nullptr);
    ASSERT_TRUE(db.open());
    CapturedOutput out;
    EXPECT_TRUE(db.applyPragmas());
    EXPECT_EQ(out.allText(),
              "[WARN] [:memory:-db] Database journal mode is memory instead of expected wal, database stays "
              "usable but "
              "concurrent access is degraded\n");
}

TEST_F(DbManager, NameAndScriptFolderFollowTheFileName) {
    // Built without a scripts folder, so the manager derives one from its name and the root. The
    // name is the file name in lower case with the space and the dot turned into dashes. The
    // database need not be open for any of these calls.
    TestDb db(root / "/mnt/data/My Data.db", loggers, nullptr);
    EXPECT_EQ(db.name(), "my-data-db");
    ASSERT_TRUE(db.migrationDir().has_value());
    // Compared as a string, so the double slash after the root and the slash at the end count too.
    EXPECT_EQ(db.migrationDir()->string(), root.path().string() + "//share/tavrin/my-data-db-migrations/");
    EXPECT_EQ(db.migrationScriptPath(0).filename().string(), "my-data-db-v0-to-v1.sql");
    EXPECT_EQ(db.migrationScriptPath(12).filename().string(), "my-data-db-v12-to-v13.sql");
}

}  // namespace
