/*
 * Checks that concurrent users of one database file keep their writes apart: first two threads
 * sharing one manager, then four child processes sharing one file. In both tests some of the work
 * goes through protectQuery and some straight through the manager, so that the two paths meet. The
 * verdict comes last, from the row counts and the counter in the file, once the threads are joined
 * or the children's exit codes are in.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/db/SqliteProtectService.h"
#include "foundation/db/tests/DbFixture.h"
#include "testing/CapturedOutput.h"
#include "testing/ChildProcess.h"

using qim::foundation::SqliteProtectService;
using qim::foundation::testdb::CountRows;
using qim::foundation::testdb::DbFixture;
using qim::testing::CapturedOutput;
using qim::testing::ChildProcess;

namespace {

using Concurrency = DbFixture;

// One thread keeps rolling transactions back while another writes outside any transaction through the
// same manager: none of the second thread's writes may vanish with the first thread's rollbacks.
TEST_F(Concurrency, ThreadsOfOneManagerDoNotShareTransactions) {
    auto db = makeOpen();
    ASSERT_TRUE(db->exec("CREATE TABLE a (x); CREATE TABLE b (x);"));
    auto owner = loggers.createSubLogger("owner", 0);
    SqliteProtectService protect(*db, *owner);
    constexpr int kRollbacks = 100;
    constexpr int kWrites = 300;
    std::atomic<int> writeFailures{0};
    std::atomic<int> unexpected{0};
    // Held by pointer so that the capture can end after both joins and before the expectations
    // print. The 50 odd rounds each drop an uncommitted transaction, which logs a warning.
    auto quiet = std::make_unique<CapturedOutput>();
    std::thread rollbacks([&] {
        for (int i = 0; i < kRollbacks; ++i) {
            if (i % 2 == 0) {
                // Even rounds insert three rows and then refuse by returning false, so a true
                // result would mean that the refusal was not passed on.
                const bool result = protect.protectQuery(
                    [](SQLite::Database& c) {
                        for (int k = 0; k < 3; ++k) {
                            c.exec("INSERT INTO a VALUES (1);");
                        }
                        return false;
                    },
                    "refused", true);
                unexpected += result ? 1 : 0;
            } else {
                // Odd rounds never commit: the handle goes out of scope at the end of the
                // iteration and rolls both rows back.
                auto transaction = db->beginTransaction();
                if (!transaction) {
                    ++unexpected;
                    continue;
                }
                db->exec("INSERT INTO a VALUES (2);");
                // Lets the other thread run between the two inserts, just when a write on a shared
                // connection could slip into this open transaction.
                std::this_thread::yield();
                db->exec("INSERT INTO a VALUES (3);");
            }
        }
    });
    std::thread writes([&] {
        for (int i = 0; i < kWrites; ++i) {
            // The 150 even writes go through protectQuery with its transaction flag false, the 150
            // odd ones straight through exec.
            const bool ok = i % 2 == 0 ? protect.protectQuery(
                                             [](SQLite::Database& c) {
                                                 c.exec("INSERT INTO b VALUES (1);");
                                                 return true;
                                             },
                                             "write", false)
                                       : db->exec("INSERT INTO b VALUES (2);");
            writeFailures += ok ? 0 : 1;
        }
    });
    rollbacks.join();
    writes.join();
    quiet.reset();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(writeFailures.load(), 0);
    EXPECT_EQ(CountRows(file, "b"), kWrites);
    EXPECT_EQ(CountRows(file, "a"), 0);
}

// Four programs increment one counter in WAL mode, each reading it and writing it back in a transaction.
// A transaction that took the write lock only at its write would fail at once whenever another program
// committed after its read, and its increment would be lost.
TEST_F(Concurrency, ProcessesIncrementingInWalModeLoseNothing) {
    {
        auto db = makeOpen();
        ASSERT_TRUE(db->applyPragmas());
        ASSERT_TRUE(db->exec(
            "CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER); INSERT INTO counter VALUES (1, 0);"));
    }
    constexpr int kIterations = 150;
    const auto go = root / "/go";
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < 4; ++i) {
        const char* mode = i % 2 == 0 ? "protect" : "transaction";
        // The argument order is the one the helper's main expects; with the program name it makes
        // argc 6.
        children.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{DB_TEST_HELPER, "write", file.string(), go.string(),
                                     std::to_string(kIterations), mode},
            root / ("/writer" + std::to_string(i) + ".log")));
        ASSERT_TRUE(children.back()->started());
    }
    // Created only after all four children have started, since each of them polls for it before
    // its first increment.
    qim::foundation::testdb::WriteText(go, "");
    for (auto& child : children) {
        EXPECT_EQ(child->exitCode(), 0) << child->output();
    }
    SQLite::Database check(file.string(), SQLite::OPEN_READONLY);
    // 4 children times 150 increments must give 600. Two children reading the same n would both
    // write n + 1, and the total would fall short.
    EXPECT_EQ(check.execAndGet("SELECT n FROM counter WHERE id = 1;").getInt(), 4 * kIterations);
}

}  // namespace
