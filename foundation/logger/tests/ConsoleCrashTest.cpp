#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/TempRoot.h"
#include "testing/TextSearch.h"
#include "testing/WaitFor.h"

using qim::testing::ChildProcess;
using qim::testing::Lines;
using qim::testing::waitFor;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif
// The sanitizer that handles the faults' signals by default (SIGSEGV, SIGBUS, SIGFPE) with a report of
// its own, empty when none does.
constexpr std::string_view kSignalSanitizer =
    kAddressSanitizer ? "AddressSanitizer" : (kThreadSanitizer ? "ThreadSanitizer" : "");

// What the child logs before its end (ConsoleTestChild's LogBeforeTheEnd): the lines after the warning
// come from a traffic logger, which hands them over as their pieces.
std::vector<std::string> LastWords(bool withWarning) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) {
        lines.push_back("[INFO] before " + std::to_string(i));
    }
    if (withWarning) {
        lines.emplace_back("[WARN] warning before the end");
    }
    for (int i = 0; i < 1000; ++i) {
        lines.push_back("[INFO] [traffic] after " + std::to_string(i));
    }
    return lines;
}

// Each wanted line once, in order, among the output's lines (the runtime's and a sanitizer's own lines
// may come between).
void ExpectInOrderOnce(const std::vector<std::string>& output, const std::vector<std::string>& wanted) {
    std::map<std::string, int> seen;
    for (const auto& line : output) {
        ++seen[line];
    }
    std::size_t next = 0;
    for (const auto& line : output) {
        if (next < wanted.size() && line == wanted[next]) {
            ++next;
        }
    }
    ASSERT_EQ(next, wanted.size()) << "missing or out of order from: " << wanted[next];
    for (const auto& line : wanted) {
        ASSERT_EQ(seen[line], 1) << line;
    }
}

class ConsoleCrashTest : public ::testing::Test {
protected:
    std::filesystem::path file(const std::string& name) const { return root_.path() / name; }

private:
    qim::testing::TempRoot root_;
};

// A program that logs INFO lines, a warning, and INFO lines again, then ends abnormally at once: every
// line is in its output, once and in order, and it ends as the crash ends it (by the signal; under
// AddressSanitizer or ThreadSanitizer, which report the faults they handle, by the report and its end).
TEST_F(ConsoleCrashTest, EveryLineBeforeAnAbnormalEndIsWritten) {
    struct Case {
        const char* mode;
        int signal;
        bool sanitizerReports;  // AddressSanitizer and ThreadSanitizer handle the signal by default
        bool withWarning;
    };
    const Case kCases[] = {
        {"segv", SIGSEGV, true, true},
        {"bus", SIGBUS, true, true},
        {"fpe", SIGFPE, true, true},
        {"ill", SIGILL, false, true},
        {"abort", SIGABRT, false, true},
        {"terminate", SIGABRT, false, true},
        {"term", SIGTERM, false, true},
        {"forced", SIGTERM, false, true},
        // The writer's thread held up in its write: the batch it holds is written from the handler.
        {"held", SIGABRT, false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mode);
        const auto output = file(std::string(c.mode) + ".out");
        ChildProcess child({GW_CONSOLE_TEST_CHILD, c.mode}, output);
        ASSERT_TRUE(child.started());
        const auto status = child.waitExit(60s);
        ASSERT_TRUE(status.has_value()) << "did not end";
        const std::string text = child.output();
        const auto lines = Lines(text);
        if (std::string(c.mode) == "forced") {
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), "[INFO] LoggerManager initialized successfully.");
            ExpectInOrderOnce(lines, {"[INFO] stopping on signal " + std::to_string(SIGTERM)});
        }
        auto wanted = LastWords(c.withWarning);
        const bool reported = !kSignalSanitizer.empty() && c.sanitizerReports;
        if (reported) {
            // Written before the sanitizer's report begins: the guard's handler runs first.
            wanted.emplace_back(std::string(kSignalSanitizer) + ":DEADLYSIGNAL");
        }
        ExpectInOrderOnce(lines, wanted);
        if (reported) {
            EXPECT_NE(text.find("ERROR: " + std::string(kSignalSanitizer)), std::string::npos)
                << text.substr(0, 2000);
            EXPECT_TRUE((WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) ||
                        (WIFEXITED(*status) && WEXITSTATUS(*status) != 0))
                << *status;
        } else {
            ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status);
            EXPECT_EQ(WTERMSIG(*status), c.signal);
        }
    }
}

