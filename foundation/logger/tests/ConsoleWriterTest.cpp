#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger/ConsoleWriter.h"
#include "foundation/logger/LinePiece.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/StdConsoleLogger.h"
#include "testing/TextSearch.h"
#include "testing/WaitFor.h"

using qim::logger::ConsoleWriter;
using qim::logger::StdConsoleLogger;
using qim::testing::Lines;

namespace {

// Reads fd on a thread of its own until every writing end is closed, then closes it.
std::future<std::string> ReadAll(int fd) {
    return std::async(std::launch::async, [fd] {
        std::string text;
        char buffer[4096];
        for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof(buffer))) != 0;) {
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        return text;
    });
}

// Both streams of a writer on one pipe, so that the order of their lines shows; a thread reads the pipe
// until every writing end is closed.
class PipeStreams {
public:
    PipeStreams() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        out = ::fdopen(fds[1], "w");
        err = ::fdopen(::dup(fds[1]), "w");
        reader_ = ReadAll(fds[0]);
    }
    ~PipeStreams() { close(); }
    PipeStreams(const PipeStreams&) = delete;
    PipeStreams& operator=(const PipeStreams&) = delete;

    // Everything written, once the writer is done with the streams.
    std::string text() {
        close();
        return reader_.get();
    }

    std::FILE* out = nullptr;
    std::FILE* err = nullptr;

private:
    void close() {
        for (std::FILE** stream : {&out, &err}) {
            if (*stream != nullptr) {
                std::fclose(*stream);
                *stream = nullptr;
            }
        }
    }
    std::future<std::string> reader_;
};

std::string Numbered(int n) { return "line " + std::to_string(n) + " " + std::string(40, 'x'); }

// The count in a line of the writer's own that says how many lines a full queue dropped, or 0.
long DroppedCount(const std::string& line) {
    const std::string start = "[WARN] [console] ";
    const std::string end = " lines below WARN dropped: the console output was full";
    if (!line.starts_with(start) || !line.ends_with(end)) {
        return 0;
    }
    return std::stol(line.substr(start.size(), line.size() - start.size() - end.size()));
}

constexpr char kPadding[] = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

