/*
 * Gives the configuration tests a fresh root directory, loggers and a started ConfManager on a
 * database file below that root. Results are checked through the sqlite3 command, so a mistake
 * shared by the manager's reads and writes still shows.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/conf/ConfManager.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "testing/CapturedOutput.h"
#include "testing/TempRoot.h"
#include "testing/TextSearch.h"

namespace qim::foundation::testconf {

// What the sqlite3 command prints for one statement on the file: another program's view.
inline std::string Sqlite3(const std::filesystem::path& db, const std::string& sql) {
    // The statement sits inside double quotes for the shell, so it must use single quotes only.
    // Error text joins the output and makes a comparison fail visibly.
    const std::string command = "sqlite3 -batch '" + db.string() + "' \"" + sql + "\" 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        ::pclose(pipe);
    }
    return output;
}

struct ConfFixture : ::testing::Test {
    qim::testing::TempRoot root;
    logger::LoggerManager loggers{4};
    std::filesystem::path file = root / "/mnt/data/conf/configuration.db";

    void SetUp() override {
        qim::testing::CapturedOutput quiet;
        loggers.init();
    }
    // An initialised store; its start-up lines are not kept.
    std::unique_ptr<ConfManager> started() {
        qim::testing::CapturedOutput quiet;
        auto conf = std::make_unique<ConfManager>(loggers);
        EXPECT_TRUE(conf->init()) << quiet.allText();
        return conf;
    }
    std::string value(const std::string& key) {
        // quote() keeps types apart: text prints as '1', a number as 1, and an absent row prints
        // nothing.
        return Sqlite3(file, "SELECT quote(value) FROM settings WHERE key = '" + key + "';");
    }
};

}  // namespace qim::foundation::testconf
