#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace qim::testing {

// A process that reads a pipe line by line, as the service manager's journal reads a program's standard
// output, and appends the whole lines it read to a file. A program started with its output on
// writeFd() pays for its reader as it would on the appliance: each time the reader wakes, it reads what
// the pipe holds and writes the lines it completed.
class JournalReader {
public:
    // Forks the reader; the process may have threads (the reader makes only async-signal-safe calls).
    explicit JournalReader(std::filesystem::path file);
    // Closes the pipe's writing end, waits (a few seconds at most) for the reader to end, then kills it.
    ~JournalReader();
    JournalReader(const JournalReader&) = delete;
    JournalReader& operator=(const JournalReader&) = delete;

    bool started() const { return pid_ > 0; }
    // The pipe's writing end (close-on-exec: a spawned program gets it through a dup2).
    int writeFd() const { return writeFd_; }
    const std::filesystem::path& file() const { return file_; }
    // How many times the reader slept so far (its voluntary context switches).
    long wakeUps() const;

    // The wake-ups of a program's console writer (its thread "console") and of the reader at one moment.
    struct Sample {
        std::chrono::steady_clock::time_point at;
        long writer = 0;
        long reader = 0;
    };
    Sample sample(pid_t program) const;
    // "console writer W wake-ups/s, journal reader R per 1000 <what>" between two samples, over count
    // events (requests, uplinks).
    static std::string Rates(const Sample& from, const Sample& to, double count, const std::string& what);

    // The voluntary context switches of the threads named threadName in process pid, summed; -1 when it
    // has no such thread.
    static long ThreadWakeUps(pid_t pid, const std::string& threadName);

private:
    std::filesystem::path file_;
    int writeFd_ = -1;
    pid_t pid_ = -1;
};

}  // namespace qim::testing
