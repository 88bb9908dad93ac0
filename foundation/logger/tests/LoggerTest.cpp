/*
 * Compares log output as text: the format of a line, the stream it goes to, the levels that let it
 * through and the order of lines, and checks the counts of LogTally. The tests on LoggerFixture
 * begin with a manager whose init line is already written, so their expected text leaves it out.
 * Two tests give a StdConsoleLogger a ConsoleWriter over temporary files instead; there the writer
 * has to be destroyed before the files are read. Level numbers rise with severity, and lines from
 * 4 up are expected on standard error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger/ConsoleWriter.h"
#include "foundation/logger/LinePiece.h"
#include "foundation/logger/LogTally.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/StdConsoleLogger.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/logger/TrafficLogger.h"
#include "testing/CapturedOutput.h"

using qim::logger::LoggerManager;
using qim::logger::StdConsoleLogger;
using qim::testing::CapturedOutput;

namespace {

struct LoggerFixture : ::testing::Test {
    LoggerManager manager{4};
    void SetUp() override {
        // init logs a line, which this capture takes. It ends with SetUp, before the test body
        // makes a capture of its own.
        CapturedOutput quiet;
        manager.init();
    }
};

// The two streams of a console writer of a test's own, as files.
struct ConsoleFiles {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ConsoleFiles() = default;
    ConsoleFiles(const ConsoleFiles&) = delete;
    ConsoleFiles& operator=(const ConsoleFiles&) = delete;
    ~ConsoleFiles() { close(); }
    bool open() const { return out != nullptr && err != nullptr; }
    // Standard output's text, then standard error's, once the writer is gone; closes both.
    std::string text() {
        std::string written;
        for (std::FILE* file : {out, err}) {
            std::rewind(file);
            for (int ch = std::fgetc(file); ch != EOF; ch = std::fgetc(file)) {
                written.push_back(static_cast<char>(ch));
            }
        }
        close();
        return written;
    }
    void close() {
        // Pointers to the members let the loop set them to null, so the destructor finds nothing
        // left to close after text() has closed both.
        for (std::FILE** file : {&out, &err}) {
            if (*file != nullptr) {
                std::fclose(*file);
                *file = nullptr;
            }
        }
    }
};

// The tags joined as a logger joins them.
std::string Joined(const std::vector<std::string>& tags) {
    std::string path;
    for (const auto& tag : tags) {
        // The slash goes in only once path has text: {"http", "traffic"} gives "http", then
        // "http/traffic".
        path += (path.empty() ? "" : "/") + tag;
    }
    return path;
}

TEST(LoggerFormat, LineTable) {
    struct Case {
        const char* name;
        int level;
        std::vector<std::string> tags;
        std::string want;
    };
    const Case kCases[] = {
        {"root, no tag group", 2, {}, "[INFO] m"},
        {"one tag", 3, {"conf"}, "[WARN] [conf] m"},
        {"tag path joined", 1, {"http", "traffic"}, "[DEBUG] [http/traffic] m"},
        {"slash inside one tag", 4, {"chirp/mqtt"}, "[ERROR] [chirp/mqtt] m"},
        {"unknown level", 9, {}, "[] m"},
        {"none word", 6, {}, "[NONE] m"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StdConsoleLogger::FormatLine(c.level, "m", c.tags), c.want);
        // The console's line, from a logger's joined tags (in pieces) and from the tags alone.
        ConsoleFiles files;
        ASSERT_TRUE(files.open());
        {
            qim::logger::ConsoleWriter writer(files.out, files.err);
            StdConsoleLogger sink(0, 4, {}, writer);
            const std::string path = Joined(c.tags);
            sink.writeTagged(c.level, "m", c.tags, path);
            sink.write(c.level, "m", c.tags);
            writer.flush();
        }
        const std::string written = files.text();
        // Both lines of a case have one level and so go to one stream; text() joins the two
        // streams, so one comparison serves either.
        EXPECT_EQ(written, c.want + "\n" + c.want + "\n");
    }
}

TEST_F(LoggerFixture, InitLineAndStreamSplit) {
    CapturedOutput out;
    auto conf = manager.createSubLogger("conf", 0);
    conf->info("x");
    conf->debug("hidden");
    conf->warn() << "w" << 1;
    conf->error("e");
    conf->fatal() << "f";
    EXPECT_EQ(out.stdoutText(), "[INFO] [conf] x\n[WARN] [conf] w1\n");
    EXPECT_EQ(out.stderrText(), "[ERROR] [conf] e\n[FATAL] [conf] f\n");
}

TEST(LoggerInit, LogsInitLineOnRoot) {
    CapturedOutput out;
    LoggerManager manager(4);
    EXPECT_TRUE(manager.init());
    EXPECT_EQ(out.stdoutText(), "[INFO] LoggerManager initialized successfully.\n");
}

TEST_F(LoggerFixture, EmptyStreamEmitsNothing) {
    CapturedOutput out;
    // Neither an inserted empty string nor a stream destroyed unused may write a line, not even
    // one with just the level word.
    manager.info() << "";
    { auto s = manager.warn(); }
    EXPECT_EQ(out.stdoutText(), "");
}

TEST_F(LoggerFixture, TagLevelsOverrideDefaultBothWays) {
    auto http = manager.createSubLogger("http", 0);
    // The expected [http/traffic] shows that this logger adds the tag "traffic" to those it is
    // given, which is why the level set for "traffic" reaches it and not http.
    qim::logger::TrafficLogger traffic(*http, {"http"}, 0);
    manager.setTagVerbosity("traffic", 1);
    auto a = manager.createSubLogger("a", 0);
    auto ab = a->createSubLogger("b", 0);
    manager.setTagVerbosity("a", 1);
    // ab carries both tags, and b's 4 is expected to hold for it: WARN (3) is dropped and ERROR
    // (4) written, while a itself still writes DEBUG at its level 1.
    manager.setTagVerbosity("b", 4);
    CapturedOutput out;
    traffic.debug("t");
    http->debug("h");
    ab->warn("w");
    ab->error("e");
    a->debug("d");
    EXPECT_EQ(out.stdoutText(), "[DEBUG] [http/traffic] t\n[DEBUG] [a] d\n");
    EXPECT_EQ(out.stderrText(), "[ERROR] [a/b] e\n");
}

TEST_F(LoggerFixture, LastTagLevelWinsAndNoneSilencesAll) {
    auto t = manager.createSubLogger("traffic", 0);
    manager.setTagVerbosity("traffic", 0);
    manager.setTagVerbosity("traffic", 3);
    // 6 lies above the levels logged here, so other and the manager write nothing, not even FATAL;
    // t goes by its tag's level, 3 since the second call.
    manager.setDefaultVerbosity(6);
    auto other = manager.createSubLogger("other", 0);
    CapturedOutput out;
    t->info("dropped");
    t->warn("kept");
    other->fatal("silenced");
    manager.fatal("silenced");
    EXPECT_EQ(out.stdoutText(), "[WARN] [traffic] kept\n");
    EXPECT_EQ(out.stderrText(), "");
}

TEST_F(LoggerFixture, OwnMinimumLevelAndLevelBounds) {
    manager.setDefaultVerbosity(0);
    auto strict = manager.createSubLogger("s", 3);
    CapturedOutput out;
    strict->info("dropped");
    EXPECT_FALSE(strict->isLevelEnabled(2));
    EXPECT_TRUE(strict->isLevelEnabled(3));
    manager.log(9, "odd");
    manager.log(-1, "below root");
    EXPECT_EQ(out.stderrText(), "[] odd\n");  // 9 is above the stderr threshold
}

// Levels set before init are not carried over: DEBUG stays hidden although both calls asked for 0.
TEST(LoggerInit, VerbosityBeforeInitHasNoEffect) {
    LoggerManager manager(4);
    manager.setTagVerbosity("traffic", 0);
    manager.setDefaultVerbosity(0);
    CapturedOutput out;
    manager.init();
    manager.debug("d");
    EXPECT_EQ(out.stdoutText(), "[INFO] LoggerManager initialized successfully.\n");
}

TEST_F(LoggerFixture, SubLoggerReplacesSinkOfWholeTree) {
    // A sink that accepts level 0 and up and keeps each line as the text the console would show,
    // without the newline.
    struct Recorder : qim::logger::AbsExternalLogger {
        std::vector<std::string> lines;
        Recorder() : AbsExternalLogger(0, {}) {}
        void write(int level, const std::string& m, const std::vector<std::string>& tags) override {
            lines.push_back(StdConsoleLogger::FormatLine(level, m, tags));
        }
    };
    auto recorder = std::make_shared<Recorder>();
    auto child = manager.createSubLogger("x", 0);
    auto grandchild = child->createSubLogger("y", 0);
    // Set on the deepest logger, the sink also takes the lines of child and of the manager. TRACE
    // and DEBUG are expected to arrive, as the recorder's minimum is 0, although the console hides
    // them by default.
    grandchild->setExternalLogger(recorder);
    manager.trace("root");
    child->debug("child");
    EXPECT_EQ(recorder->lines, (std::vector<std::string>{"[TRACE] root", "[DEBUG] [x] child"}));
}

}  // namespace

namespace {

// Counts how often it is written into a stream.
struct Counted {
    int* writes;
};
std::ostream& operator<<(std::ostream& out, const Counted& c) {
    ++*c.writes;
    return out << "v";
}

}  // namespace

// The count is the proof: of four insertions, the second (DEBUG at level 1) and the fourth (WARN
// at level 3) run, and the first and third never reach operator<<. The same logger object is used
// throughout, so a level change has to reach loggers that already exist.
TEST_F(LoggerFixture, DisabledLevelBuildsNothingAndLevelChangesAreSeen) {
    auto quiet = manager.createSubLogger("quiet", 0);
    int writes = 0;
    CapturedOutput out;
    quiet->debug() << Counted{&writes};
    EXPECT_EQ(writes, 0);
    manager.setTagVerbosity("quiet", 1);
    quiet->debug() << Counted{&writes};
    manager.setTagVerbosity("quiet", 3);
    quiet->debug() << Counted{&writes};
    quiet->warn() << Counted{&writes};
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(out.stdoutText(), "[DEBUG] [quiet] v\n[WARN] [quiet] v\n");
}

namespace {

// Logs a line of its own while the statement it is inserted into is still being built.
struct LogsWhileInserted {
    const qim::foundation::AbsLogger* logger;
    friend std::ostream& operator<<(std::ostream& out, const LogsWhileInserted& v) {
        // Runs in the middle of the outer statement, so "inner 7" is written first, and its text
        // must not mix with the "a" already held for the outer line.
        v.logger->info() << "inner " << 7;
        return out << "outer";
    }
};

}  // namespace

TEST_F(LoggerFixture, AStatementStartsFromTheDefaultFormatWhateverTheOneBeforeItSet) {
    auto conf = manager.createSubLogger("conf", 0);
    CapturedOutput out;
    // 255 in hex with its base is "0xff", four characters, so width 6 puts two stars before it;
    // the width is used up by that one insertion. Fixed with precision 2 makes 3.14159 into 3.14.
    conf->info() << std::hex << std::showbase << std::boolalpha << std::setprecision(2) << std::fixed
                 << std::setfill('*') << std::setw(6) << 255 << " " << true << " " << 3.14159;
    conf->info() << 255 << " " << true << " " << 3.14159 << " " << std::setw(4) << 1;
    conf->info() << "a" << LogsWhileInserted{conf.get()} << " " << 10;
    // A statement moved elsewhere keeps what it holds and writes it once.
    {
        auto moved = [&] {
            auto s = conf->info();
            s << "moved ";
            return s;
        }();
        moved << 12;
    }
    conf->info() << 16;
    EXPECT_EQ(out.stdoutText(),
              "[INFO] [conf] **0xff true 3.14\n"
              "[INFO] [conf] 255 1 3.14159    1\n"
              "[INFO] [conf] inner 7\n"
              "[INFO] [conf] aouter 10\n"
              "[INFO] [conf] moved 12\n"
              "[INFO] [conf] 16\n");
}

namespace {

// Amounts (bytes) count as events do; a serving loop's pass tells only what is due, and the end all.
TEST(LogTallyTell, AmountsAndThePassesOfALoop) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // The tally reads the test's clock through the reference, so adding to now is all it takes to
    // pass time.
    qim::logger::LogTally tally(std::chrono::seconds(10), [&] { return now; });
    EXPECT_FALSE(tally.waiting());
    EXPECT_EQ(tally.count(264), 264u);
    EXPECT_FALSE(tally.waiting());
    // Within 10 s of the told amount nothing is due: 264 and 100 are kept and come out together as
    // 364 once 11 s have passed.
    EXPECT_EQ(tally.count(264), 0u);
    EXPECT_EQ(tally.count(100), 0u);
    EXPECT_TRUE(tally.waiting());
    now += std::chrono::seconds(9);
    EXPECT_EQ(tally.tell(false), 0u);
    now += std::chrono::seconds(2);
    EXPECT_EQ(tally.tell(false), 364u);
    EXPECT_FALSE(tally.waiting());
    EXPECT_EQ(tally.tell(false), 0u);
    // This event falls within the interval that the 364 began, so tell(false) holds it back, while
    // tell(true) gives it without waiting and leaves nothing for a second call.
    EXPECT_EQ(tally.count(), 0u);
    EXPECT_EQ(tally.tell(false), 0u);
    EXPECT_EQ(tally.tell(true), 1u);
    EXPECT_EQ(tally.tell(true), 0u);
}

// A traffic line is the texts and numbers as the stream would write them, and nothing at a level the
// logger does not write.
TEST_F(LoggerFixture, TrafficLinesOfTextsAndNumbers) {
    const auto root = manager.createSubLogger("modbus", 0);
    const qim::logger::TrafficLogger traffic(*root, {"modbus", "tcp"}, 1);
    CapturedOutput captured;
    // A stream takes std::uint8_t for a character, yet here 5 has to come out as a digit, and the
    // negative number needs more than 32 bits.
    qim::logger::TrafficLogger::Line(
        traffic, 4, {"Request Function Code:", 3, ", PDU Length:", std::uint8_t{5}, " of ", -12345678901LL});
    qim::logger::TrafficLogger::Line(traffic, 0, {"not written"});
    qim::logger::TrafficLogger::Line(traffic, 4, {"second"});
    // Any other logger writes the line the pieces make.
    qim::logger::TrafficLogger::Line(*root, 4, {"third ", std::uint32_t{4294967295U}});
    const std::string err = captured.stderrText();
    EXPECT_EQ(err,
              "[ERROR] [modbus/tcp/traffic] Request Function Code:3, PDU Length:5 of -12345678901\n"
              "[ERROR] [modbus/tcp/traffic] second\n"
              "[ERROR] [modbus] third 4294967295\n");
}

// Lines of pieces through a console sink of their own: the bytes of the line its text would make, whether
// the writer's thread formats them from its queue (ordinary lines), the caller does (urgent ones), or a
// stop does, in the order they were handed over among text lines.
TEST(LoggerFormat, LinesOfPiecesAreTheLinesOfTheirText) {
    struct Case {
        const char* name;
        int level;
        std::vector<std::string> tags;
    };
    const Case kCases[] = {
        {"debug, two tags", 1, {"modbus", "tcp"}},
        {"info, one tag", 2, {"http"}},
        {"error, urgent", 4, {"chirp/evts", "lora"}},
        {"root, no tag group", 2, {}},
        {"unknown level", 9, {"t"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ConsoleFiles files;
        ASSERT_TRUE(files.open());
        std::string want;
        {
            qim::logger::ConsoleWriter writer(files.out, files.err);
            StdConsoleLogger sink(0, 4, {}, writer);
            const std::string path = Joined(c.tags);
            // path is destroyed before the writer, which may still have lines queued then, so the
            // sink gets the view that Keep returns and not one of path itself.
            const std::string_view kept = qim::logger::LinePiece::Keep(path);
            for (int i = 0; i < 3; ++i) {
                const qim::logger::LinePiece pieces[] = {"count ",          i,  " of ",  INT64_MIN, ", ",
                                                         std::uint8_t{255}, "", " max ", INT64_MAX};
                sink.writePieces(c.level, pieces, c.tags, kept);
                const std::string text = "count " + std::to_string(i) + " of -9223372036854775808, 255 max " +
                                         "9223372036854775807";
                // want grows in call order. One case has one level and so one stream, which is why
                // text() returns its lines in that order too.
                want += StdConsoleLogger::FormatLine(c.level, text, c.tags) + "\n";
                sink.write(c.level, "between " + std::to_string(i), c.tags);
                want += StdConsoleLogger::FormatLine(c.level, "between " + std::to_string(i), c.tags) + "\n";
            }
            // Lines still queued when the writer stops are formatted by the stop.
        }
        const std::string written = files.text();
        EXPECT_EQ(written, want);
    }
}

}  // namespace

namespace {

// Logs from its destructor, as an object of a thread may while the thread's other objects go.
struct LogsAtThreadEnd {
    explicit LogsAtThreadEnd(const qim::foundation::AbsLogger* of) : logger(of) {}
    LogsAtThreadEnd(const LogsAtThreadEnd&) = delete;
    LogsAtThreadEnd& operator=(const LogsAtThreadEnd&) = delete;
    LogsAtThreadEnd(LogsAtThreadEnd&&) = delete;
    LogsAtThreadEnd& operator=(LogsAtThreadEnd&&) = delete;
    const qim::foundation::AbsLogger* logger;
    ~LogsAtThreadEnd() {
        qim::logger::TrafficLogger::Line(*logger, 4, {"a line long enough for the heap, ", 3});
    }
};

// The buffers a thread keeps for its lines may be gone before an object that logs at the thread's end:
// its line is still written whole.
TEST_F(LoggerFixture, ALineLoggedAsItsThreadEndsIsWritten) {
    const auto root = manager.createSubLogger("t", 0);
    CapturedOutput captured;
    // join returns only after the thread's thread_local objects are destroyed, so the third line
    // is there when the capture is read, and root outlives the thread's use of it.
    std::thread([&root] {
        // Built before the thread logs, so it is destroyed after any thread_local object that the
        // two lines below create: those go in reverse order of construction. Its own line is thus
        // logged last.
        thread_local LogsAtThreadEnd last{root.get()};
        qim::logger::TrafficLogger::Line(*root, 4, {"a first line long enough for the heap, ", 1});
        root->error("a second line long enough for the heap, 2");
    }).join();
    EXPECT_EQ(captured.stderrText(),
              "[ERROR] [t] a first line long enough for the heap, 1\n"
              "[ERROR] [t] a second line long enough for the heap, 2\n"
              "[ERROR] [t] a line long enough for the heap, 3\n");
}

}  // namespace
