/*
 * Drives the U-Boot environment manager against a configuration file and an image file written
 * under a temporary root. One test walks a table of damaged setups and matches the single ERROR
 * line of each step; the other sets, reads and deletes variables through two managers that share
 * the same files. Both managers and the test use the fixture's one recording logger, so the order
 * of calls and clears decides which lines a check sees.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/hmi-agent/UBootEnvManager.h"
#include "apps/hmi-agent/tests/HmiFixtures.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/TextSearch.h"

namespace qim::hmi {
namespace {

using qim::testing::Contains;

class UBootEnvManagerTest : public ::testing::Test {
protected:
    std::string config() const { return (root / "/etc/fw_env.config").string(); }
    std::filesystem::path image() const { return root / "/dev/mmcblk0-env"; }
    // The one ERROR line, or "" when there is none or several.
    std::string errorLine() const {
        std::string found;
        int errors = 0;
        for (const auto& e : log.entries()) {
            if (e.level == 4) {
                found = e.message;
                ++errors;
            }
        }
        // Two ERROR lines count as a failure too: the expected texts are not empty, so "" never
        // contains them.
        return errors == 1 ? found : "";
    }

    qim::testing::TempRoot root;
    qim::testing::RecordingLogger log;
};

TEST_F(UBootEnvManagerTest, FailuresGiveOneLineWithTheLibraryCode) {
    struct Case {
        const char* title;
        bool writeConfig;
        bool writeImage;
        bool badCrc;
        // A bad CRC does not make init() fail; it shows only when a variable is accessed.
        bool initOk;
        std::string line;  // the start of the one ERROR line
    };
    const std::vector<Case> cases = {
        {"missing configuration", false, false, false, false, "U-Boot read config failed with code -"},
        {"missing device file", true, false, false, false, "U-Boot read config failed with code -"},
        {"bad CRC", true, true, true, true, "Failed to open U-Boot environment, error code -61"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::filesystem::remove(config());
        std::filesystem::remove(image());
        // A complete, matching pair is written first and then cut down, so each case lacks exactly
        // the files it names.
        testing::WriteUBootEnvironment(config(), image(), {{"bootcmd", "run x"}}, c.badCrc);
        if (!c.writeConfig) {
            std::filesystem::remove(config());
        }
        if (!c.writeImage) {
            std::filesystem::remove(image());
        }
        log.clear();
        UBootEnvManager env(log, config());
        EXPECT_EQ(env.init(), c.initOk);
        if (!c.initOk) {
            const auto line = errorLine();
            EXPECT_TRUE(Contains(line, c.line)) << log.all();
            EXPECT_TRUE(Contains(line, " for configuration file " + config())) << line;
            // Without this, the line from init() and the one from setVariable() would be two, and
            // errorLine() would return "".
            log.clear();
        }
        EXPECT_FALSE(env.setVariable("FACTORY_RESET", "1"));
        // In the bad CRC case the log still holds what init() wrote, so this also shows that
        // init() logged no ERROR line.
        EXPECT_TRUE(
            Contains(errorLine(), c.badCrc ? c.line : "Failed to open U-Boot environment, error code -"))
            << log.all();
        EXPECT_FALSE(env.getVariable("bootcmd").has_value());
    }
}

TEST_F(UBootEnvManagerTest, SetsReadsAndDeletesVariablesOnAPlainFile) {
    testing::WriteUBootEnvironment(config(), image(), {{"bootcmd", "run x"}});
    UBootEnvManager env(log, config());
    ASSERT_TRUE(env.init()) << log.all();
    EXPECT_EQ(env.getVariable("bootcmd"), "run x");
    EXPECT_FALSE(env.getVariable("FACTORY_RESET").has_value());
    ASSERT_TRUE(env.setVariable("FACTORY_RESET", "1")) << log.all();
    EXPECT_TRUE(log.has("[TRACE] [uboot] Writing FACTORY_RESET=1")) << log.all();
    EXPECT_TRUE(log.has("[TRACE] [uboot] Flushing environment to storage")) << log.all();

    // Read by a second context, as the boot loader would see the stored image.
    UBootEnvManager again(log, config());
    ASSERT_TRUE(again.init());
    EXPECT_EQ(again.getVariable("FACTORY_RESET"), "1");
    EXPECT_EQ(again.getVariable("bootcmd"), "run x");
    EXPECT_TRUE(again.deleteVariable("FACTORY_RESET"));
    // The first manager must notice a deletion made through the second, so an answer kept from its
    // own earlier write would fail here.
    EXPECT_FALSE(env.getVariable("FACTORY_RESET").has_value());
    EXPECT_EQ(log.countLevel(4), 0) << log.all();
}

}  // namespace
}  // namespace qim::hmi
