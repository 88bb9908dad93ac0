#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qim::testing {

// Polls the predicate until it holds or the time is up; the result is the predicate's last answer.
inline bool waitFor(const std::function<bool()>& predicate,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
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
