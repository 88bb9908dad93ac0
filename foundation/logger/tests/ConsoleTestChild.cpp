// A small program the console tests run as a second process: it logs through the console sink as the
// programs do (with the crash guard their frames install), then ends in the way its mode names, floods a
// console nobody reads, or forks children that log.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/logger/ConsoleCrashGuard.h"
#include "foundation/logger/ConsoleWriter.h"
#include "foundation/logger/LinePiece.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/logger/TrafficLogger.h"
#include "foundation/sys/StopSignalHandler.h"

using qim::foundation::StopSignalHandler;
using qim::logger::LoggerManager;

namespace {

constexpr int kLines = 1000;

// INFO lines of a traffic logger, handed over as their pieces.
void LogTrafficLines(const LoggerManager& logger, const char* text) {
    const auto parent = logger.createSubLogger(0);
    const qim::logger::TrafficLogger traffic(*parent, {}, 0);
    for (int i = 0; i < kLines; ++i) {
        qim::logger::TrafficLogger::Line(traffic, qim::foundation::LogLevel::INFO,
                                         {qim::logger::LinePiece::Kept(text), i});
    }
}

// INFO lines, a warning, then INFO lines again (as pieces): the program's last words before its end.
void LogBeforeTheEnd(const LoggerManager& logger) {
    for (int i = 0; i < kLines; ++i) {
        logger.info() << "before " << i;
    }
    logger.warn("warning before the end");
    LogTrafficLines(logger, "after ");
}

void Fault() {
    // An address no mapping holds, read from a variable so that nothing knows it in advance.
    volatile std::uintptr_t address = 8;
    *reinterpret_cast<volatile int*>(address) = 1;
}

// Ends the process the way the mode names; returns only for an unknown mode.
void End(const std::string& mode) {
    if (mode == "segv") {
        Fault();
    } else if (mode == "ill") {
        __builtin_trap();
    } else if (mode == "bus" || mode == "fpe") {
        ::kill(::getpid(), mode == "bus" ? SIGBUS : SIGFPE);
    } else if (mode == "abort") {
        std::abort();
    } else if (mode == "terminate") {
        std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
    } else if (mode == "term" || mode == "forced") {
        // "term" has no stop handler: SIGTERM's default action; "forced" has had its first stop signal,
        // so this second one ends the process at once.
        ::kill(::getpid(), SIGTERM);
    }
}

int LogAndEnd(const LoggerManager& logger, const std::string& mode) {
    if (mode == "forced") {
        if (!StopSignalHandler::Install()) {
            return 2;
        }
        ::kill(::getpid(), SIGTERM);
        logger.info() << "stopping on signal " << StopSignalHandler::Wait();
    }
    LogBeforeTheEnd(logger);
    End(mode);
    // A signal sent to the process may come a moment later; the test counts a return as a failure.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 3;
}

// The writer's thread held up in its first write (this thread holds standard output's lock): the first
// lines are in the batch it holds, the later ones in the queue, when abort comes.
int HeldThenAbort(const LoggerManager& logger) {
    ::flockfile(stdout);
    for (int i = 0; i < kLines; ++i) {
        logger.info() << "before " << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    LogTrafficLines(logger, "after ");
    std::abort();
}

// Standard output's lock (held by this thread) is awaited by another thread: glibc's lock word reads 2
// once a thread sleeps on it. The writer's thread then holds its batch in the flush before its write.
bool StdoutLockAwaited() {
    return *static_cast<const volatile int*>(static_cast<const void*>(stdout->_lock)) == 2;
}

bool WaitFor(bool (*done)()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The writer's thread held up before its first write with the first lines (this thread holds standard
// output's lock), the later ones queued, when this thread faults inside the queue's lock: a line whose
// text lies where nothing is mapped, copied into the queue.
int FaultInsideTheQueuesLock(const LoggerManager& logger) {
    ::flockfile(stdout);
    for (int i = 0; i < kLines; ++i) {
        logger.info() << "before " << i;
    }
    if (!WaitFor(&StdoutLockAwaited)) {
        return 4;
    }
    LogTrafficLines(logger, "after ");
    volatile std::uintptr_t address = 8;
    const std::string_view unmapped(reinterpret_cast<const char*>(address), 64);
    qim::logger::ConsoleWriter::Process().write(std::span<const std::string_view>(&unmapped, 1), false,
                                                false);
    return 3;
}

// The bytes the writer's thread (named "console") handed to write so far, whatever its output is.
long long ConsoleThreadWrote() {
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "console") {
            continue;
        }
        std::ifstream io(task.path() / "io");
        for (std::string line; std::getline(io, line);) {
            if (line.starts_with("wchar: ")) {
                return std::stoll(line.substr(7));
            }
        }
    }
    return -1;
}

long long consoleWroteBefore = 0;

bool ConsoleThreadWroteMore() { return ConsoleThreadWrote() > consoleWroteBefore; }

constexpr int kAlternatingLines = 20000;

// Lines of text and lines of pieces in turn, then an abort once the writer's thread began to write them.
// Beside them a thread takes standard output's stream now and then (as a library that prints would),
// which each write of the writer's thread waits for: writing the lines takes a while.
int AlternateThenAbort(const LoggerManager& logger) {
    const auto parent = logger.createSubLogger(0);
    const qim::logger::TrafficLogger traffic(*parent, {}, 0);
    std::thread([] {
        for (;;) {
            ::flockfile(stdout);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            ::funlockfile(stdout);
            std::this_thread::sleep_for(std::chrono::microseconds(10));
        }
    }).detach();
    qim::logger::ConsoleWriter::Process().flush();
    consoleWroteBefore = ConsoleThreadWrote();
    // The writer's thread writes nothing while they are handed over, and begins once they all are.
    ::flockfile(stdout);
    for (int i = 0; i < kAlternatingLines; ++i) {
        if (i % 2 == 0) {
            logger.info() << "text " << i;
        } else {
            qim::logger::TrafficLogger::Line(traffic, qim::foundation::LogLevel::INFO, {"pieces ", i});
        }
    }
    ::funlockfile(stdout);
    if (!WaitFor(&ConsoleThreadWroteMore)) {
        return 4;
    }
    std::abort();
}

// A thread that serves (logs a line per request, and a warning now and then) until the stop signal,
// telling its progress through a file, since its standard output may be a pipe nobody reads.
int Flood(const LoggerManager& logger, const char* progressFile) {
    if (!StopSignalHandler::Install()) {
        return 2;
    }
    std::FILE* progress = std::fopen(progressFile, "w");
    if (progress == nullptr) {
        return 2;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> served{0};
    std::thread server([&] {
        const std::string padding(60, 'x');
        for (long i = 0; !stop.load(); ++i) {
            logger.info() << "served request " << i << " " << padding;
            served.store(i + 1);
            if (i % 1000 == 0) {
                logger.warn() << "request " << i << " served with a warning";
                std::rewind(progress);
                std::fprintf(progress, "%ld\n", i);
                std::fflush(progress);
            }
        }
    });
    logger.info() << "stopping on signal " << StopSignalHandler::Wait();
    stop.store(true);
    server.join();
    std::fclose(progress);
    logger.warn() << "flood ended after " << served.load() << " requests";
    return 0;
}

// Children made by fork while the writer's thread is busy: each logs and exits, none may hang.
int ForkChildren(const LoggerManager& logger) {
    constexpr int kChildren = 20;
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        for (long i = 0; !stop.load(); ++i) {
            logger.info() << "parent line " << i;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    int hung = 0;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            logger.info() << "child " << i << " logs";
            logger.warn() << "child " << i << " warns";
            std::exit(0);
        }
        if (pid < 0) {
            stop.store(true);
            busy.join();
            return 2;
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ++hung;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    stop.store(true);
    busy.join();
    logger.warn() << "forked " << kChildren << " children, " << hung << " hung";
    return hung == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The ends are on purpose: no core files.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    qim::logger::ConsoleCrashGuard::Install();
    LoggerManager logger(4);
    logger.init();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "held") {
        return HeldThenAbort(logger);
    }
    if (mode == "flood" && argc == 3) {
        return Flood(logger, argv[2]);
    }
    if (mode == "fork") {
        return ForkChildren(logger);
    }
    if (mode == "locked") {
        return FaultInsideTheQueuesLock(logger);
    }
    if (mode == "alternate") {
        return AlternateThenAbort(logger);
    }
    if (mode == "segv" || mode == "ill" || mode == "bus" || mode == "fpe" || mode == "abort" ||
        mode == "terminate" || mode == "term" || mode == "forced") {
        return LogAndEnd(logger, mode);
    }
    std::cerr << "usage: " << argv[0]
              << " segv|ill|bus|fpe|abort|terminate|term|forced|held|locked|alternate|fork"
              << " | flood PROGRESS_FILE" << std::endl;
    return 2;
}
