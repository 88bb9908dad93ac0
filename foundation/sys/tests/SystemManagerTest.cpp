/*
 * Runs real shell commands through SystemManager and checks the wait status, the captured output,
 * the logged lines and the processes left afterwards. Commands go in as one shell line, as a list
 * of words quoted one by one, or as such a list with limits on time and file size and a
 * CommandGroups that can stop them. Scripts report process ids, which are then looked up in /proc.
 * The reboot tests put a script in place of the reboot command and follow it through a marker
 * file, a gate file and the log. Polling with waitFor covers what threads and killed processes do
 * in their own time.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/Constants.h"
#include "foundation/sys/SystemManager.h"
#include "testing/ChildProcess.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "testing/WaitFor.h"

using qim::foundation::ReusableThreadResult;
using qim::foundation::SystemManager;
using qim::testing::RecordingLogger;
using qim::testing::TempRoot;
using qim::testing::waitFor;
namespace fs = std::filesystem;

namespace {

// A file that is missing or cannot be opened gives an empty string, which lets callers poll for a
// file that a script has yet to write.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each command's status as the system reports it, and in words (as the reboot's failure line says it).
TEST(ExecuteCommand, StatusAndOutput) {
    struct Case {
        const char* name;
        std::string line;
        // The raw wait status: an exit code sits in the second byte, so exit 3 is 3 * 256 = 768,
        // while a command ended by a signal has the signal number itself in the low bits.
        int wantStatus;
        std::string wantOutput;
        const char* described;
    };
    // The 300 characters have to come out as one unbroken line, with no newline added where the
    // reader splits its input.
    const std::string longLine(300, 'x');
    const Case kCases[] = {
        {"three lines", "printf 'one\\ntwo\\nthree\\n'", 0, "one\ntwo\nthree\n", "exit status 0"},
        {"exit code 1", "echo before; exit 1", 256, "before\n", "exit status 1"},
        {"exit code 3", "exit 3", 768, "", "exit status 3"},
        {"line longer than the buffer", "printf '%s\\n' " + longLine, 0, longLine + "\n", "exit status 0"},
        {"no final newline", "printf 'a\\nb'", 0, "a\nb", "exit status 0"},
        {"missing program still opens the pipe", "/nonexistent/gw-no-such-program 2>/dev/null", 127 * 256, "",
         "exit status 127"},
        {"several commands and redirection", "echo out; echo err 2>/dev/null >&2; true", 0, "out\n",
         "exit status 0"},
        {"ended by a signal", "echo before; kill -KILL $$", SIGKILL, "before\n", "signal 9 (Killed)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        std::ostringstream out;
        const int status = SystemManager::ExecuteCommand(c.line, out, log);
        EXPECT_EQ(status, c.wantStatus);
        EXPECT_EQ(SystemManager::DescribeStatus(status), c.described);
        EXPECT_EQ(out.str(), c.wantOutput);
        EXPECT_TRUE(log.lines().empty());
    }
    // These two values do not come from a finished command: -1 stands for one that did not run,
    // kTimedOut for one stopped at its limit.
    EXPECT_EQ(SystemManager::DescribeStatus(-1), "not run");
    EXPECT_EQ(SystemManager::DescribeStatus(SystemManager::kTimedOut), "no end within its time");
}

// Each run prints and exits with its own number, so output or a status that strayed between
// threads would show. Run 2, for example, has to give 512 and "2-1", "2-2", "2-3".
TEST(ExecuteCommand, SeveralThreadsAtOnce) {
    RecordingLogger log;
    std::vector<std::future<std::pair<int, std::string>>> runs;
    for (int i = 0; i < 6; ++i) {
        // The number is captured by value because the loop changes i while the threads run; the
        // logger is shared by all six.
        runs.push_back(std::async(std::launch::async, [&log, i] {
            std::ostringstream out;
            const std::string line =
                "for n in 1 2 3; do echo " + std::to_string(i) + "-$n; done; exit " + std::to_string(i);
            const int status = SystemManager::ExecuteCommand(line, out, log);
            return std::make_pair(status, out.str());
        }));
    }
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto [status, output] = runs[i].get();
        const std::string n = std::to_string(i);
        EXPECT_EQ(status, i * 256);
        EXPECT_EQ(output, n + "-1\n" + n + "-2\n" + n + "-3\n");
    }
}

// A stream that refuses every character, set to throw on failure.
class RefusingBuffer : public std::streambuf {
protected:
    // The buffer has no put area, so each character arrives here and is refused, which makes the
    // stream set badbit.
    int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST(ExecuteCommand, StreamExceptionIsContained) {
    RecordingLogger log;
    RefusingBuffer buffer;
    std::ostream out(&buffer);
    // With this mask the refused write throws std::ios_base::failure inside ExecuteCommand, which
    // has to catch it, log it and return -1.
    out.exceptions(std::ios::badbit);
    const std::string line = "echo refused";
    EXPECT_EQ(SystemManager::ExecuteCommand(line, out, log), -1);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 tests for a prefix. The rest of the line is the exception's own text,
    // which differs between standard libraries.
    EXPECT_EQ(lines[0].rfind("[ERROR] Exception caught: ", 0), 0u);
    EXPECT_EQ(lines[1], "[ERROR] Failed to open pipe for command: echo refused");
}

TEST(ExecuteCommandLine, EveryWordReachesTheProgramAsOneLiteralArgument) {
    TempRoot root;
    // No word may be run as shell code: if one were, its touch would create this file, which the
    // last check looks for.
    const std::string planted = (root / "/planted").string();
    const std::vector<std::string> hostile = {
        "'; touch " + planted + "'",
        "; touch " + planted,
        "$(touch " + planted + ")",
        "`touch " + planted + "`",
        "\"; touch " + planted + "; echo \"",
        "\\'; touch " + planted + "; '",
        "a  b\tc",
        "it's",
        "",
        "*",
        "$HOME",
    };
    // printf repeats its format for each further argument, so each word comes back followed by
    // "|". A word that was split, expanded or dropped would change the output, and the empty word
    // has to show as a lone "|".
    std::vector<std::string> words = {"printf", "%s|"};
    std::string want;
    for (const auto& w : hostile) {
        words.push_back(w);
        want += w + "|";
    }
    RecordingLogger log;
    std::ostringstream out;
    EXPECT_EQ(SystemManager::ExecuteCommandLine(words, out, log), 0);
    EXPECT_EQ(out.str(), want);
    EXPECT_FALSE(fs::exists(planted));
}

// A word is put in single quotes, inside which the shell takes everything literally except the
// quote itself. For that, the quoting is closed, an escaped quote is added and the quoting is
// opened again: it's becomes 'it', then \', then 's'.
TEST(ExecuteCommandLine, QuotingTable) {
    struct Case {
        const char* name;
        std::string word;
        std::string want;
    };
    const Case kCases[] = {
        {"plain", "timedatectl", "'timedatectl'"},
        {"embedded quote", "it's", "'it'\\''s'"},
        {"only a quote", "'", "''\\'''"},
        {"empty", "", "''"},
        {"dollar and backslash stay literal", "$x\\n", "'$x\\n'"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SystemManager::QuoteWord(c.word), c.want);
    }
}

// Whether the process runs (a zombie no longer does).
bool Runs(pid_t pid) {
    // For a process that is gone the file cannot be opened, so the text stays empty, no
    // parenthesis is found and the answer is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may hold spaces or parentheses itself, so the
    // last ")" is the one that counts. In "123 (sh) S" it is at index 7, and the state letter is
    // two further on, at 9.
    const auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

// The command's own end ends the wait, whatever it left running with its output; only a command
// past its limit is killed, with its whole group.
TEST(ExecuteCommandLineWithin, TheCommandsOwnEndEndsTheWaitAndOnlyTheLimitKills) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::string script;  // prints the id of a background child first when it starts one
        milliseconds limit;
        int wantStatus;
        std::string wantOutput;  // without a background child's id
        // Tells the cases where the background child has to survive from the one where the limit
        // kills the whole group.
        bool childLeftRunning;
    };
    // The limits and the children's sleeps are far beyond the test's patience: a wait that went on
    // for them could not end within it.
    constexpr milliseconds kFar = std::chrono::minutes(10);
    const Case kCases[] = {
        {"ends in time", "echo one; exit 3", kFar, 768, "one\n", false},
        {"leaves a child holding its output", "sleep 900 & echo $!; echo two", kFar, 0, "two\n", true},
        {"a child without its output", "sleep 900 >/dev/null & echo $!; exit 1", kFar, 256, "", true},
        {"past its limit", "sleep 900 & echo $!; sleep 900", milliseconds(500), SystemManager::kTimedOut, "",
         false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger log;
        std::ostringstream out;
        const auto before = std::chrono::steady_clock::now();
        const int status = SystemManager::ExecuteCommandLineWithin({"sh", "-c", c.script}, c.limit, out, log);
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_EQ(status, c.wantStatus);
        EXPECT_TRUE(log.lines().empty());
        std::istringstream lines(out.str());
        pid_t child = 0;
        // Only scripts that print "$!" put a child's id on the first output line.
        if (c.script.find("$!") != std::string::npos) {
            lines >> child;
            // Skips the newline after the id; otherwise the rest would read "\ntwo\n" instead of
            // "two\n".
            lines.ignore(1);
            ASSERT_GT(child, 0) << out.str();
        }
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>()),
                  c.wantOutput);
        // The case past its limit is left out, as there the wait is meant to last until the limit.
        if (c.wantStatus != SystemManager::kTimedOut) {
            EXPECT_LT(took, qim::testing::kPatience) << "waited for the limit or the child";
        }
        if (child > 0) {
            // A child that was rightly left running has to be killed by the test, or it would
            // sleep on for 900 seconds.
            if (c.childLeftRunning) {
                EXPECT_TRUE(Runs(child));
                ::kill(child, SIGKILL);
            } else {
                EXPECT_TRUE(waitFor([&] { return !Runs(child); })) << "the group was killed";
            }
        }
    }
}

// The ids in a file the command's script writes, once it holds `count` of them.
std::vector<pid_t> WrittenIds(const fs::path& file, std::size_t count) {
    std::vector<pid_t> ids;
    // The result of the wait is not used. If the ids do not turn up in time, the caller gets a
    // shorter list and has to check its size.
    waitFor([&] {
        // Each attempt reads the file from the start, so ids from the attempt before must go or
        // they would be counted twice.
        ids.clear();
        std::istringstream lines(ReadFile(file));
        for (pid_t id = 0; lines >> id;) {
            ids.push_back(id);
        }
        return ids.size() >= count;
    });
    return ids;
}

// A program that dies while its command runs (a kill -9) leaves nothing of the command behind: the
// command's shell and what it started in the background are killed with it.
TEST(ExecuteCommandLineWithin, NothingOfTheCommandOutlivesTheProgram) {
    TempRoot root;
    const fs::path ids = root.path() / "ids";
    // The first echo creates the file with the background child's id; the second appends $$, the
    // id of the shell itself. Two ids therefore mean that both processes have started.
    const std::string script =
        "sleep 900 & echo $! > " + ids.string() + "; echo $$ >> " + ids.string() + "; sleep 900";
    qim::testing::ChildProcess child({GW_SYS_TEST_CHILD, "command", script});
    const auto running = WrittenIds(ids, 2);
    ASSERT_EQ(running.size(), 2u) << ReadFile(ids);
    // Both have to be seen running first, otherwise the check after the kill could pass for
    // processes that had already ended.
    for (const pid_t id : running) {
        EXPECT_TRUE(Runs(id));
    }
    // SIGKILL cannot be caught, so the program gets no chance to clean up by itself.
    child.signal(SIGKILL);
    for (const pid_t id : running) {
        EXPECT_TRUE(waitFor([&] { return !Runs(id); })) << "left running: " << id;
    }
}

// A stop of the program's commands kills the one running with its group at once (its wait ends), and
// runs no later one.
TEST(ExecuteCommandLineWithin, AStopEndsTheCommandsRunningAndRunsNoOther) {
    TempRoot root;
    const fs::path ids = root.path() / "ids";
    qim::foundation::CommandGroups groups;
    RecordingLogger log;
    // Ten minutes, no file size limit and the shared groups. The same limits serve the later
    // command too, so it meets the groups in their stopped state.
    SystemManager::CommandLimits limits{std::chrono::minutes(10), 0, &groups};
    auto running = std::async(std::launch::async, [&] {
        std::ostringstream out;
        return SystemManager::ExecuteCommandLineWithin(
            {"sh", "-c", "sleep 900 & echo $! > " + ids.string() + "; sleep 900"}, limits, out, log);
    });
    // The id in the file shows that the command is under way, so stop() meets a running command
    // and not one still to start.
    const auto background = WrittenIds(ids, 1);
    ASSERT_EQ(background.size(), 1u);
    groups.stop();
    ASSERT_EQ(running.wait_for(qim::testing::kPatience), std::future_status::ready);
    // Only the start of "signal 9 (Killed)" is compared: the command was ended by the signal and
    // did not run into its time limit.
    EXPECT_EQ(SystemManager::DescribeStatus(running.get()).rfind("signal 9", 0), 0u);
    EXPECT_TRUE(waitFor([&] { return !Runs(background.front()); }));

    const fs::path marker = root.path() / "ran";
    std::ostringstream out;
    // A command refused after the stop gives -1, the status described as "not run", and the
    // missing marker shows that touch did not start.
    EXPECT_EQ(SystemManager::ExecuteCommandLineWithin({"touch", marker.string()}, limits, out, log), -1);
    EXPECT_FALSE(fs::exists(marker));
}

// A command may be held to a file size: the write past it fails, and what it wrote stops at the limit.
TEST(ExecuteCommandLineWithin, AFileSizeLimitHoldsWhatTheCommandWrites) {
    TempRoot root;
    const fs::path file = root.path() / "written";
    RecordingLogger log;
    std::ostringstream out;
    SystemManager::CommandLimits limits{std::chrono::minutes(10), 4096};
    // The shell's last command is echo, so its own status is 0 even when head fails. The status of
    // head is in the output instead.
    const int status = SystemManager::ExecuteCommandLineWithin(
        {"sh", "-c", "head -c 100000 /dev/zero > " + file.string() + "; echo $?"}, limits, out, log);
    EXPECT_EQ(status, 0);
    // Only "not 0" is asked for, since the value depends on whether head was ended by a signal or
    // reported a write error.
    EXPECT_NE(out.str(), "0\n") << "the write past the limit failed";
    EXPECT_EQ(fs::file_size(file), 4096u);
    // Without a limit the same command writes it whole.
    std::ostringstream whole;
    // Zero means no limit. The redirection empties the file first, so the 4096 bytes of the first
    // run do not add to the 100000 of this one.
    limits.fileBytes = 0;
    EXPECT_EQ(
        SystemManager::ExecuteCommandLineWithin(
            {"sh", "-c", "head -c 100000 /dev/zero > " + file.string() + "; echo $?"}, limits, whole, log),
        0);
    EXPECT_EQ(whole.str(), "0\n");
    EXPECT_EQ(fs::file_size(file), 100000u);
}

// A stand-in for the reboot command in the program folder of a temporary root: it records each call
// in a marker file and prints a line; while the gate file is missing it holds (bounded), so a test can
// see a reboot that is still under way.
struct RebootFixture : ::testing::Test {
    // Has to stay the first member: the marker, the gate and the stub's path are all worked out
    // from the root when the fixture is built.
    TempRoot root;
    RecordingLogger log;
    fs::path marker = root / "/reboot-calls";
    fs::path gate = root / "/reboot-gate";
    std::string stub = qim::foundation::constants::ProgramDirectory() + "/reboot";

    // Can be called again to replace the script, for example with another exit code for the next
    // case.
    void writeStub(int exitCode, bool holdUntilGate) {
        std::string script = "#!/bin/sh\necho called >> '" + marker.string() + "'\n";
        // The loop gives up after 1000 turns of 0.01 s, so a test that fails before it opens the
        // gate leaves the script running for little more than ten seconds.
        if (holdUntilGate) {
            script += "i=0\nwhile [ ! -e '" + gate.string() +
                      "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n";
        }
        script += "echo going down\nexit " + std::to_string(exitCode) + "\n";
        root.writeFile("//usr/bin/reboot", script);
        // The shell can run the script only with the execute bit. The stub's path and the path
        // written above name the same file.
        fs::permissions(stub, fs::perms::owner_all);
    }
    // Each run appends one line to the marker, so the newlines are the number of runs; without a
    // marker the count is 0.
    size_t calls() const {
        const std::string text = ReadFile(marker);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(RebootFixture, SecondRebootWhileUnderWayIsBusy) {
    writeStub(0, true);
    SystemManager manager(log, stub);
    ASSERT_TRUE(manager.init());
    ASSERT_EQ(manager.reboot(0), ReusableThreadResult::STARTED);
    // The marker line is written before the script holds at the gate, so from here on the first
    // run is certain to be under way.
    ASSERT_TRUE(waitFor([&] { return calls() == 1; }));
    EXPECT_EQ(manager.reboot(0), ReusableThreadResult::BUSY);
    std::ofstream(gate).put('\n');
    // The output line can be logged before the run is quite over, which is why the next start is
    // polled and not expected at once.
    ASSERT_TRUE(waitFor([&] { return log.count("[TRACE] [sys] going down") == 1; }));
    // Once the first run is over a new one can start.
    ASSERT_TRUE(waitFor([&] { return manager.reboot(0) == ReusableThreadResult::STARTED; }));
    // The gate file still exists, so the second run passes straight through.
    ASSERT_TRUE(waitFor([&] { return log.count("[TRACE] [sys] going down") == 2; }));
    // Two runs for all those calls: the ones answered with BUSY started nothing.
    EXPECT_EQ(calls(), 2u);
    EXPECT_EQ(log.count("[INFO] [sys] Executing reboot command..."), 2);
}

TEST_F(RebootFixture, OutcomeTable) {
    struct Case {
        const char* name;
        int exitCode;
        int delaySeconds;
        std::vector<std::string> wantLines;
    };
    const std::vector<Case> kCases = {
        {"success, no delay", 0, 0, {"[INFO] [sys] Executing reboot command...", "[TRACE] [sys] going down"}},
        {"failure",
         3,
         0,
         {"[INFO] [sys] Executing reboot command...", "[TRACE] [sys] going down",
          "[ERROR] [sys] Reboot command failed: exit status 3"}},
        {"success after a delay",
         0,
         1,
         {"[INFO] [sys] Executing reboot command...", "[TRACE] [sys] going down"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Clears the calls of the case before, so that exactly one run can be expected; a missing
        // marker is no error here.
        fs::remove(marker);
        writeStub(c.exitCode, false);
        RecordingLogger caseLog;
        {
            SystemManager manager(caseLog, stub);
            ASSERT_EQ(manager.reboot(c.delaySeconds), ReusableThreadResult::STARTED);
            // The command runs on another thread after reboot() has returned, so the number of
            // lines is polled before the manager is destroyed.
            ASSERT_TRUE(waitFor([&] { return caseLog.lines().size() == c.wantLines.size(); }));
        }
        // Compared after the manager is gone, so a line logged during its destruction would show
        // up as well.
        EXPECT_EQ(caseLog.lines(), c.wantLines);
        EXPECT_EQ(calls(), 1u);
    }
}

TEST_F(RebootFixture, MissingCommandIsReportedWithTheShellStatus) {
    // The shell itself still starts and reports the missing program with exit status 127, so this
    // ends as a failed command like any other non-zero status.
    SystemManager manager(log, (root / "/usr/bin/no-such-reboot").string());
    ASSERT_EQ(manager.reboot(0), ReusableThreadResult::STARTED);
    ASSERT_TRUE(
        waitFor([&] { return log.count("[ERROR] [sys] Reboot command failed: exit status 127") == 1; }));
}

}  // namespace
