#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "foundation/db/tests/TestDb.h"
#include "foundation/logger/LoggerManager.h"
#include "testing/CapturedOutput.h"
#include "testing/TempRoot.h"

namespace qim::foundation::testdb {

// A fresh root, a logger tree that prints every level, and a database file t.db (database name t-db)
// whose scripts live in <root>/scripts.
struct DbFixture : ::testing::Test {
    qim::testing::TempRoot root;
    logger::LoggerManager loggers{4};
    std::filesystem::path file = root / "/mnt/data/t/t.db";
    std::filesystem::path scripts = root / "/scripts";

    void SetUp() override {
        qim::testing::CapturedOutput quiet;
        loggers.init();
        loggers.setDefaultVerbosity(0);
    }
    std::unique_ptr<TestDb> make(IDbPostMigrationAction* action = nullptr) {
        return std::make_unique<TestDb>(file, scripts, loggers, action);
    }
    std::unique_ptr<TestDb> makeOpen() {
        auto db = make();
        EXPECT_TRUE(db->openAndMigrate(false, 1000));
        return db;
    }
    void script(int from, const std::string& sql) {
        WriteText(scripts / ("t-db-v" + std::to_string(from) + "-to-v" + std::to_string(from + 1) + ".sql"),
                  sql);
    }
};

}  // namespace qim::foundation::testdb
