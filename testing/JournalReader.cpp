#include "testing/JournalReader.h"

#include "testing/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <thread>

namespace qim::testing {

namespace {

constexpr std::string_view kSwitches = "voluntary_ctxt_switches:";

// The voluntary context switches a /proc status file gives, or -1.
long VoluntarySwitches(const std::filesystem::path& status) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(kSwitches)) {
            return std::stol(line.substr(kSwitches.size()));
        }
    }
    return -1;
}

// The reader's loop: reads what the pipe holds, writes the whole lines to out, keeps an unfinished line
// for the next read. Only async-signal-safe calls, since the process that forked it may have threads.
[[noreturn]] void ReadLines(int in, int out) {
    constexpr std::size_t kSize = std::size_t{1} << 16;
    static char buffer[kSize];
    std::size_t held = 0;
    while (true) {
        if (held == kSize) {
            held = 0;  // a line longer than the buffer: its start is lost, as a journal would cut it
        }
        const ssize_t n = ::read(in, buffer + held, kSize - held);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            ::_exit(0);
        }
        if (n < 0) {
            continue;
        }
        held += static_cast<std::size_t>(n);
        std::size_t whole = held;
        while (whole > 0 && buffer[whole - 1] != '\n') {
            --whole;
        }
        for (std::size_t at = 0; at < whole;) {
            const ssize_t written = ::write(out, buffer + at, whole - at);
            if (written <= 0) {
                ::_exit(1);
            }
            at += static_cast<std::size_t>(written);
        }
        for (std::size_t i = whole; i < held; ++i) {
            buffer[i - whole] = buffer[i];
        }
        held -= whole;
    }
}

}  // namespace

JournalReader::JournalReader(std::filesystem::path file) : file_(std::move(file)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    const int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // Nothing else of the bench's: a pipe or socket it holds must end when the bench closes it.
        if (::dup2(fds[0], STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0) {
            ::_exit(1);
        }
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
        ReadLines(STDIN_FILENO, STDOUT_FILENO);
    }
    ::close(fds[0]);
    ::close(out);
    writeFd_ = fds[1];
    if (pid_ < 0) {
        ::close(writeFd_);
        writeFd_ = -1;
    }
}

JournalReader::~JournalReader() {
    if (writeFd_ >= 0) {
        ::close(writeFd_);
    }
    if (pid_ <= 0) {
        return;
    }
    // Ends once every writing end is closed (the program's too).
    int status = 0;
    reapWithin(pid_, std::chrono::seconds(5), status);
}

long JournalReader::wakeUps() const {
    return pid_ > 0 ? VoluntarySwitches("/proc/" + std::to_string(pid_) + "/status") : -1;
}

JournalReader::Sample JournalReader::sample(pid_t program) const {
    return {std::chrono::steady_clock::now(), ThreadWakeUps(program, "console"), wakeUps()};
}

std::string JournalReader::Rates(const Sample& from, const Sample& to, double count,
                                 const std::string& what) {
    const double seconds = std::chrono::duration<double>(to.at - from.at).count();
    char text[160];
    std::snprintf(text, sizeof(text), "console writer %.0f wake-ups/s, journal reader %.1f per 1000 %s",
                  seconds > 0 ? static_cast<double>(to.writer - from.writer) / seconds : 0.0,
                  count > 0 ? static_cast<double>(to.reader - from.reader) * 1000 / count : 0.0,
                  what.c_str());
    return text;
}

long JournalReader::ThreadWakeUps(pid_t pid, const std::string& threadName) {
    long sum = -1;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == threadName) {
            sum = std::max(sum, 0L) + std::max(VoluntarySwitches(task.path() / "status"), 0L);
        }
    }
    return sum;
}

}  // namespace qim::testing
