#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qim::testing {

// A program started with pipes on its standard input and output; it inherits the environment, so it
// sees the test's GW_FS_ROOT. The destructor kills it (by its pid) if it still runs.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that died must fail a write, not end the test
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("posix_spawn failed");
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int ignored;
            ::waitpid(pid_, &ignored, 0);
        }
        ::close(toChild_);
        ::close(fromChild_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signalNumber) const { ::kill(pid_, signalNumber); }
    void writeLine(const std::string& line) const {
        const std::string text = line + "\n";
        [[maybe_unused]] ssize_t n = ::write(toChild_, text.data(), text.size());
    }

    // The next whole output line, or nothing when the output ended or the time is up.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                output_.push_back(line);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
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
    }
    // Reads lines until one equals want; false when the output ended or the time is up first.
    bool readUntil(const std::string& want, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto line = readLine(std::max(left, std::chrono::milliseconds(0)));
            if (!line) {
                return false;
            }
            if (*line == want) {
                return true;
            }
        }
    }
    // Reads lines until each of wants has been read (in any order, earlier lines included).
    bool readUntilAll(const std::vector<std::string>& wants,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const bool all = std::all_of(wants.begin(), wants.end(), [this](const std::string& w) {
                return std::find(output_.begin(), output_.end(), w) != output_.end();
            });
            if (all) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (!readLine(std::max(left, std::chrono::milliseconds(0)))) {
                return false;
            }
        }
    }
    // Every line read so far, then the rest up to the end of the output.
    std::vector<std::string> drain(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        while (readLine(limit)) {
        }
        return output_;
    }

    // Waits (bounded) for the end; the raw wait status, or nothing when it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            ::usleep(2000);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
    std::vector<std::string> output_;
    std::optional<int> status_;
};

}  // namespace qim::testing
