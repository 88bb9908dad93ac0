/*
 * Checks that a UTF-8 locale is in force just for the thread and the scope of one object, and what
 * happens when the wanted locales are not installed. The probe is MB_CUR_MAX, the longest
 * character in bytes under the calling thread's locale: 1 in the "C" locale and more in UTF-8.
 */
#include "apps/panel-server/services/archive/ScopedUtf8Locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "testing/RecordingLogger.h"

namespace qim::archive {
namespace {

// The test program runs in the "C" locale, where a character is one byte.
TEST(ScopedUtf8Locale, InForceOnlyInItsThreadAndScope) {
    testing::RecordingLogger logger;
    // Precondition of the test: under a multibyte locale the later comparisons would prove
    // nothing.
    ASSERT_EQ(MB_CUR_MAX, 1u);
    {
        ScopedUtf8Locale locale(logger);
        EXPECT_TRUE(locale.isActive());
        EXPECT_GT(MB_CUR_MAX, 1u);
        std::size_t otherThread = 0;
        // Joined at once, so the other thread reads its value while the locale is still in force
        // in this one.
        std::thread([&] { otherThread = MB_CUR_MAX; }).join();
        EXPECT_EQ(otherThread, 1u);
    }
    EXPECT_EQ(MB_CUR_MAX, 1u);
    EXPECT_TRUE(logger.lines().empty()) << logger.all();
}

TEST(ScopedUtf8Locale, FallbackAndAbsence) {
    struct Case {
        const char* name;
        std::vector<std::string> names;
        bool active;
        std::vector<std::string> lines;
    };
    // Names are tried in order. The invented ones stand for locales that are not installed; when
    // none is left, the object stays inactive and the thread keeps its locale.
    const Case kCases[] = {
        {"second name used",
         {"xx_XX.UTF-8", "C.UTF-8"},
         true,
         {"DEBUG qim_archive: the xx_XX.UTF-8 locale is not available, using C.UTF-8"}},
        {"none exists",
         {"xx_XX.UTF-8", "yy_YY.UTF-8"},
         false,
         {"WARN qim_archive: no UTF-8 locale available (xx_XX.UTF-8, yy_YY.UTF-8): non ASCII names "
          "unsupported"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        testing::RecordingLogger logger;
        {
            ScopedUtf8Locale locale(logger, c.names);
            EXPECT_EQ(locale.isActive(), c.active);
            EXPECT_EQ(MB_CUR_MAX > 1, c.active);
        }
        // Holds for the inactive object as well: leaving the scope must not disturb the locale.
        EXPECT_EQ(MB_CUR_MAX, 1u);
        EXPECT_EQ(logger.plainLines(), c.lines);
    }
}

}  // namespace
}  // namespace qim::archive
