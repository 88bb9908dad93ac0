/*
 * Shares a fixed pool among holders by counting, under mutex_, the workers in use in total and per
 * holder. run() takes a worker at once or queues a Waiter and sleeps on its timer. release() hands
 * a freed worker straight to the first waiter it fits, so a worker left free means that no waiter
 * could use it, and a newcomer need not look at the queue. The job runs on pool_, the rest of
 * run() on the caller's executor.
 */
#include "apps/panel-server/shell/RouteWorkers.h"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/panel-server/shell/FreeMemory.h"

namespace qim::panel {

namespace asio = boost::asio;

// A job waiting for a worker: its timer, on the waiting coroutine's executor, ends the wait when it
// expires or when a worker is given to it (granted, under the mutex).
struct RouteWorkers::Waiter {
    Waiter(const asio::any_io_executor& executor, std::string who)
        : timer(executor), holder(std::move(who)) {}
    asio::steady_timer timer;
    const std::string holder;
    bool granted = false;
};

RouteWorkers::RouteWorkers(Limits limits) : limits_(limits) {
    if (limits_.threads > 0) {
        pool_.emplace(limits_.threads);
    }
}

RouteWorkers::~RouteWorkers() { join(); }

bool RouteWorkers::takeLocked(const std::string& holder) {
    const std::size_t share = limits_.share == 0 ? limits_.threads : std::min(limits_.share, limits_.threads);
    auto& held = held_[holder];
    if (busy_ >= limits_.threads || held >= share) {
        // The lookup above created an entry for a new holder; removing it keeps held_ to holders
        // that have a worker.
        if (held == 0) {
            held_.erase(holder);
        }
        return false;
    }
    ++busy_;
    ++held;
    return true;
}

void RouteWorkers::release(const std::string& holder) {
    std::shared_ptr<Waiter> next;
    {
        const std::lock_guard lock(mutex_);
        --busy_;
        if (const auto it = held_.find(holder); it != held_.end() && --it->second == 0) {
            held_.erase(it);
        }
        if (joined_) {
            return;
        }
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            // Charges the worker to the waiter's holder before it wakes, so nobody can take it in
            // between. A waiter whose holder is at its share keeps its place.
            if (takeLocked((*it)->holder)) {
                next = *it;
                next->granted = true;
                waiters_.erase(it);
                break;
            }
        }
    }
    if (next) {
        // Posted because a timer must not be used from two threads at once.
        asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
    }
}

asio::awaitable<std::optional<RestResponse>> RouteWorkers::run(const std::string& holder,
                                                               const std::function<RestResponse()>& job,
                                                               const std::function<bool()>& wanted) {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    bool stopped = false;
    {
        // The lock ends before the co_await: the coroutine may resume on another thread, which
        // must not unlock this mutex.
        const std::lock_guard lock(mutex_);
        stopped = joined_ || !pool_;
        if (!stopped && !takeLocked(holder)) {
            waiter = std::make_shared<Waiter>(executor, holder);
            waiter->timer.expires_after(limits_.wait);
            waiters_.push_back(waiter);
        }
    }
    if (stopped) {
        co_return std::nullopt;
    }
    if (waiter) {
        boost::system::error_code ignored;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        bool granted = false;
        {
            const std::lock_guard lock(mutex_);
            // A worker can be granted just as the timer expires, so this flag decides, not the
            // timer's result. A waiter without one leaves the queue, or release() would later give
            // it a worker.
            granted = waiter->granted;
            if (!granted) {
                waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
            }
        }
        if (!granted) {
            co_return std::nullopt;
        }
    }
    // The worker goes back however the job ends.
    struct Held {
        RouteWorkers& workers;
        const std::string& holder;
        ~Held() { workers.release(holder); }
    } held{*this, holder};
    if (wanted && !wanted()) {
        co_return std::nullopt;
    }
    const auto onWorker = [&job]() -> asio::awaitable<RestResponse> {
        RestResponse answer = job();
        // Runs on the worker before the answer is handed back; a job that throws skips it.
        GiveBackFreeMemory();
        co_return answer;
    };
    RestResponse answer = co_await asio::co_spawn(pool_->get_executor(), onWorker, asio::use_awaitable);
    co_return answer;
}

void RouteWorkers::join() {
    {
        const std::lock_guard lock(mutex_);
        joined_ = true;
        // The waiting coroutines own their Waiter too. They wake when their timers expire, find
        // nothing granted and return no answer.
        waiters_.clear();
    }
    if (pool_) {
        pool_->join();
    }
}

}  // namespace qim::panel
