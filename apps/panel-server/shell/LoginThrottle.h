#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qim::panel {

// Slows down password guessing: after a few wrong passwords in a row from one client address, each
// further try of that address is heard only once a delay has passed, a delay that doubles with every
// failure up to a bound. The failures of all addresses together have a ceiling of their own, so that
// many addresses get no more tries than a few: past it, every try, from any address, waits for a delay
// that grows alike. A refused try costs nothing (no hash is computed and no thread waits), and a right
// password heard after the delay logs in and forgets the address's failures. A try counts as a failure
// from the moment it is let through, so tries sent in parallel are held back as well.
class LoginThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr unsigned kFreeFailures = 3;
    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kLongestDelay{30000};
    // Failures older than this are forgotten.
    static constexpr std::chrono::minutes kMemory{15};
    // Addresses remembered at most; the stalest goes first.
    static constexpr std::size_t kMaxAddresses = 1024;
    // Failures of all addresses together (forgotten kMemory after the last one) before every try waits.
    static constexpr unsigned kCeiling = 100;

    // ceiling: kCeiling, or another for tests.
    explicit LoginThrottle(Clock clock = {}, unsigned ceiling = kCeiling);

    // Zero when a try of the address is heard now (and then counted as a failure until succeeded());
    // otherwise how long the address must still wait.
    std::chrono::milliseconds admit(const std::string& address);
    // The try let through by admit() had the right password.
    void succeeded(const std::string& address);
    // The delay after that many consecutive failures.
    static std::chrono::milliseconds DelayAfter(unsigned failures);

    std::size_t addressCount() const;

private:
    struct Failures {
        unsigned count = 0;
        std::chrono::steady_clock::time_point notBefore;
        std::chrono::steady_clock::time_point last;
    };
    void forgetStaleLocked(std::chrono::steady_clock::time_point now);

    Clock clock_;
    const unsigned ceiling_;
    mutable std::mutex mutex_;
    std::map<std::string, Failures> byAddress_;
    Failures overall_;
};

}  // namespace qim::panel
