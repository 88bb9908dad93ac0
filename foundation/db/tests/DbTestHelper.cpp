// Child process of the database tests. Each waits for the go file, so that the test starts them together.
//   write <db> <go file> <iterations> protect|transaction : counter increments, read then write, in WAL mode
//   migrate <db> <scripts folder> <go file>              : opens the file and runs its migrations
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "foundation/db/SqliteProtectService.h"
#include "foundation/db/tests/TestDb.h"
#include "foundation/logger/LoggerManager.h"

using qim::foundation::SqliteProtectService;
using qim::foundation::testdb::TestDb;

namespace {

// Polls once a millisecond and gives up after 30 seconds, so that a child whose go file never
// comes still ends. Only the file's existence counts, so an empty one will do. The steady clock
// keeps the deadline clear of changes to the system time.
bool WaitForGo(const std::filesystem::path& go) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(go)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int Write(const qim::logger::LoggerManager& loggers, const std::string& db, const std::string& go,
          int iterations, const std::string& mode) {
    TestDb manager(db, std::filesystem::path(db).parent_path() / "none", loggers, nullptr);
    // Opened before the wait, so that the start signal releases increments and not the opening of
    // the file.
    if (!manager.openAndMigrate(false, 10000) || !manager.applyPragmas()) {
        return 3;
    }
    SqliteProtectService protect(manager, loggers);
    if (!WaitForGo(go)) {
        return 4;
    }
    int failures = 0;
    for (int i = 0; i < iterations; ++i) {
        bool ok = false;
        if (mode == "protect") {
            ok = protect.protectQuery(
                [](SQLite::Database& connection) {
                    const int n = connection.execAndGet("SELECT n FROM counter WHERE id = 1;").getInt();
                    // With n read as 41 this writes 42. The sum is right only if no other program
                    // commits between the read and the write.
                    connection.exec("UPDATE counter SET n = " + std::to_string(n + 1) + " WHERE id = 1;");
                    return true;
                },
                "increment", true);
        } else {
            auto transaction = manager.beginTransaction();
            if (transaction) {
                const auto n = manager.execAndGetInt("SELECT n FROM counter WHERE id = 1;");
                // Short-circuiting skips the commit when the read or the update fails; the handle
                // then rolls back as it leaves scope.
                ok = n &&
                     manager.exec("UPDATE counter SET n = " + std::to_string(*n + 1) + " WHERE id = 1;") &&
                     transaction->commit();
            }
        }
        failures += ok ? 0 : 1;
    }
    std::cout << "failures=" << failures << std::endl;
    return failures == 0 ? 0 : 1;
}

int Migrate(const qim::logger::LoggerManager& loggers, const std::string& db, const std::string& scripts,
            const std::string& go) {
    TestDb manager(db, scripts, loggers, nullptr);
    // Waits before opening, unlike Write, so that both children meet in the opening and the
    // migration itself.
    if (!WaitForGo(go)) {
        return 4;
    }
    return manager.openAndMigrate(true, 10000) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    qim::logger::LoggerManager loggers(4);
    loggers.init();
    loggers.setDefaultVerbosity(0);
    // The counts below include the program name. A wrong mode or count falls through to the usage
    // line and exit code 2.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 6) {
        return Write(loggers, argv[2], argv[3], std::stoi(argv[4]), argv[5]);
    }
    if (mode == "migrate" && argc == 5) {
        return Migrate(loggers, argv[2], argv[3], argv[4]);
    }
    std::cerr << "usage: write <db> <go> <n> protect|transaction | migrate <db> <scripts> <go>" << std::endl;
    return 2;
}
