#include "apps/panel-server/shell/LoginThrottle.h"

#include <algorithm>
#include <utility>

namespace qim::panel {

LoginThrottle::LoginThrottle(Clock clock, unsigned ceiling)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      ceiling_(ceiling) {}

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
    if (it == byAddress_.end()) {
        forgetStaleLocked(now);
        it = byAddress_.emplace(address, Failures{}).first;
    } else if (now - it->second.last > kMemory) {
        it->second = Failures{};
    }
    if (now - overall_.last > kMemory) {
        overall_ = Failures{};
    }
    Failures& failures = it->second;
    const auto notBefore = std::max(failures.notBefore, overall_.notBefore);
    if (now < notBefore) {
        return std::chrono::ceil<std::chrono::milliseconds>(notBefore - now);
    }
    ++failures.count;
    failures.last = now;
    failures.notBefore = now + DelayAfter(failures.count);
    ++overall_.count;
    overall_.last = now;
    if (overall_.count >= ceiling_) {
        overall_.notBefore = now + DelayAfter(overall_.count - ceiling_ + kFreeFailures);
    }
    return std::chrono::milliseconds(0);
}

void LoginThrottle::succeeded(const std::string& address) {
    std::lock_guard lock(mutex_);
    byAddress_.erase(address);
    if (overall_.count > 0) {
        --overall_.count;
    }
}

std::size_t LoginThrottle::addressCount() const {
    std::lock_guard lock(mutex_);
    return byAddress_.size();
}

void LoginThrottle::forgetStaleLocked(std::chrono::steady_clock::time_point now) {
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
