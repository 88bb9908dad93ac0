#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger/ConsoleWriter.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/StdConsoleLogger.h"

using qim::logger::ConsoleWriter;
using qim::logger::StdConsoleLogger;

namespace {

// Both streams of a writer on one pipe, so that the order of their lines shows; a thread reads the pipe
// until every writing end is closed.
class PipeStreams {
public:
    PipeStreams() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        out = ::fdopen(fds[1], "w");
        err = ::fdopen(::dup(fds[1]), "w");
        reader_ = std::async(std::launch::async, [fd = fds[0]] {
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

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string Numbered(int n) { return "line " + std::to_string(n) + " " + std::string(40, 'x'); }

// Many threads, both streams, a queue small enough to fill: every line arrives whole, once, and in the
// order each thread handed them over, also when its lines alternate between the streams.
TEST(ConsoleWriterTest, LinesOfManyThreadsArriveWholeAndInOrder) {
    constexpr int kThreads = 8;
    constexpr int kLines = 3000;
    PipeStreams pipe;
    {
        ConsoleWriter writer(pipe.out, pipe.err, 4096);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&writer, t] {
                for (int i = 0; i < kLines; ++i) {
                    writer.write("t" + std::to_string(t) + " " + Numbered(i), i % 7 == 0, i % 500 == 0);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
    const auto lines = Lines(pipe.text());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::map<int, int> next;
    for (const auto& line : lines) {
        const auto space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line;
        const int thread = std::stoi(line.substr(1, space - 1));
        ASSERT_EQ(line.substr(space + 1), Numbered(next[thread])) << "thread " << thread;
        ++next[thread];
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

// A caller that finds the queue full waits until it can write the queue and its line itself: nothing is
// dropped and the queue does not grow past its bound.
TEST(ConsoleWriterTest, ACallerFindingTheQueueFullWaitsAndNothingIsDropped) {
    constexpr std::size_t kCapacity = 1000;
    PipeStreams pipe;
    ConsoleWriter writer(pipe.out, pipe.err, kCapacity);
    ::flockfile(pipe.out);
    writer.write("first", false, false);  // taken by the writer's thread, which then waits for the lock
    auto filling = std::async(std::launch::async, [&writer] {
        for (int i = 0; i < 40; ++i) {  // 40 lines of 48 bytes: about twice the queue's bound
            writer.write(Numbered(i), false, false);
        }
    });
    EXPECT_EQ(filling.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    ::funlockfile(pipe.out);
    filling.get();
    writer.stop();
    const auto lines = Lines(pipe.text());
    ASSERT_EQ(lines.size(), 41U);
    EXPECT_EQ(lines[0], "first");
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(lines[static_cast<std::size_t>(i) + 1], Numbered(i));
    }
}

// Through the console sink: a line at ERROR and above, or for standard error, is in the file when the
// call that logs it returns, after every line logged before it.
TEST(ConsoleWriterTest, TheSinkWritesAnErrorLineAndWhatPrecedesItBeforeReturning) {
    struct Case {
        const char* name;
        int stderrLevel;
        int level;
    };
    const Case kCases[] = {{"error", 4, 4},
                           {"fatal", 4, 5},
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
    for (int i = 0; i < 20000; ++i) {
        loggers.info(Numbered(i));
    }
    std::exit(0);
}

TEST(ConsoleWriterTest, AProgramThatExitsWritesEveryQueuedLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LogThenExit(), ::testing::ExitedWithCode(0), "\\[INFO\\] line 19999 x+\n$");
}

}  // namespace