// Many threads, both streams, a queue small enough to fill: every line arrives whole and at most once,
// in the order each thread handed them over, also when its lines alternate between the streams and
// between text and pieces; the only lines missing are ordinary ones that found the queue full, as many as
// the count lines say.
TEST(ConsoleWriterTest, LinesOfManyThreadsArriveWholeAndInOrder) {
    constexpr int kThreads = 8;
    constexpr int kLines = 3000;
    static_assert(sizeof(kPadding) == 41);
    PipeStreams pipe;
    {
        ConsoleWriter writer(pipe.out, pipe.err, 4096);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&writer, t] {
                for (int i = 0; i < kLines; ++i) {
                    const bool toErr = i % 7 == 0;
                    const bool urgent = i % 500 == 0;
                    if (i % 3 == 1 || i % 1000 == 0) {
                        const qim::logger::LinePiece head[] = {"t", t, " "};
                        const qim::logger::LinePiece rest[] = {"line ", i, " ", kPadding};
                        writer.write(head, rest, toErr, urgent);
                    } else {
                        writer.write("t" + std::to_string(t) + " " + Numbered(i), toErr, urgent);
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    const auto lines = Lines(pipe.text());
    std::map<int, int> next;
    long received = 0;
    long dropped = 0;
    for (const auto& line : lines) {
        if (const long count = DroppedCount(line); count > 0) {
            dropped += count;
            continue;
        }
        const auto space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        const int thread = std::stoi(line.substr(1, space - 1));
        const int number = std::stoi(line.substr(space + 1 + 5));
        ASSERT_EQ(line.substr(space + 1), Numbered(number)) << "thread " << thread;
        ASSERT_GE(number, next[thread]) << "thread " << thread;
        // Every urgent line arrives.
        for (int skipped = next[thread]; skipped < number; ++skipped) {
            ASSERT_NE(skipped % 500, 0) << "urgent line " << skipped << " of thread " << thread << " lost";
        }
        next[thread] = number + 1;
        ++received;
    }
    EXPECT_EQ(received + dropped, static_cast<long>(kThreads) * kLines);
}

// Bursts of ordinary lines, each handed over whole before the writer's clock passes the end of its
// gather: each burst goes out in one write (the pipe is in packet mode, so that each read gives one
// write, cut into pieces of PIPE_BUF bytes), before any stop, every line whole and in order; also when
// lines of text and lines of pieces come in turn (which once cost a write per line).
TEST(ConsoleWriterTest, ABurstOfOrdinaryLinesIsWrittenInFewWrites) {
    constexpr int kBursts = 3;
    constexpr int kLines = 300;
    for (const bool alternate : {false, true}) {
        SCOPED_TRACE(alternate ? "text and pieces in turn" : "text");
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_DIRECT), 0);
        std::atomic<long> writes{0};
        std::atomic<std::size_t> bytes{0};
        auto reader = std::async(std::launch::async, [fd = fds[0], &writes, &bytes] {
            std::string text;
            char buffer[1 << 16];
            for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) {
                text.append(buffer, static_cast<std::size_t>(n));
                ++writes;
                bytes += static_cast<std::size_t>(n);
            }
            ::close(fd);
            return text;
        });
        std::FILE* out = ::fdopen(fds[1], "w");
        ASSERT_NE(out, nullptr);
        std::atomic<std::chrono::steady_clock::rep> now{0};
        std::vector<std::string> expected;
        std::size_t burstBytes = 0;
        std::size_t handedOver = 0;
        {
            ConsoleWriter writer(out, out, ConsoleWriter::kDefaultCapacity, [&now] {
                return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now.load()));
            });
            for (int burst = 0; burst < kBursts; ++burst) {
                burstBytes = 0;
                for (int i = 0; i < kLines; ++i) {
                    expected.push_back("burst " + std::to_string(burst) + " " + Numbered(i));
                    if (alternate && i % 2 == 1) {
                        const qim::logger::LinePiece head[] = {"burst ", burst, " "};
                        const qim::logger::LinePiece rest[] = {"line ", i, " ", kPadding};
                        writer.write(head, rest, false, false);
                    } else {
                        writer.write(expected.back(), false, false);
                    }
                    burstBytes += expected.back().size() + 1;
                }
                handedOver += burstBytes;
                // The clock stood still while the burst was handed over; now it moves on at every look, also
                // past a gather that the writer's thread began only after the first step.
                ASSERT_TRUE(qim::testing::waitFor(
                    [&] {
                        now += std::chrono::steady_clock::duration(std::chrono::seconds(1)).count();
                        return bytes.load() >= handedOver;
                    },
                    std::chrono::minutes(1)));
            }
            writer.stop();
        }
        std::fclose(out);
        EXPECT_EQ(Lines(reader.get()), expected);
        EXPECT_LE(writes.load(), kBursts * static_cast<long>(burstBytes / PIPE_BUF + 2));
    }
}

