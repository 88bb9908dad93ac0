/*
 * Runs migrations from small scripts written into a fresh folder and checks the result, the log
 * and what the file holds afterwards. Each script(n) call writes the step from version n to n + 1,
 * and a run climbs from the version stored in the file one step at a time. The failure tests check
 * that the version and tables of the last good step survive. The later tests set a second
 * connection or two child processes against the run.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "foundation/db/tests/DbFixture.h"
#include "testing/CapturedOutput.h"
#include "testing/ChildProcess.h"
#include "testing/TextSearch.h"

using qim::foundation::testdb::CountRows;
using qim::foundation::testdb::DbFixture;
using qim::foundation::testdb::TableExists;
using qim::foundation::testdb::UserVersion;
using qim::testing::CapturedOutput;
using qim::testing::ChildProcess;
using qim::testing::Contains;
using qim::testing::Occurrences;

namespace {

using Migrations = DbFixture;

TEST_F(Migrations, AppliesEveryStepThenNothing) {
    // The assertion raises an error outside a transaction, so the success of this step shows that
    // the runner opens one around it.
    script(0, "SELECT assert_in_transaction();\nCREATE TABLE a (x);\n");
    script(1, "CREATE TABLE b (x);\nINSERT INTO b VALUES (1);\n");
    {
        // The block destroys the first manager and its capture, so the second run below opens the
        // file afresh and its log stands alone.
        auto db = make();
        CapturedOutput out;
        EXPECT_TRUE(db->openAndMigrate(true, 1000));
        const std::string text = out.allText();
        EXPECT_TRUE(Contains(text, "[INFO] [t-db] Current database version is 0\n")) << text;
        EXPECT_TRUE(Contains(text, "[DEBUG] [t-db] Looking for migration scripts in \"" + scripts.string() +
                                       "\", starting with \"t-db-v0-to-v1.sql\"\n"))
            << text;
        EXPECT_TRUE(Contains(text, "[DEBUG] [t-db] Applying migration script \"t-db-v1-to-v2.sql\"\n"))
            << text;
        EXPECT_TRUE(Contains(text, "[DEBUG] [t-db] Successfully applied 2 migration scripts\n")) << text;
    }
    EXPECT_EQ(UserVersion(file), 2);
    EXPECT_TRUE(TableExists(file, "a"));
    auto db = make();
    CapturedOutput out;
    EXPECT_TRUE(db->openAndMigrate(true, 1000));
    const std::string text = out.allText();
    EXPECT_TRUE(Contains(text, "Current database version is 2\n")) << text;
    EXPECT_TRUE(Contains(text, "[DEBUG] [t-db] No migration found/required\n")) << text;
    // Still one row: running the step from 1 to 2 again would have failed on the existing table or
    // added a second row.
    EXPECT_EQ(CountRows(file, "b"), 1);
}

// Steps 0 to 1 and 2 to 3 exist but 1 to 2 does not. The run ends at version 1 and still reports
// success, since a missing next script means there is nothing more to do.
TEST_F(Migrations, GapStopsAtTheLastContiguousStep) {
    script(0, "CREATE TABLE a (x);");
    script(2, "CREATE TABLE c (x);");
    auto db = make();
    EXPECT_TRUE(db->openAndMigrate(true, 1000));
    EXPECT_EQ(UserVersion(file), 1);
    EXPECT_FALSE(TableExists(file, "c"));
}

TEST_F(Migrations, FailingStepRollsBackAndKeepsTheVersion) {
    script(0, "CREATE TABLE a (x);");
    // The first statement works and the second fails, so table b exists for a moment and must go
    // with the rollback. Table a stays, because each step commits by itself.
    script(1, "CREATE TABLE b (x);\nINSERT INTO missing VALUES (1);\n");
    auto db = make();
    CapturedOutput out;
    EXPECT_FALSE(db->openAndMigrate(true, 1000));
    const std::string text = out.allText();
    EXPECT_TRUE(Contains(text, "[ERROR] [t-db] Migration script \"t-db-v1-to-v2.sql\" failed\n")) << text;
    EXPECT_TRUE(Contains(text, "[WARN] [t-db] Transaction not committed - applying automatic ROLLBACK\n"))
        << text;
    EXPECT_EQ(UserVersion(file), 1);
    EXPECT_TRUE(TableExists(file, "a"));
    EXPECT_FALSE(TableExists(file, "b"));
}

// Records every version it is called with and refuses one of them. The version passed in is the
// one the step leads to, so the step from 0 to 1 reports 1.
struct RefuseVersion : qim::foundation::IDbPostMigrationAction {
    int refused;
    std::vector<int> seen;
    explicit RefuseVersion(int v) : refused(v) {}
    bool onPostMigration(int version) override {
        seen.push_back(version);
        return version != refused;
    }
};

// The SQL of the second step is valid and only the action refuses it. That table b is gone shows
// that the action is called before the step is committed.
TEST_F(Migrations, RefusedPostActionUndoesItsStep) {
    script(0, "CREATE TABLE a (x);");
    script(1, "CREATE TABLE b (x);");
    RefuseVersion action(2);
    // The manager receives a plain pointer; action is declared first and so outlives it.
    auto db = make(&action);
    CapturedOutput out;
    EXPECT_FALSE(db->openAndMigrate(true, 1000));
    EXPECT_TRUE(Contains(out.allText(), "[ERROR] [t-db] Post-migration action failed for version 2\n"));
    EXPECT_EQ(action.seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(UserVersion(file), 1);
    EXPECT_FALSE(TableExists(file, "b"));
}

TEST_F(Migrations, OpenWithoutMigrateIgnoresScripts) {
    script(0, "CREATE TABLE a (x);");
    auto db = make();
    EXPECT_TRUE(db->openAndMigrate(false, 1000));
    EXPECT_EQ(db->getMigrationVersion(), 0);
    EXPECT_FALSE(TableExists(file, "a"));
}

TEST_F(Migrations, ScriptGuardedByAssertFailsOutsideTheRunner) {
    script(0, "SELECT assert_in_transaction();\nCREATE TABLE a (x);\n");
    auto db = make();
    ASSERT_TRUE(db->openAndMigrate(false, 1000));
    CapturedOutput out;
    // Runs the file without opening a transaction, so the assertion in its first line fails and
    // the CREATE after it is not reached.
    EXPECT_FALSE(db->executeScriptFile(db->migrationScriptPath(0)));
    EXPECT_FALSE(TableExists(file, "a"));
}

TEST_F(Migrations, NoMigrationWithoutTheLock) {
    script(0, "CREATE TABLE a (x);");
    std::filesystem::remove_all(root / "/tmp");  // the lock file cannot be created
    auto db = make();
    CapturedOutput out;
    EXPECT_FALSE(db->openAndMigrate(true, 1000));
    EXPECT_TRUE(Contains(out.allText(), "[ERROR] [t-db] Migration lock not held, no migration is run\n"))
        << out.allText();
    // The run must stop before its first step, not start one and roll it back.
    EXPECT_FALSE(Contains(out.allText(), "Applying migration script"));
    EXPECT_EQ(UserVersion(file), 0);
    EXPECT_FALSE(TableExists(file, "a"));
}

// If an unreadable version were taken for 0, the run would start again at the first script on a
// file that is already at version 2.
TEST_F(Migrations, UnreadableVersionIsAnErrorNotVersionZero) {
    script(0, "CREATE TABLE a (x);");
    script(1, "INSERT INTO a VALUES (1);");
    // The temporary manager is gone at the end of this statement, so its connection cannot get in
    // the way of the exclusive lock below.
    ASSERT_TRUE(make()->openAndMigrate(true, 1000));
    SQLite::Database other(file.string(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN EXCLUSIVE;");  // no reader gets in while another program rewrites the file
    auto db = make();
    CapturedOutput out;
    // A busy timeout of 20 lets the read give up quickly, as the lock is held until after this
    // call.
    EXPECT_FALSE(db->openAndMigrate(true, 20));
    const std::string text = out.allText();
    EXPECT_TRUE(Contains(text, "[ERROR] [t-db] Failed to read database version, no migration is run\n"))
        << text;
    EXPECT_FALSE(Contains(text, "Current database version is")) << text;
    // Released before the checks below, which have to read the same file.
    other.exec("COMMIT;");
    EXPECT_EQ(UserVersion(file), 2);
    EXPECT_EQ(CountRows(file, "a"), 1);
}

// The busy timeout is in force during the run: a step that meets another program's lock waits for it.
TEST_F(Migrations, WaitsForAnotherProgramsLockUnderTheBusyTimeout) {
    script(0, "CREATE TABLE a (x);");
    // SQLite creates a missing file but not a missing folder, and here the file is opened before
    // the manager has had a chance to make one.
    std::filesystem::create_directories(file.parent_path());
    { SQLite::Database create(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
    SQLite::Database other(file.string(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN EXCLUSIVE;");
    auto db = make();
    CapturedOutput out;
    // Needs its own thread, because the call blocks until this one commits. Its timeout of 30000
    // far exceeds the 100 milliseconds for which the lock is kept.
    auto run = std::async(std::launch::async, [&] { return db->openAndMigrate(true, 30000); });
    // Give the run time to reach the lock; were it released earlier the test would pass without waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other.exec("COMMIT;");
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(run.get()) << out.allText();
    EXPECT_EQ(UserVersion(file), 1);
}

// Either child may win, so the two logs are joined and counted together: three applied steps in
// all, not six, with one child reporting the work and the other finding nothing to do.
TEST_F(Migrations, TwoProcessesStartedTogetherMigrateOnce) {
    script(0, "CREATE TABLE steps (n INTEGER);\nINSERT INTO steps VALUES (1);\n");
    script(1, "INSERT INTO steps VALUES (2);");
    script(2, "INSERT INTO steps VALUES (3);");
    const auto go = root / "/go";
    ChildProcess a({DB_TEST_HELPER, "migrate", file.string(), scripts.string(), go.string()},
                   root / "/a.log");
    ChildProcess b({DB_TEST_HELPER, "migrate", file.string(), scripts.string(), go.string()},
                   root / "/b.log");
    ASSERT_TRUE(a.started() && b.started());
    qim::foundation::testdb::WriteText(go, "");
    EXPECT_EQ(a.exitCode(), 0) << a.output();
    EXPECT_EQ(b.exitCode(), 0) << b.output();
    const std::string both = a.output() + b.output();
    EXPECT_EQ(Occurrences(both, "Successfully applied 3 migration scripts"), 1) << both;
    EXPECT_EQ(Occurrences(both, "No migration found/required"), 1) << both;
    EXPECT_EQ(Occurrences(both, "Applying migration script"), 3) << both;
    EXPECT_EQ(UserVersion(file), 3);
    // One row per step; a step run twice would have left a fourth row or failed on the existing
    // table.
    EXPECT_EQ(CountRows(file, "steps"), 3);
}

}  // namespace
