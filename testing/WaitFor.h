#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qim::testing {

// How long a test waits for what a real peer (a thread, a process, a socket) does: far beyond what any
// load makes it take, since a wait that holds ends as soon as it holds. Never a measure of speed.
inline constexpr std::chrono::seconds kPatience{60};

// Polls the predicate until it holds or the time is up; the result is the predicate's last answer.
inline bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace qim::testing