// The writer's thread held up in its first write (another holder of the stream's lock): the lines after
// it wait in the queue, and a stop writes them all, in order.
TEST(ConsoleWriterTest, AStopWritesEveryLineStillQueued) {
    constexpr int kLines = 200;
    PipeStreams pipe;
    ConsoleWriter writer(pipe.out, pipe.err);
    ::flockfile(pipe.out);
    for (int i = 0; i < kLines; ++i) {
        writer.write(Numbered(i), false, false);
    }
    auto stopped = std::async(std::launch::async, [&writer] { writer.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::funlockfile(pipe.out);
    stopped.get();
    writer.write("after the stop", false, false);
    const auto lines = Lines(pipe.text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines + 1));
    for (int i = 0; i < kLines; ++i) {
        EXPECT_EQ(lines[static_cast<std::size_t>(i)], Numbered(i));
    }
    EXPECT_EQ(lines.back(), "after the stop");
}

// The writer's thread held up in its write (another holder of the stream's lock): ordinary lines that
// find the queue full are dropped at once and counted, an urgent line waits and goes out after what was
// queued and the count, and the lines after it come again. The stream takes nothing until every line was
// handed over, and the thread holds at most one batch (no more than a full queue) besides the queue, so
// that lines of more than twice the bound fill the queue however the threads were scheduled.
TEST(ConsoleWriterTest, AFullQueueDropsOrdinaryLinesAndCountsThem) {
    constexpr std::size_t kCapacity = 1000;
    constexpr int kOrdinary = 100;  // lines of 48 bytes: nearly five times the queue's bound
    PipeStreams pipe;
    ConsoleWriter writer(pipe.out, pipe.err, kCapacity);
    ::flockfile(pipe.out);
    writer.write("first", false, false);  // the writer's thread takes it (and what comes with it), then waits
    auto filling = std::async(std::launch::async, [&writer] {
        for (int i = 0; i < kOrdinary; ++i) {
            writer.write(Numbered(i), false, false);
        }
    });
    // Nothing waits for the held stream.
    ASSERT_EQ(filling.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // An urgent line is not dropped: it goes out after every line queued before it.
    auto urgent = std::async(std::launch::async, [&writer] { writer.write("urgent", true, true); });
    ::funlockfile(pipe.out);
    urgent.get();
    writer.write("after", false, false);
    writer.stop();
    const auto lines = Lines(pipe.text());
    ASSERT_GE(lines.size(), 4U);
    EXPECT_EQ(lines.front(), "first");
    EXPECT_EQ(lines.back(), "after");
    EXPECT_EQ(lines[lines.size() - 2], "urgent");
    // The numbered lines in order; where some were dropped, a count line stands for exactly them.
    int expected = 0;
    long dropped = 0;
    for (std::size_t at = 1; at + 2 < lines.size(); ++at) {
        if (const long count = DroppedCount(lines[at]); count > 0) {
            dropped += count;
            expected += static_cast<int>(count);
            continue;
        }
        ASSERT_EQ(lines[at], Numbered(expected)) << ::testing::PrintToString(lines);
        ++expected;
    }
    EXPECT_EQ(expected, kOrdinary);
    EXPECT_GT(dropped, 0);
}

// A stream that takes nothing (held here by its lock, which the writer's thread waits for) holds an
// urgent caller a moment, then no urgent caller at all: the lines wait in the queue and go out, in order,
// once the stream takes bytes again.
TEST(ConsoleWriterTest, AStreamThatTakesNothingHoldsNoUrgentCaller) {
    PipeStreams pipe;
    {
        ConsoleWriter writer(pipe.out, pipe.err);
        ::flockfile(pipe.out);
        writer.write("first", false, false);
        auto urgent = std::async(std::launch::async, [&writer] {
            for (int i = 0; i < 50; ++i) {
                writer.write(Numbered(i), i % 2 == 0, true);
            }
        });
        EXPECT_EQ(urgent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        ::funlockfile(pipe.out);
        urgent.get();
        writer.write("after", false, true);
        // The stream took nothing for longer than a stop waits for one: until the thread's batch has gone
        // out, a stop would leave the thread to it.
        writer.flush();
    }  // the writer is done with the streams before they close
    std::vector<std::string> expected{"first"};
    for (int i = 0; i < 50; ++i) {
        expected.push_back(Numbered(i));
    }
    expected.emplace_back("after");
    EXPECT_EQ(Lines(pipe.text()), expected);
}

// A pipe filled to the brim and read by nobody yet: an urgent line's caller gives up after a moment and
// leaves the line to the writer's thread, which writes it, whole and in order, once the pipe is read.
TEST(ConsoleWriterTest, AnUrgentLineTheStreamDoesNotTakeIsLeftToTheThread) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int flags = ::fcntl(fds[1], F_GETFL);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
    const std::string filler(4096, 'f');
    std::size_t filled = 0;
    while (::write(fds[1], filler.data(), filler.size()) > 0) {
        filled += filler.size();
    }
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags), 0);
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    {
        ConsoleWriter writer(out, out);
        auto urgent = std::async(std::launch::async, [&writer] {
            writer.write(std::string(10000, 'u'), false, true);
            writer.write("second", true, true);
        });
        ASSERT_EQ(urgent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto reader = ReadAll(fds[0]);
        writer.write("after", false, true);
        writer.stop();
        std::fclose(out);
        const std::string text = reader.get();
        ASSERT_GE(text.size(), filled);
        EXPECT_EQ(text.substr(0, filled), std::string(filled, 'f'));
        EXPECT_EQ(Lines(text.substr(filled)),
                  (std::vector<std::string>{std::string(10000, 'u'), "second", "after"}));
    }
}

// Through the console sink: a line at WARN and above, or for standard error, is in the file when the
// call that logs it returns, after every line logged before it.
TEST(ConsoleWriterTest, TheSinkWritesAnErrorLineAndWhatPrecedesItBeforeReturning) {
    struct Case {
        const char* name;
        int stderrLevel;
        int level;
    };
    const Case kCases[] = {{"error", 4, 4},
                           {"fatal", 4, 5},
                           {"warning", 4, 3},
                           {"error below a higher stderr level", 6, 4},
                           {"warning for standard error", 3, 3}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        ConsoleWriter writer(file, file);
        StdConsoleLogger sink(0, c.stderrLevel, {}, writer);
        for (int i = 0; i < 100; ++i) {
            sink.log(2, Numbered(i), {"a"});
        }
        sink.log(c.level, "the last", {"a"});
        std::string text(1 << 16, '\0');
        const ssize_t n = ::pread(::fileno(file), text.data(), text.size(), 0);
        ASSERT_GT(n, 0);
        text.resize(static_cast<std::size_t>(n));
        const auto lines = Lines(text);
        ASSERT_EQ(lines.size(), 101U) << text;
        EXPECT_EQ(lines[0], "[INFO] [a] " + Numbered(0));
        EXPECT_EQ(lines.back(), StdConsoleLogger::FormatLine(c.level, "the last", {"a"}));
        writer.stop();
        std::fclose(file);
    }
}

// A program that ends normally (exit) writes what its loggers queued. Its standard output is a pipe read
// slowly, so that the writer is far behind when exit is called; the pipe's reader hands what it reads on to
// standard error, which the death test reads, and is done only once the program closed standard output
// at its very end.
std::thread slowReader;

void LogThenExit() {
    int fds[2];
    if (::pipe(fds) != 0 || ::dup2(fds[1], 1) != 1) {
        std::_Exit(2);
    }
    ::close(fds[1]);
    slowReader = std::thread([fd = fds[0]] {
        char buffer[4096];
        for (ssize_t n = 0; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) {
            if (::write(2, buffer, static_cast<std::size_t>(n)) != n) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Registered before the console writer exists, so it runs after the writer's stop.
    std::atexit([] {
        ::close(1);
        slowReader.join();
    });
    qim::logger::LoggerManager loggers(4);
    loggers.init();
    // Short of the queue's bound, so that no line is dropped however slowly the pipe is read.
    for (int i = 0; i < 15000; ++i) {
        loggers.info(Numbered(i));
    }
    std::exit(0);
}

TEST(ConsoleWriterTest, AProgramThatExitsWritesEveryQueuedLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LogThenExit(), ::testing::ExitedWithCode(0), "\\[INFO\\] line 14999 x+\n$");
}

// The writer's monotonic clock moved to a moment of uptime of the test's choice, from where it runs at the
// real clock's pace.
std::atomic<std::int64_t> monotonicOffset{0};

std::int64_t ShiftedMonotonicMs() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + monotonicOffset.load();
}

void ShiftMonotonicTo(std::int64_t ms) {
    monotonicOffset.store(0);
    monotonicOffset.store(ms - ShiftedMonotonicMs());
}

// Half a second before 32 bits of milliseconds wrap, signed (24.9 days of uptime) and unsigned (49.7
// days): every wait of the urgent and crash paths crosses the wrap.
constexpr std::int64_t kBeforeWraps[] = {(std::int64_t{1} << 31) - 500, (std::int64_t{1} << 32) - 500};

// A pipe filled to the brim and read by nobody: its writing end as a stream, and its reading end.
struct FullPipe {
    FullPipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const int flags = ::fcntl(fds[1], F_GETFL);
        EXPECT_EQ(::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
        const std::string filler(4096, 'f');
        while (::write(fds[1], filler.data(), filler.size()) > 0) {
        }
        EXPECT_EQ(::fcntl(fds[1], F_SETFL, flags), 0);
        out = ::fdopen(fds[1], "w");
        readFd = fds[0];
    }
    std::FILE* out = nullptr;
    int readFd = -1;
};

// Across each wrap, an urgent line's caller waits its two seconds for a stream that takes nothing, then
// leaves the line to the writer's thread (with 32-bit milliseconds the deadline lay behind it at once).
TEST(ConsoleWriterTest, AnUrgentCallerWaitsItsWholeTimeAcrossTheWrapsOfUptime) {
    for (const std::int64_t start : kBeforeWraps) {
        SCOPED_TRACE(start);
        FullPipe pipe;
        ASSERT_NE(pipe.out, nullptr);
        ConsoleWriter writer(pipe.out, pipe.out, ConsoleWriter::kDefaultCapacity, {}, &ShiftedMonotonicMs);
        ShiftMonotonicTo(start);
        const std::int64_t before = ShiftedMonotonicMs();
        writer.write("urgent", true, true);
        EXPECT_GE(ShiftedMonotonicMs() - before, 2000);
        auto reader = ReadAll(pipe.readFd);
        writer.stop();
        std::fclose(pipe.out);
        EXPECT_TRUE(reader.get().ends_with("furgent\n"));
    }
}

// The writer's thread blocked in its write to a pipe nobody reads, for seconds already (on the writer's
// clock): neither an urgent caller nor the stop waits for it again, where each used to wait its two
// seconds in turn. Once the pipe is read, what was queued comes out.
TEST(ConsoleWriterTest, AStreamThatTookNothingForItsBoundHoldsNeitherAnUrgentCallerNorTheStop) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::FILE* out = ::fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    ShiftMonotonicTo(std::int64_t{1} << 33);
    auto owned = std::make_unique<ConsoleWriter>(out, out, ConsoleWriter::kDefaultCapacity,
                                                 ConsoleWriter::Clock{}, &ShiftedMonotonicMs);
    ConsoleWriter& writer = *owned;
    {
        // Far more than the pipe holds: the thread is left in its write once the pipe is full.
        const std::string filler(2000, 'o');
        for (int i = 0; i < 100; ++i) {
            writer.write(filler, false, false);
        }
        ASSERT_TRUE(qim::testing::waitFor([&] {
            int queued = 0;
            return ::ioctl(fds[0], FIONREAD, &queued) == 0 && queued >= 65536;
        }));
        ShiftMonotonicTo(ShiftedMonotonicMs() + 5000);
        const auto before = std::chrono::steady_clock::now();
        writer.write("urgent", true, true);
        writer.stop();
        const auto waited = std::chrono::steady_clock::now() - before;
        // Two waits of their own would take four seconds; one look at the stream takes a moment.
        EXPECT_LT(waited, std::chrono::milliseconds(1500));
        auto reader = ReadAll(fds[0]);
        owned.reset();  // once the thread has written the rest
        std::fclose(out);
        const std::string text = reader.get();
        EXPECT_EQ(text.size(), 100 * (filler.size() + 1) + std::string("urgent\n").size());
        EXPECT_TRUE(text.ends_with("\nurgent\n"));
    }
}

// At a crash, with the writer's thread blocked in its write to a stream that takes nothing: the crash's
// write waits for that write to end (or takes the line from the queue and waits for the stream itself),
// and gives the stream its two seconds in all, across each wrap. In a process of its own, since the
// writer's locks stay taken after it.
void CrashWriteAfter(std::int64_t start) {
    FullPipe pipe;
    ConsoleWriter writer(pipe.out, pipe.out, ConsoleWriter::kDefaultCapacity, {}, &ShiftedMonotonicMs);
    writer.write("queued", false, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the thread takes it, or not: either way
    ShiftMonotonicTo(start);
    const std::int64_t before = ShiftedMonotonicMs();
    writer.writeQueuedAtCrash();
    const std::int64_t waited = ShiftedMonotonicMs() - before;
    std::fprintf(stderr, "waited %lld ms\n", static_cast<long long>(waited));
    std::_Exit(waited >= 2000 ? 0 : 1);
}

TEST(ConsoleWriterTest, ACrashGivesTheStreamItsWholeTimeAcrossTheWrapsOfUptime) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const std::int64_t start : kBeforeWraps) {
        SCOPED_TRACE(start);
        EXPECT_EXIT(CrashWriteAfter(start), ::testing::ExitedWithCode(0), "waited [0-9]+ ms");
    }
}

}  // namespace
