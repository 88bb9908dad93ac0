#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/base/BriefLock.h"
#include "testing/WaitFor.h"

using qim::foundation::BriefLock;

namespace {

// Threads that take the lock in turn, some holding it long enough that the others go to sleep on it: no
// two hold it at once, and every taker gets it.
TEST(BriefLock, OneHolderAtATimeWhetherTheOthersSpinOrSleep) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 20000;
    BriefLock lock;
    int holders = 0;
    long counted = 0;
    bool overlapped = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::lock_guard guard(lock);
                overlapped = overlapped || ++holders != 1;
                ++counted;
                if (t == 0 && i % 1000 == 0) {
                    // Long beside a spin: the others sleep until it is given back.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                --holders;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counted, static_cast<long>(kThreads) * kRounds);
}

// try_lock takes a free lock only; a thread asleep on the lock is woken when it is given back.
TEST(BriefLock, TryLockAndAWaiterWokenByTheUnlock) {
    BriefLock lock;
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        lock.lock();
        taken.store(true);
        lock.unlock();
    });
    // The waiter spins a moment, then sleeps: it has the lock only once it is given back.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken.load());
    lock.unlock();
    EXPECT_TRUE(qim::testing::waitFor([&] { return taken.load(); }, std::chrono::seconds(30)));
    waiter.join();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

}  // namespace
