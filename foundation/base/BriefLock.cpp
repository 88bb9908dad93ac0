#include "foundation/base/BriefLock.h"

namespace qim::foundation {

void BriefLock::lockHeld() noexcept {
    // Its holder mostly gives it back within a few hundred instructions.
    constexpr int kSpins = 100;
    for (int spin = 0; spin < kSpins; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
        __asm__ __volatile__("yield");
#endif
        if (try_lock()) {
            return;
        }
    }
    // Sequentially consistent, as unlock's store and look are: see there.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (held_.exchange(1, std::memory_order_seq_cst) != 0) {
        held_.wait(1, std::memory_order_seq_cst);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace qim::foundation
