#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qim::panel {

// Slows down password guessing: after a few wrong passwords in a row from one client address, each
// further try of that address is heard only once a delay has passed, a delay that doubles with every
// failure up to a bound. A refused try costs nothing (no hash is computed, no thread waits, nothing is
// remembered), and a right password heard after the delay logs in and forgets the address's failures. A
// try counts as a failure from the moment it is let through, so tries sent in parallel are held back as
// well.
//
// Many addresses together get no more tries than a few: the addresses that never logged in share an
// allowance of kCeiling tries, which grows back by one every kCeilingRefill. Once it is used up, each of
// their tries waits for the next one to grow back, however many addresses take turns; and since it grows
// back with time rather than starting over at each try, one wrong password after a flood costs the others
// at most one step. An address that logged in before (a bounded table, filled only by right passwords) is
// held by its own failures alone, so that the operator gets in at once while others flood the door. That
// table may be kept elsewhere (keepKnownAddresses), so that a restart does not forget it.
class LoginThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Given the addresses that logged in, oldest login first, whenever that list changes.
    using Keeper = std::function<void(const std::vector<std::string>& oldestFirst)>;

    static constexpr unsigned kFreeFailures = 3;
    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kLongestDelay{30000};
    // Failures of one address older than this are forgotten.
    static constexpr std::chrono::minutes kMemory{15};
    // Addresses whose failures are remembered at most; the stalest goes first.
    static constexpr std::size_t kMaxAddresses = 1024;
    // The allowance shared by the addresses that never logged in, and how fast one try of it grows back.
    static constexpr unsigned kCeiling = 100;
    static constexpr std::chrono::seconds kCeilingRefill{30};
    // Addresses that logged in remembered at most; the one whose last login is oldest goes first.
    static constexpr std::size_t kMaxKnownAddresses = 32;

    // ceiling: kCeiling, or another for tests.
    explicit LoginThrottle(Clock clock = {}, unsigned ceiling = kCeiling);

    // Before the first try: the addresses that logged in before (oldest login first; past
    // kMaxKnownAddresses the oldest are dropped), and where every later change of them goes. The keeper
    // runs on the thread of the login that changed the list, one at a time, in the order of the changes,
    // and never while a try waits on the table.
    void keepKnownAddresses(const std::vector<std::string>& oldestFirst, Keeper keeper);

    // Zero when a try of the address is heard now (and then counted as a failure until succeeded());
    // otherwise how long the address must still wait.
    std::chrono::milliseconds admit(const std::string& address);
    // The try let through by admit() had the right password: the address's failures are forgotten, its
    // try goes back to the shared allowance, and the address counts as one that logged in.
    void succeeded(const std::string& address);
    // The delay after that many consecutive failures.
    static std::chrono::milliseconds DelayAfter(unsigned failures);

    std::size_t addressCount() const;
    // The addresses that logged in, oldest login first.
    std::vector<std::string> knownAddresses() const;

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Failures {
        unsigned count = 0;
        TimePoint notBefore;
        TimePoint last;
        // Tries taken from the shared allowance.
        unsigned shared = 0;
    };
    // How long an address that never logged in must wait for the shared allowance.
    std::chrono::steady_clock::duration sharedWaitLocked(TimePoint now) const;
    void forgetStaleLocked(TimePoint now);
    std::vector<std::string> knownLocked() const;

    Clock clock_;
    // What the shared allowance may lack and still let a try through: ceiling - 1 refills.
    const std::chrono::steady_clock::duration sharedSlack_;
    mutable std::mutex mutex_;
    std::map<std::string, Failures> byAddress_;
    // When the shared allowance is whole again: until then it lacks one try per kCeilingRefill left.
    TimePoint sharedWholeAt_{};
    // Address -> time of its last login.
    std::map<std::string, TimePoint> loggedIn_;
    // Taken before mutex_ by a login that may change loggedIn_, so that the keeper sees the changes in
    // their order; tries that are only admitted never wait on it.
    std::mutex keepMutex_;
    Keeper keeper_;
};

}  // namespace qim::panel
