/*
 * Calls a function on a dedicated thread when a deadline passes. Other threads steer run() through
 * a single command slot guarded by mutex_: they store an order and wake the condition variable,
 * and run() takes the order, arms or disarms, and sleeps until the deadline or the next order. A
 * newer order replaces one not yet taken, except that TERMINATE is final. The first restart()
 * creates the thread.
 */
#include "foundation/thread/RestartableTimer.h"

#include <chrono>

namespace qim::foundation {

RestartableTimer::RestartableTimer(const AbsLogger& logger, unsigned intervalMs,
                                   std::function<void()> callback, bool periodic, bool startNow)
    : logger_(logger), callback_(std::move(callback)), periodic_(periodic), intervalMs_(intervalMs) {
    if (startNow) {
        restart();
    }
}

RestartableTimer::~RestartableTimer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored under the mutex so that run() cannot miss it between testing for a command and
        // going to sleep.
        command_.store(TERMINATE);
    }
    condition_.notify_all();
    if (thread_.joinable()) {
        // Must not be reached on the timer thread, since a thread cannot join itself.
        thread_.join();
    }
    callback_ = nullptr;
}

void RestartableTimer::restart(std::optional<unsigned> intervalMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (command_.load() == TERMINATE) {
        return;
    }
    if (intervalMs) {
        intervalMs_.store(*intervalMs);
    }
    command_.store(RESTART);
    if (!thread_.joinable()) {
        // The new thread blocks on mutex_ until this call returns, and then finds RESTART already
        // posted.
        thread_ = std::thread([this] { run(); });
    }
    condition_.notify_all();
}

void RestartableTimer::stop() { post(STOP); }

void RestartableTimer::post(Command command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (command_.load() == TERMINATE) {
            return;
        }
        command_.store(command);
    }
    condition_.notify_all();
}

void RestartableTimer::setInterval(unsigned intervalMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    intervalMs_.store(intervalMs);
}

void RestartableTimer::setPeriodic(bool periodic) {
    std::lock_guard<std::mutex> lock(mutex_);
    periodic_.store(periodic);
}

void RestartableTimer::run() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point startPoint = Clock::now();
    std::chrono::milliseconds interval(intervalMs_.load());
    const auto commandPosted = [this] { return command_.load() != NONE; };

    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        const int command = command_.load();
        if (command == TERMINATE) {
            return;  // stays posted, so nothing else is accepted
        }
        // Emptied before the callback runs, so an order given during the callback is still there
        // on the next turn.
        command_.store(NONE);
        if (command == RESTART) {
            armed_.store(true);
            interval = std::chrono::milliseconds(intervalMs_.load());
            startPoint = Clock::now();
        } else if (command == STOP) {
            armed_.store(false);
        }

        if (!armed_.load()) {
            condition_.wait(lock, commandPosted);
            continue;
        }
        // Uses the local copy of the interval, so setInterval() does not move a deadline that is
        // already running.
        const Clock::time_point deadline = startPoint + interval;
        if (Clock::now() < deadline) {
            condition_.wait_until(lock, deadline, commandPosted);
            continue;
        }
        // Without the mutex the callback can itself call restart() or stop(), which would
        // otherwise deadlock.
        lock.unlock();
        invokeCallback();
        lock.lock();
        if (periodic_.load()) {
            // The next period counts from the callback's end: with 100 ms and a callback of 30 ms,
            // the starts are about 130 ms apart.
            startPoint = Clock::now();
        } else {
            // A RESTART posted during the callback is taken at the top of the loop and arms the
            // timer again.
            armed_.store(false);
        }
        interval = std::chrono::milliseconds(intervalMs_.load());
    }
}

// An exception that left the thread would end the program, so even one thrown by the logger is
// swallowed.
void RestartableTimer::invokeCallback() noexcept {
    try {
        callback_();
    } catch (const std::exception& e) {
        try {
            logger_.error() << "Exception caught: " << e.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            logger_.error() << "Exception caught: unknown exception";
        } catch (...) {
        }
    }
}

}  // namespace qim::foundation
