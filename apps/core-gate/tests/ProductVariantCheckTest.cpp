/*
 * Checks which stored product variant lets a program of a given kind run, and what is logged when
 * it may not. Each table row gets a fresh root, lets the configuration manager set up its database
 * there, then edits the stored setting directly through SQLite before asking for the verdict. Both
 * the returned value and the recorded log text are compared.
 */
#include "apps/core-gate/frame/ProductVariantCheck.h"

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <optional>
#include <string>

#include "foundation/base/Constants.h"
#include "foundation/conf/ConfManager.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

namespace qim::app {
namespace {

using foundation::ProductVariant;

// In the rows below the stored 0 goes with modbus, 1 with bacnet and 2 with both; a missing row
// counts as undefined and is refused.
TEST(ProductVariantCheck, AProgramRunsOnlyWhereTheStoredVariantIncludesItsKind) {
    struct Case {
        const char* name;
        std::optional<int> stored;  // none: the row is missing
        ProductVariant::Enum kind;
        bool compatible;
        const char* line;  // the INFO line of a refusal
    };
    const Case cases[] = {
        {"modbus on modbus", 0, ProductVariant::MODBUS, true, nullptr},
        {"modbus on both", 2, ProductVariant::MODBUS, true, nullptr},
        {"bacnet on both", 2, ProductVariant::BACNET, true, nullptr},
        {"bacnet on bacnet", 1, ProductVariant::BACNET, true, nullptr},
        {"bacnet on modbus", 0, ProductVariant::BACNET, false,
         "[INFO] Current product variant modbus is not compatible with bacnet app"},
        {"modbus on bacnet", 1, ProductVariant::MODBUS, false,
         "[INFO] Current product variant bacnet is not compatible with modbus app"},
        {"no variant", std::nullopt, ProductVariant::MODBUS, false,
         "[INFO] Current product variant undefined is not compatible with modbus app"},
    };
    // Root, log and configuration are built anew for each row, so a deleted or changed setting
    // cannot reach the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qim::testing::TempRoot root;
        qim::testing::RecordingLoggerManager logs;
        foundation::ConfManager conf(logs.manager);
        // Has to come before the database is opened below: OPEN_READWRITE without OPEN_CREATE
        // fails when the file does not exist.
        ASSERT_TRUE(conf.init());
        {
            // The inner scope closes this connection before the check reads the setting.
            SQLite::Database db(foundation::constants::ConfDbFolder() + "/configuration.db",
                                SQLite::OPEN_READWRITE);
            if (c.stored) {
                db.exec("UPDATE settings SET value = " + std::to_string(*c.stored) +
                        " WHERE key = 'product.variant'");
            } else {
                db.exec("DELETE FROM settings WHERE key = 'product.variant'");
            }
        }
        EXPECT_EQ(checkProductVariantCompatibility(conf, c.kind, logs.manager), c.compatible);
        const std::string all = logs.sink->all();
        if (c.line) {
            EXPECT_NE(all.find(std::string(c.line) + "\n"), std::string::npos) << all;
        } else {
            // An accepted program must also stay silent about compatibility, not merely return
            // true.
            EXPECT_EQ(all.find("is not compatible"), std::string::npos) << all;
        }
    }
}

}  // namespace
}  // namespace qim::app