// Lines of text and lines of pieces in turn, the writer's thread in the middle of writing them when the
// program aborts (another user of standard output's stream slows its writes): in every run, every line
// once and in order. The crash's write once went on beside the thread's, which wrote a part of the
// batch twice in most runs.
TEST_F(ConsoleCrashTest, ACrashWhileTextAndPiecesAlternateWritesEveryLineOnce) {
    std::vector<std::string> wanted;
    for (int i = 0; i < 20000; ++i) {
        wanted.push_back((i % 2 == 0 ? "[INFO] text " : "[INFO] [traffic] pieces ") + std::to_string(i));
    }
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        ChildProcess child({GW_CONSOLE_TEST_CHILD, "alternate"},
                           file("alternate" + std::to_string(run) + ".out"));
        ASSERT_TRUE(child.started());
        const auto status = child.waitExit(60s);
        ASSERT_TRUE(status.has_value()) << "did not end";
        ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status);
        EXPECT_EQ(WTERMSIG(*status), SIGABRT);
        ExpectInOrderOnce(Lines(child.output()), wanted);
    }
}

// The program faults while it holds the queue's lock (it copies a line whose text lies where nothing is
// mapped), the writer's thread held up before its write with the first lines: those lines are written,
// once, although the queue behind them cannot be read. The crash's write used to give up on the lock and
// write nothing at all.
TEST_F(ConsoleCrashTest, AFaultInsideTheQueuesLockStillWritesTheLinesTheThreadHeld) {
    ChildProcess child({GW_CONSOLE_TEST_CHILD, "locked"}, file("locked.out"));
    ASSERT_TRUE(child.started());
    const auto status = child.waitExit(60s);
    ASSERT_TRUE(status.has_value()) << "did not end";
    std::vector<std::string> wanted;
    for (int i = 0; i < 1000; ++i) {
        wanted.push_back("[INFO] before " + std::to_string(i));
    }
    if (!kSignalSanitizer.empty()) {
        wanted.emplace_back(std::string(kSignalSanitizer) + ":DEADLYSIGNAL");
        EXPECT_TRUE((WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) ||
                    (WIFEXITED(*status) && WEXITSTATUS(*status) != 0))
            << *status;
    } else {
        ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status);
        EXPECT_EQ(WTERMSIG(*status), SIGSEGV);
    }
    ExpectInOrderOnce(Lines(child.output()), wanted);
}

// Standard output a pipe nobody reads: the thread that serves goes on (far beyond what the pipe and the
// queue hold), SIGTERM ends the program, and once the pipe is read the count of the dropped lines comes.
TEST_F(ConsoleCrashTest, AConsoleNobodyReadsHoldsUpNeitherTheServiceNorItsStop) {
    // Lines of about 100 bytes: the pipe and the queue hold some 11,000 of them.
    constexpr long kFarBeyond = 200000;
    for (const bool readLater : {false, true}) {
        SCOPED_TRACE(readLater ? "read later" : "never read");
        const auto progress = file(readLater ? "progress-read" : "progress-unread");
        ChildProcess child({GW_CONSOLE_TEST_CHILD, "flood", progress.string()});
        ASSERT_TRUE(child.started());
        const auto served = [&] {
            std::ifstream in(progress);
            long count = 0;
            in >> count;
            return count;
        };
        ASSERT_TRUE(waitFor([&] { return served() >= kFarBeyond; }, 120s)) << "served " << served();
        if (readLater) {
            std::optional<std::string> line;
            bool counted = false;
            while (!counted && (line = child.readLine(60s))) {
                counted = line->starts_with("[WARN] [console] ") &&
                          line->ends_with(" lines below WARN dropped: the console output was full");
            }
            ASSERT_TRUE(counted) << "no count of the dropped lines";
            // Serving goes on, and its lines come again.
            ASSERT_TRUE(child.readLine(60s).has_value());
        }
        child.signal(SIGTERM);
        if (readLater) {
            child.drain(60s);
        }
        const auto status = child.wait(60s);
        ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the program";
        ASSERT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
}

// Children made by fork while the parent's writer is busy log and call exit: none hangs at its exit, and
// their lines are written.
TEST_F(ConsoleCrashTest, AForkedChildThatLogsAndExitsEnds) {
    // LeakSanitizer's check at a child's exit waits for the allocator's lock, which a thread of the
    // parent may have held at the fork: the sanitizer's own limit, so its children run without the check.
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    const std::string previous = sanitizerOptions != nullptr ? sanitizerOptions : "";
    ::setenv("ASAN_OPTIONS", (previous + ":detect_leaks=0").c_str(), 1);
    const auto output = file("fork.out");
    ChildProcess child({GW_CONSOLE_TEST_CHILD, "fork"}, output);
    if (sanitizerOptions != nullptr) {
        ::setenv("ASAN_OPTIONS", previous.c_str(), 1);
    } else {
        ::unsetenv("ASAN_OPTIONS");
    }
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.exitCode(240s), 0);
    const auto lines = Lines(child.output());
    ExpectInOrderOnce(lines, {"[WARN] forked 20 children, 0 hung"});
    for (int i = 0; i < 20; ++i) {
        ExpectInOrderOnce(lines, {"[INFO] child " + std::to_string(i) + " logs",
                                  "[WARN] child " + std::to_string(i) + " warns"});
    }
}

}  // namespace
