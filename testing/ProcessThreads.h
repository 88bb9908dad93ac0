#pragma once

// What the threads of a running process have cost so far, from /proc: for measuring how often a
// program wakes and how much CPU it takes while it idles, thread by thread.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qim::testing {

struct ThreadCost {
    pid_t tid = 0;
    std::string name;
    long long voluntarySwitches = 0;  // each one a sleep of the thread: a wake-up to come
    long long involuntarySwitches = 0;
    double cpuSeconds = 0;  // user and system
};

inline std::vector<ThreadCost> ReadThreadCosts(pid_t pid) {
    std::vector<ThreadCost> threads;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        ThreadCost t;
        t.tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            std::istringstream in(line);
            std::string key;
            in >> key;
            if (key == "Name:") {
                in >> t.name;
            } else if (key == "voluntary_ctxt_switches:") {
                in >> t.voluntarySwitches;
            } else if (key == "nonvoluntary_ctxt_switches:") {
                in >> t.involuntarySwitches;
            }
        }
        // utime and stime are the 14th and 15th fields; the name before them is in parentheses. A thread
        // that ended since the listing fails the read (ESRCH), which the file buffer throws: it is left out.
        std::string stat;
        try {
            std::ifstream statFile(entry.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(statFile), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        const auto close = stat.rfind(')');
        if (close != std::string::npos) {
            std::istringstream in(stat.substr(close + 2));
            std::string field;
            long long utime = 0;
            long long stime = 0;
            for (int i = 3; i <= 13 && in >> field; ++i) {
            }
            in >> utime >> stime;
            t.cpuSeconds = static_cast<double>(utime + stime) / tick;
        }
        threads.push_back(t);
    }
    // In the order they were made: a thread named by its program comes before those it made, which
    // take its name.
    std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.tid < b.tid; });
    return threads;
}

// The cost of each thread between two readings (threads present in both).
inline std::vector<ThreadCost> ThreadCostsBetween(const std::vector<ThreadCost>& before,
                                                  const std::vector<ThreadCost>& after) {
    std::vector<ThreadCost> spent;
    for (const auto& a : after) {
        for (const auto& b : before) {
            if (a.tid == b.tid) {
                spent.push_back(ThreadCost{a.tid, a.name, a.voluntarySwitches - b.voluntarySwitches,
                                           a.involuntarySwitches - b.involuntarySwitches,
                                           a.cpuSeconds - b.cpuSeconds});
            }
        }
    }
    return spent;
}

}  // namespace qim::testing
