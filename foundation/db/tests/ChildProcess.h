/*
 * Starts a program with posix_spawn, collects its output in a file and waits for its end with a
 * time limit. The constructor launches it, wait() polls and remembers the exit status, output()
 * reads the file back, and the destructor kills a child not yet seen to end. Occurrences counts a
 * text in such output.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/WaitFor.h"

extern char** environ;

namespace qim::foundation::testdb {

// A test program run as a child process with its standard output and error in one file.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& args, std::filesystem::path outputFile)
        : output_(std::move(outputFile)) {
        std::vector<char*> argv;
        for (const auto& arg : args) {
            // posix_spawn wants non-const pointers. They point into args, which outlives the call.
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Must follow the open above, as it makes descriptor 2 a copy of whatever 1 is by then.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // argv[0] is used as a path without a PATH search, so args needs the program's path as its
        // first entry.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() {
        // A wait() that timed out leaves the child running until here. The waitpid after the kill
        // reaps it, so no zombie remains.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The exit code, or -1 when it did not end in time or ended by a signal.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        if (pid_ <= 0) {
            return -1;
        }
        int status = 0;
        const bool ended = qim::testing::waitFor(
            [&] {
                // A child can be reaped only once, so exited_ stops further waitpid calls and
                // status_ keeps the answer for a later wait().
                if (!exited_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                    exited_ = true;
                    status_ = status;
                }
                return exited_;
            },
            limit);
        if (!ended || !WIFEXITED(status_)) {
            return -1;
        }
        return WEXITSTATUS(status_);
    }
    std::string output() const {
        std::ifstream file(output_);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

inline int Occurrences(const std::string& text, const std::string& piece) {
    int count = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa". The piece must not be empty, or the
    // search would never advance.
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) {
        ++count;
    }
    return count;
}

}  // namespace qim::foundation::testdb
