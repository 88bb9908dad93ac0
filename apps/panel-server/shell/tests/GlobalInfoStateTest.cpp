// The reboot status and the product variant of the global info, with the pushes counted.
#include <gtest/gtest.h>

#include <cstdlib>

#include "apps/panel-server/shell/GlobalInfoState.h"
#include "foundation/conf/ConfManager.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"

namespace qim::panel {
namespace {

using foundation::ProductVariant;

// Stands for the websocket: counts the pushes and keeps the last one.
struct CountingPush : IGlobalInfoPush {
    void sendGlobalInfoEvent(const GlobalInfoData& info) override {
        ++count;
        // The status is copied out as an enum value, so the double keeps no reference to info once
        // the call returns.
        last = info.rebootStatus();
    }
    int count = 0;
    RebootStatus::Enum last = RebootStatus::NotNeeded;
};

class GlobalInfoStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // ASSERT ends SetUp here when the configuration cannot be opened, so state is never built
        // on a conf that failed. The push is attached only after build(), so the counts in the
        // tests start at 0 from the built state.
        ASSERT_TRUE(conf.init());
        state.build();
        state.setPush(&push);
    }
    RebootStatus::Enum status() const { return state.get()->rebootStatus(); }

    // Members are constructed in the order they are declared: conf takes logs.manager and state
    // takes conf and logger, so each has to stay below what it is built from.
    qim::testing::TempRoot root;
    qim::testing::RecordingLoggerManager logs;
    foundation::ConfManager conf{logs.manager};
    qim::testing::RecordingLogger logger;
    GlobalInfoState state{conf, logger};
    CountingPush push;
};

TEST_F(GlobalInfoStateTest, RebootStatusTransitions) {
    struct Step {
        const char* name;
        void (GlobalInfoState::*operation)();
        RebootStatus::Enum after;
        int pushes;  // in total after the step
    };
    // The rows run on one state, each starting from the status the row above left, so their order
    // matters. Eight calls give three pushes, one per real change: NotNeeded to Needed, Needed to
    // InProgress, InProgress back to Needed. A failure counts only while a reboot is in progress.
    const Step kSteps[] = {
        {"failed while not needed", &GlobalInfoState::setRebootFailed, RebootStatus::NotNeeded, 0},
        {"needed", &GlobalInfoState::setRebootNeeded, RebootStatus::Needed, 1},
        {"needed again", &GlobalInfoState::setRebootNeeded, RebootStatus::Needed, 1},
        {"failed while needed", &GlobalInfoState::setRebootFailed, RebootStatus::Needed, 1},
        {"in progress", &GlobalInfoState::setRebootInProgress, RebootStatus::InProgress, 2},
        {"needed while in progress", &GlobalInfoState::setRebootNeeded, RebootStatus::InProgress, 2},
        {"in progress again", &GlobalInfoState::setRebootInProgress, RebootStatus::InProgress, 2},
        {"failed", &GlobalInfoState::setRebootFailed, RebootStatus::Needed, 3},
    };
    // status() dereferences get(), so a null here has to end the test first.
    ASSERT_TRUE(state.get());
    EXPECT_EQ(status(), RebootStatus::NotNeeded);
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.name);
        (state.*step.operation)();
        EXPECT_EQ(status(), step.after);
        EXPECT_EQ(push.count, step.pushes);
    }
    EXPECT_EQ(push.last, RebootStatus::Needed);
}

TEST_F(GlobalInfoStateTest, ProductVariant) {
    const ProductVariant stored = conf.getProductVariant();
    // Storing the variant already held succeeds, but neither pushes nor asks for a reboot.
    EXPECT_TRUE(state.updateProductVariant(stored));
    EXPECT_EQ(push.count, 0);
    EXPECT_EQ(status(), RebootStatus::NotNeeded);
    EXPECT_TRUE(logger.all().find("nothing to update") != std::string::npos) << logger.all();

    const ProductVariant modbus = ProductVariant::FromEnum(ProductVariant::MODBUS);
    // Were the stored variant already MODBUS, the update below would take the "nothing to update"
    // path and its expectations would fail.
    ASSERT_NE(stored, modbus);
    EXPECT_TRUE(state.updateProductVariant(modbus));
    // The variant and the reboot status both change, yet they go out in a single push.
    EXPECT_EQ(push.count, 1);
    EXPECT_EQ(status(), RebootStatus::Needed);
    EXPECT_EQ(conf.getProductVariant(), modbus);
    EXPECT_EQ(state.get()->productVariant().value(), ProductVariant::MODBUS);

    // Already in progress: the new variant is stored, the status stays, one push.
    state.setRebootInProgress();
    EXPECT_TRUE(state.updateProductVariant(ProductVariant::FromEnum(ProductVariant::BACNET)));
    EXPECT_EQ(status(), RebootStatus::InProgress);
    // One push for MODBUS, one for setRebootInProgress(), one for BACNET.
    EXPECT_EQ(push.count, 3);
}

TEST_F(GlobalInfoStateTest, WithoutSoftwareVersionNothingChanges) {
    // A missing item, as on an appliance that never read its release file.
    const std::string command = "sqlite3 '" + (root / "//mnt/data/conf/configuration.db").string() +
                                "' \"UPDATE settings SET value = NULL WHERE key = 'product.sw-version'\"";
    // Needs the sqlite3 command-line tool; a non-zero result ends the test before it can run on an
    // unchanged database.
    ASSERT_EQ(std::system(command.c_str()), 0);
    qim::testing::RecordingLogger local;
    // The fixture's state was built in SetUp, before the value was cleared, so a second one is
    // built on the same conf.
    GlobalInfoState empty(conf, local);
    empty.build();
    EXPECT_FALSE(empty.get());
    // With no data to change, the call logs an error and returns normally.
    empty.setRebootNeeded();
    EXPECT_TRUE(
        local.has("[ERROR] Global info data is not initialized, we cannot set the reboot status to: needed"))
        << local.all();
    EXPECT_FALSE(empty.updateProductVariant(ProductVariant::FromEnum(ProductVariant::MODBUS)));
}

}  // namespace
}  // namespace qim::panel
