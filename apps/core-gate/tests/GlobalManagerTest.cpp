/*
 * Exercises the life of the process-wide GlobalManager through a small subclass whose set-up can
 * be told to report failure or to throw. The instance outlives a single test body, so the fixture
 * resets the subclass's switches before each test and destroys the instance after it. Tests create
 * the instance, look at the stored object and the captured output, and in some cases destroy it
 * themselves to check what is left. The last test follows the counts of a tallied logger through
 * the stop.
 */
#include "apps/core-gate/frame/GlobalManager.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/logger/LogLevel.h"
#include "foundation/logger/TalliedLogger.h"
#include "testing/CapturedOutput.h"
#include "testing/RecordingLogger.h"

namespace qim::app {
namespace {

// A program whose set-up only makes the logger manager and then reports what the test asks for.
class TestProgram : public GlobalManager {
public:
    // Static, because CreateInstance builds the object itself and the tests hand it no arguments:
    // the outcome has to be chosen before the object exists.
    static inline bool nextResult = true;
    static inline bool nextThrows = false;
    // Kept per object, unlike the switches above, so it counts the set-ups of this one instance.
    int inits = 0;

protected:
    bool init() override {
        ++inits;
        // Holds back what the logger prints during set-up; its scope also ends when the throw
        // below leaves the method.
        qim::testing::CapturedOutput quiet;
        createLoggerManager();
        // Thrown only after the logger manager was made, so the failure hits a partly set-up
        // instance.
        if (nextThrows) {
            throw std::runtime_error("set-up failed");
        }
        return nextResult;
    }
};

class GlobalManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestProgram::nextResult = true;
        TestProgram::nextThrows = false;
    }
    // Also runs after tests that have already destroyed the instance, so DestroyInstance must bear
    // being called without one.
    void TearDown() override {
        qim::testing::CapturedOutput quiet;
        GlobalManager::DestroyInstance();
    }
};

TEST_F(GlobalManagerTest, GetInstanceBeforeCreationThrowsAfterALineOnStandardError) {
    qim::testing::CapturedOutput out;
    try {
        GlobalManager::GetInstance();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "GlobalManager instance not created");
    }
    EXPECT_EQ(out.stderrText(), "GlobalManager instance not created, call CreateInstance() first.\n");
}

TEST_F(GlobalManagerTest, SecondCreationIsIgnoredWithAWarningAndKeepsTheFirstInstance) {
    ASSERT_TRUE(GlobalManager::CreateInstance<TestProgram>());
    // Taken before the second attempt, so that the addresses can be compared afterwards.
    TestProgram& first = GlobalManager::GetInstanceAs<TestProgram>();
    qim::testing::CapturedOutput out;
    EXPECT_FALSE(GlobalManager::CreateInstance<TestProgram>());
    EXPECT_NE(out.allText().find("[WARN] GlobalManager instance already created, ignoring.\n"),
              std::string::npos)
        << out.allText();
    EXPECT_EQ(&GlobalManager::GetInstanceAs<TestProgram>(), &first);
    // Still 1: the refused creation did not run set-up again on the stored object.
    EXPECT_EQ(first.inits, 1);
}

TEST_F(GlobalManagerTest, CreationSucceedsWhateverTheSetUpReported) {
    struct Case {
        const char* name;
        bool setupResult;
    };
    for (const Case& c : {Case{"set-up succeeded", true}, Case{"set-up failed", false}}) {
        SCOPED_TRACE(c.name);
        TestProgram::nextResult = c.setupResult;
        // True in both cases: the return value tells that an instance was made, while
        // setupSucceeded() carries the result of init().
        EXPECT_TRUE(GlobalManager::CreateInstance<TestProgram>());
        EXPECT_EQ(GlobalManager::GetInstance().setupSucceeded(), c.setupResult);
        EXPECT_NE(GlobalManager::GetInstance().getLoggerManager(), nullptr);
        qim::testing::CapturedOutput quiet;
        // Without this the second case would meet the instance of the first, and its creation
        // would be refused.
        GlobalManager::DestroyInstance();
    }
}

TEST_F(GlobalManagerTest, AThrowingSetUpLeavesCreationWithTheInstanceStored) {
    TestProgram::nextThrows = true;
    EXPECT_THROW(GlobalManager::CreateInstance<TestProgram>(), std::runtime_error);
    // The exception reaches the caller, yet the instance stays reachable, so a caller that catches
    // it still has an object to destroy.
    EXPECT_NO_THROW(GlobalManager::GetInstance());
    EXPECT_FALSE(GlobalManager::GetInstance().setupSucceeded());
}

TEST_F(GlobalManagerTest, DestroyingWarnsAndEmptiesTheInstance) {
    ASSERT_TRUE(GlobalManager::CreateInstance<TestProgram>());
    {
        qim::testing::CapturedOutput out;
        GlobalManager::DestroyInstance();
        EXPECT_NE(out.allText().find("[WARN] Destroying GlobalManager singleton instance\n"),
                  std::string::npos)
            << out.allText();
    }
    qim::testing::CapturedOutput quiet;
    EXPECT_THROW(GlobalManager::GetInstance(), std::runtime_error);
}

// The stop tells what the tallied loggers counted after their last line, once: a program's counts of what
// clients caused are not lost when it ends.
TEST_F(GlobalManagerTest, StopTellsTheTalliedCountsLeft) {
    ASSERT_TRUE(GlobalManager::CreateInstance<TestProgram>());
    qim::testing::RecordingLogger log;
    const logger::TalliedLogger tallied(log);
    // The first of the three tells is written at once and the other two are only counted, which
    // gives the "2 such" of the expected second line.
    for (int i = 0; i < 3; ++i) {
        tallied.tell("unknown", foundation::LogLevel::WARN, "Unknown device");
    }
    GlobalManager::GetInstance().stop();
    // The second stop finds nothing left to tell; if the count were not cleared by the first, a
    // third line would show up here.
    GlobalManager::GetInstance().stop();
    EXPECT_EQ(log.plainLines(), (std::vector<std::string>{
                                    "WARN Unknown device",
                                    "WARN Unknown device (2 such since the last such line)",
                                }));
}

}  // namespace
}  // namespace qim::app
