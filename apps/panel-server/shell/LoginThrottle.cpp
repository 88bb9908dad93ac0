/*
 * Decides whether a login try from an address is heard now or must wait, and for how long. Two
 * brakes work together: a delay per address that grows with its failures, and an allowance shared
 * by addresses without an earlier login, kept as one time point instead of a counter. A try is
 * booked as a failure when admitted, and a success takes its booking back.
 */
#include "apps/panel-server/shell/LoginThrottle.h"

#include <algorithm>
#include <utility>

namespace qim::panel {

namespace {

using Duration = std::chrono::steady_clock::duration;

// The debt the shared allowance may carry, as time: a ceiling of 100 gives 99 refills of 30 s,
// 2970 s, so 100 tries at one moment pass and the next waits 30 s. For 0 the negative slack makes
// the shared wait positive even without debt.
Duration SlackOf(unsigned ceiling) {
    if (ceiling == 0) {
        return Duration(-1);  // nothing is ever let through
    }
    // A ceiling too large to count in clock ticks is no ceiling; a quarter of the range leaves room for
    // the time points it is added to.
    const auto largest = Duration::max() / 4 / Duration(LoginThrottle::kCeilingRefill).count();
    return ceiling - 1 > static_cast<unsigned long long>(largest.count())
               ? Duration::max() / 4
               : Duration(LoginThrottle::kCeilingRefill) * (ceiling - 1);
}

}  // namespace

LoginThrottle::LoginThrottle(Clock clock, unsigned ceiling)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      sharedSlack_(SlackOf(ceiling)) {}

// The third failure brings 1 s, the fourth 2 s, the seventh 16 s; the eighth would bring 32 s and
// is cut to 30 s. At most 16 doublings keep the shift and the product in range for any count.
std::chrono::milliseconds LoginThrottle::DelayAfter(unsigned failures) {
    if (failures < kFreeFailures) {
        return std::chrono::milliseconds(0);
    }
    const unsigned doublings = std::min(failures - kFreeFailures, 16u);
    const std::chrono::milliseconds delay = kFirstDelay * (1LL << doublings);
    return std::min(delay, kLongestDelay);
}

std::chrono::milliseconds LoginThrottle::admit(const std::string& address) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    auto it = byAddress_.find(address);
    if (it != byAddress_.end() && now - it->second.last > kMemory) {
        it->second = Failures{};
    }
    const bool known = loggedIn_.count(address) > 0;
    Duration wait = known ? Duration::zero() : sharedWaitLocked(now);
    if (it != byAddress_.end()) {
        // Both brakes must be over, so the longer wait counts.
        wait = std::max(wait, it->second.notBefore - now);
    }
    if (wait > Duration::zero()) {
        // Nothing is remembered of a refused try: a flood of them cannot push other addresses' failures
        // out of the table.
        return std::chrono::ceil<std::chrono::milliseconds>(wait);
    }
    if (it == byAddress_.end()) {
        forgetStaleLocked(now);
        it = byAddress_.emplace(address, Failures{}).first;
    }
    Failures& failures = it->second;
    ++failures.count;
    failures.last = now;
    failures.notBefore = now + DelayAfter(failures.count);
    if (!known) {
        // Starting from the later of the two times keeps idle time from piling up credit beyond a
        // whole allowance.
        sharedWholeAt_ = std::max(sharedWholeAt_, now) + kCeilingRefill;
        ++failures.shared;
    }
    return std::chrono::milliseconds(0);
}

void LoginThrottle::keepKnownAddresses(const std::vector<std::string>& oldestFirst, Keeper keeper) {
    const auto now = clock_();
    std::lock_guard keep(keepMutex_);
    std::lock_guard lock(mutex_);
    loggedIn_.clear();
    const std::size_t skip =
        oldestFirst.size() > kMaxKnownAddresses ? oldestFirst.size() - kMaxKnownAddresses : 0;
    // Logged in before this process started, one tick apart in their order.
    auto at = now - std::chrono::steady_clock::duration(oldestFirst.size() - skip);
    for (std::size_t i = skip; i < oldestFirst.size(); ++i) {
        loggedIn_[oldestFirst[i]] = at;
        at += std::chrono::steady_clock::duration(1);
    }
    keeper_ = std::move(keeper);
}

void LoginThrottle::succeeded(const std::string& address) {
    const auto now = clock_();
    // Held during the keeper call as well, so a keeper must not call succeeded() or
    // keepKnownAddresses() on this object: the mutex is not recursive.
    std::lock_guard keep(keepMutex_);
    std::vector<std::string> known;
    {
        std::lock_guard lock(mutex_);
        const auto it = byAddress_.find(address);
        if (it != byAddress_.end()) {
            // Only the try that succeeded is given back: after two wrong passwords and a right
            // one, two refills remain owed until time pays them.
            if (it->second.shared > 0) {
                sharedWholeAt_ -= kCeilingRefill;
            }
            byAddress_.erase(it);
        }
        const std::vector<std::string> before = keeper_ ? knownLocked() : std::vector<std::string>{};
        loggedIn_[address] = now;
        if (loggedIn_.size() > kMaxKnownAddresses) {
            loggedIn_.erase(
                std::min_element(loggedIn_.begin(), loggedIn_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
        if (!keeper_) {
            return;
        }
        known = knownLocked();
        if (known == before) {
            return;  // the newest login again: nothing to keep
        }
    }
    // mutex_ is free by now, so admit() goes on while the keeper does slow work such as writing a
    // file.
    keeper_(known);
}

std::vector<std::string> LoginThrottle::knownAddresses() const {
    std::lock_guard lock(mutex_);
    return knownLocked();
}

std::vector<std::string> LoginThrottle::knownLocked() const {
    std::vector<std::pair<TimePoint, std::string>> byTime;
    for (const auto& [address, at] : loggedIn_) {
        byTime.emplace_back(at, address);
    }
    std::sort(byTime.begin(), byTime.end());
    std::vector<std::string> known;
    for (auto& item : byTime) {
        known.push_back(std::move(item.second));
    }
    return known;
}

std::size_t LoginThrottle::addressCount() const {
    std::lock_guard lock(mutex_);
    return byAddress_.size();
}

Duration LoginThrottle::sharedWaitLocked(TimePoint now) const {
    const Duration lacking = std::max(sharedWholeAt_ - now, Duration::zero());
    // Zero or less means that a try may pass.
    return lacking - sharedSlack_;
}

void LoginThrottle::forgetStaleLocked(TimePoint now) {
    // The sweep runs only for a full table. After it at least one slot is free for the entry
    // admit() adds, so the size never exceeds kMaxAddresses.
    if (byAddress_.size() < kMaxAddresses) {
        return;
    }
    for (auto it = byAddress_.begin(); it != byAddress_.end();) {
        it = now - it->second.last > kMemory ? byAddress_.erase(it) : std::next(it);
    }
    if (byAddress_.size() >= kMaxAddresses) {
        const auto stalest =
            std::min_element(byAddress_.begin(), byAddress_.end(),
                             [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
        byAddress_.erase(stalest);
    }
}

}  // namespace qim::panel
