#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/JournalReader.h"
#include "testing/WaitFor.h"

extern char** environ;

namespace qim::testing {

// A program started without a shell; it inherits the environment, so it sees the test's GW_FS_ROOT.
// Either its standard input and output are pipes the test talks through, or its standard output and
// error go to one file the test reads at the end, or to a journal's pipe, or are closed. The destructor kills
// it (by its pid) if it still runs.
class ChildProcess {
public:
    // Pipes on standard input and output; standard error stays the test's.
    explicit ChildProcess(const std::vector<std::string>& argv) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that died must fail a write, not end the test
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        spawn(argv, actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    // Standard output and error both into outputFile (made anew); standard input stays the test's.
    ChildProcess(const std::vector<std::string>& argv, std::filesystem::path outputFile)
        : outputFile_(std::move(outputFile)) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        spawn(argv, actions);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Standard output and error both into the journal's pipe; output() reads the journal's file.
    ChildProcess(const std::vector<std::string>& argv, const JournalReader& journal)
        : outputFile_(journal.file()) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, journal.writeFd(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, journal.writeFd(), STDERR_FILENO);
        spawn(argv, actions);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Standard output and error closed, as a shell's `>&- 2>&-` leaves them; standard input stays the test's.
    struct ClosedOutput {};
    ChildProcess(const std::vector<std::string>& argv, ClosedOutput) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
        spawn(argv, actions);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int ignored;
            ::waitpid(pid_, &ignored, 0);
        }
        if (toChild_ >= 0) {
            ::close(toChild_);
        }
        if (fromChild_ >= 0) {
            ::close(fromChild_);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int signalNumber) const {
        if (pid_ > 0) {
            ::kill(pid_, signalNumber);
        }
    }
    void writeLine(const std::string& line) const {
        const std::string text = line + "\n";
        [[maybe_unused]] ssize_t n = ::write(toChild_, text.data(), text.size());
    }

    // The next whole output line, or nothing when the output ended or the time is up.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (fromChild_ >= 0) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                lines_.push_back(line);
                return line;
            }
            const auto left = leftUntil(deadline);
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd p{fromChild_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[256];
            const ssize_t n = ::read(fromChild_, chunk, sizeof(chunk));
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        return std::nullopt;
    }
    // Reads lines until one equals want; false when the output ended or the time is up first.
    bool readUntil(const std::string& want, std::chrono::milliseconds limit = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto line = readLine(leftUntil(deadline));
            if (!line) {
                return false;
            }
            if (*line == want) {
                return true;
            }
        }
    }
    // Reads lines until each of wants has been read (in any order, earlier lines included).
    bool readUntilAll(const std::vector<std::string>& wants, std::chrono::milliseconds limit = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const bool all = std::all_of(wants.begin(), wants.end(), [this](const std::string& w) {
                return std::find(lines_.begin(), lines_.end(), w) != lines_.end();
            });
            if (all) {
                return true;
            }
            if (!readLine(leftUntil(deadline))) {
                return false;
            }
        }
    }
    // Every line read so far, then the rest up to the end of the output.
    std::vector<std::string> drain(std::chrono::milliseconds limit = kPatience) {
        while (readLine(limit)) {
        }
        return lines_;
    }
    // What the child wrote into its output file so far.
    std::string output() const {
        std::ifstream file(outputFile_);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // What the child wrote into its output file from offset on; offset moves past it. Reads only the new
    // bytes, however long the file has grown.
    std::string outputFrom(std::uintmax_t& offset) const {
        std::ifstream file(outputFile_, std::ios::binary);
        if (!file) {
            return {};
        }
        file.seekg(static_cast<std::streamoff>(offset));
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        offset += text.size();
        return text;
    }
    // The size of the output file so far.
    std::uintmax_t outputSize() const {
        std::error_code ec;
        const auto size = std::filesystem::file_size(outputFile_, ec);
        return ec ? 0 : size;
    }
    // Waits for the end in one blocking waitpid, so that it returns at the child's end (a bench times
    // it); a child still running at the limit is killed and nothing is returned.
    std::optional<int> waitBlocking(std::chrono::milliseconds limit = kPatience) {
        if (pid_ <= 0 || status_) {
            return status_;
        }
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        bool killed = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!ended.wait_for(lock, limit, [&] { return done; })) {
                killed = true;
                ::kill(pid_, SIGKILL);
            }
        });
        int status = 0;
        const pid_t reaped = ::waitpid(pid_, &status, 0);
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
        watchdog.join();
        if (reaped != pid_) {
            return std::nullopt;
        }
        status_ = status;
        return killed ? std::nullopt : status_;
    }
    // Waits (bounded) for the end; the raw wait status, or nothing when it still runs or never started.
    std::optional<int> wait(std::chrono::milliseconds limit = kPatience) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && !status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return status_;
    }
    // Waits (bounded) until the output file holds text.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = kPatience) const {
        return waitFor([&] { return output().find(text) != std::string::npos; }, limit);
    }
    // Whether it started and has not ended yet (an end seen here is kept for wait()).
    bool running() {
        if (pid_ <= 0 || status_) {
            return false;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return false;
        }
        return true;
    }
    // Like wait(), but a child still running at the limit is killed and nothing is returned.
    std::optional<int> waitExit(std::chrono::milliseconds limit = kPatience) {
        const auto status = wait(limit);
        if (!status && pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int killed = 0;
            ::waitpid(pid_, &killed, 0);
            status_ = killed;
        }
        return status;
    }
    // Waits (bounded) for the end; the exit code, or -1 when it did not end in time or ended by a signal.
    int exitCode(std::chrono::milliseconds limit = kPatience) {
        const auto status = wait(limit);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

private:
    void spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t& actions) {
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    static std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return std::max(left, std::chrono::milliseconds(0));
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::filesystem::path outputFile_;
    std::string buffer_;
    std::vector<std::string> lines_;
    std::optional<int> status_;
};

// Waits for a child to end, for at most the limit; past it the child is killed and reaped. False when
// it had to be killed.
inline bool reapWithin(pid_t pid, std::chrono::milliseconds limit, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs a program (no shell, output not redirected) and returns its exit status, or -1 when it did not
// end within the limit (it is then killed).
inline int runProgram(const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (!reapWithin(pid, limit, status)) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qim::testing
