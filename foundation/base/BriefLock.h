#pragma once

#include <atomic>

namespace qim::foundation {

// A lock that its holders keep for a moment, taken on paths that serve every request (a console line, a
// Modbus reply): taken and given back with one atomic step each while nobody waits for it. A thread
// that finds it held spins a little, then sleeps until it is given back. try_lock is async-signal-safe.
class BriefLock {
public:
    void lock() noexcept {
        if (held_.exchange(1, std::memory_order_acquire) != 0) {
            lockHeld();
        }
    }
    bool try_lock() noexcept {
        return held_.load(std::memory_order_relaxed) == 0 &&
               held_.exchange(1, std::memory_order_acquire) == 0;
    }
    void unlock() noexcept {
        // The store and the look at the sleepers in this order, as every sleeper counts itself before it
        // looks at the lock: a sleeper is either woken or finds the lock free.
        held_.store(0, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0) {
            held_.notify_one();
        }
    }

private:
    void lockHeld() noexcept;

    std::atomic<int> held_{0};
    std::atomic<int> sleepers_{0};
};

}  // namespace qim::foundation
