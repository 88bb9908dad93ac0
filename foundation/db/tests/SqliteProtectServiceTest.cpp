/*
 * Checks how a request, a callback given the open connection, ends under the protect service. True
 * commits it, false rolls it back without a log line, a database error is logged under the
 * request's name and rolled back, and a closed database keeps it from being called at all. The
 * last argument of protectQuery and protect asks for a transaction around the request. The code of
 * the last failure is kept per thread in static state, outside any one service, so a test that
 * reads it has to clear it first.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <sqlite3.h>

#include <string>
#include <thread>

#include "foundation/db/SqliteProtectService.h"
#include "foundation/db/tests/DbFixture.h"
#include "testing/CapturedOutput.h"

using qim::foundation::SqliteProtectService;
using qim::foundation::testdb::CountRows;
using qim::foundation::testdb::DbFixture;
using qim::testing::CapturedOutput;

namespace {

// Members are destroyed in reverse order, so the service goes before the logger and the manager it
// was built from. Keep that order when adding fields.
struct Protect : DbFixture {
    std::unique_ptr<qim::foundation::testdb::TestDb> db;
    std::shared_ptr<qim::logger::SubLoggerHelper> parent;
    std::unique_ptr<SqliteProtectService> protect;
    void SetUp() override {
        // The override hides the base version, which prepares the loggers and so must run before a
        // manager is made.
        DbFixture::SetUp();
        db = makeOpen();
        ASSERT_TRUE(db->exec("CREATE TABLE x (a);"));
        parent = loggers.createSubLogger("owner", 0);
        protect = std::make_unique<SqliteProtectService>(*db, *parent);
    }
};

TEST_F(Protect, FalseRequestIsRolledBackSilently) {
    CapturedOutput out;
    EXPECT_FALSE(protect->protectQuery(
        [](SQLite::Database& c) {
            c.exec("INSERT INTO x VALUES (1);");
            return false;
        },
        "insertThenRefuse", true));
    // A refusal is a normal answer: neither an error nor the automatic rollback warning of a
    // dropped transaction may appear.
    EXPECT_EQ(out.allText(), "");
    EXPECT_EQ(CountRows(file, "x"), 0);
}

TEST_F(Protect, DatabaseErrorIsLoggedWithTheNameAndRolledBack) {
    CapturedOutput out;
    EXPECT_FALSE(protect->protectQuery(
        [](SQLite::Database& c) {
            c.exec("INSERT INTO x VALUES (1);");
            // The exception thrown here leaves the request and ends inside the service, which
            // turns it into a log line and a false result. The row inserted just before must go
            // too.
            c.exec("INSERT INTO missing VALUES (1);");
            return true;
        },
        "insertThenFail", true));
    const std::string text = out.allText();
    EXPECT_EQ(text.rfind("[ERROR] [owner/protect] Error occurred: no such table: missing", 0), 0u) << text;
    EXPECT_NE(text.find(" upon insertThenFail\n"), std::string::npos) << text;
    EXPECT_EQ(CountRows(file, "x"), 0);
}

TEST_F(Protect, TrueRequestIsCommitted) {
    EXPECT_TRUE(protect->protectQuery(
        [](SQLite::Database& c) {
            c.exec("INSERT INTO x VALUES (1);");
            return true;
        },
        "insert", true));
    EXPECT_EQ(CountRows(file, "x"), 1);
}

// The optional separates an answer from a failure: false and 0 come back as held values, and only
// a failed request gives an empty one.
TEST_F(Protect, AFalseAnswerIsNotAnError) {
    const auto answer = protect->protect<bool>([](SQLite::Database&) -> std::optional<bool> { return false; },
                                               "exists", false);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(*answer);
    const auto count = protect->protect<int>(
        [](SQLite::Database& c) -> std::optional<int> {
            return c.execAndGet("SELECT count(*) FROM x;").getInt();
        },
        "count", true);
    // Equal only if the optional holds 0; an empty one would not match.
    EXPECT_EQ(count, 0);
}

TEST_F(Protect, ClosedDatabaseDoesNotCallTheRequest) {
    // Made but never opened, unlike the fixture's own manager.
    auto closed = make();
    SqliteProtectService onClosed(*closed, *parent);
    bool called = false;
    CapturedOutput out;
    EXPECT_FALSE(onClosed.protectQuery(
        [&](SQLite::Database&) {
            called = true;
            return true;
        },
        "deviceExists", false));
    EXPECT_FALSE(called);
    EXPECT_EQ(out.allText(),
              "[ERROR] [owner/protect] Database is not opened, cannot perform operation: deviceExists\n");
}

// The request holds the write lock from its start, so no other program writes between its reads and
// its writes.
TEST_F(Protect, TransactionHoldsTheWriteLockFromTheStart) {
    SQLite::Database other(file.string(), SQLite::OPEN_READWRITE);
    bool otherWriteRefused = false;
    EXPECT_TRUE(protect->protectQuery(
        [&](SQLite::Database& c) {
            // Caught inside the request, since an exception that got out would make the service
            // roll the request back. The other connection has no busy timeout, so it fails at
            // once; waiting would be pointless, as the lock is held by this very thread.
            try {
                other.exec("INSERT INTO x VALUES (9);");
            } catch (const SQLite::Exception&) {
                otherWriteRefused = true;
            }
            c.exec("INSERT INTO x VALUES (1);");
            return true;
        },
        "readThenWrite", true));
    EXPECT_TRUE(otherWriteRefused);
    EXPECT_EQ(CountRows(file, "x"), 1);
}

// A caller can tell afterwards why its thread's last request failed: a full database (here held to its
// page limit, as a full disk refuses the file's growth) from any other error; another thread's failures
// are not its own.
TEST_F(Protect, TheLastFailureOfTheThreadIsKeptForItsCaller) {
    CapturedOutput out;
    const auto fill = [&] {
        return protect->protectQuery(
            [](SQLite::Database& c) {
                // Sets the limit to the present size, so the file cannot grow by even one page.
                // The 100 blobs of 4096 bytes need 409600 bytes, so one of the inserts must fail.
                c.exec("PRAGMA max_page_count = " +
                       std::to_string(c.execAndGet("PRAGMA page_count;").getInt()) + ";");
                for (int i = 0; i < 100; ++i) {
                    c.exec("INSERT INTO x VALUES (randomblob(4096));");
                }
                return true;
            },
            "fill", true);
    };
    // Earlier tests on this thread may have left a failure behind, and it would last until
    // cleared.
    SqliteProtectService::ClearLastFailure();
    EXPECT_EQ(SqliteProtectService::LastFailureCode(), SQLITE_OK);
    EXPECT_FALSE(fill());
    EXPECT_EQ(SqliteProtectService::LastFailureCode(), SQLITE_FULL);
    EXPECT_NE(out.allText().find("database or disk is full upon fill"), std::string::npos) << out.allText();
    // Rows that still fitted before the limit was met are rolled back with the rest.
    EXPECT_EQ(CountRows(file, "x"), 0);

    // A request that succeeds leaves the failure as it was; only a clear forgets it.
    EXPECT_TRUE(protect->protectQuery([](SQLite::Database&) { return true; }, "nothing", false));
    EXPECT_EQ(SqliteProtectService::LastFailureCode(), SQLITE_FULL);
    // A new thread starts with SQLITE_OK although this one still holds SQLITE_FULL.
    std::thread([] { EXPECT_EQ(SqliteProtectService::LastFailureCode(), SQLITE_OK); }).join();
    SqliteProtectService::ClearLastFailure();
    EXPECT_FALSE(protect->protectQuery(
        [](SQLite::Database& c) {
            c.exec("INSERT INTO missing VALUES (1);");
            return true;
        },
        "missing", false));
    // A missing table gives SQLite's general error code, so a caller can tell it from a full
    // database. The code is kept for a request without a transaction too.
    EXPECT_EQ(SqliteProtectService::LastFailureCode(), SQLITE_ERROR);
}

}  // namespace
