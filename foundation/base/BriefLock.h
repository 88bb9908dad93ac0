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
        // A sleeper is either woken or finds the lock free. Its count of itself and its exchange
        // (lockHeld), this store and the look at the count below are all sequentially consistent, so
        // they stand in one order that every thread agrees on, each thread's two in program order. If the
        // sleeper's exchange comes before this store there, it saw the lock held and waits; its count
        // came before its exchange, so before the look, which therefore sees it and wakes it (its wait
        // saw a value that this store replaced). Otherwise its exchange comes after the store and finds
        // the lock free, or taken by a later holder, whose unlock then does the same. With an exchange
        // that is only acquire, the model would let both the exchange and the look miss the other's
        // write, and the sleeper would sleep on a lock nobody holds.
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
