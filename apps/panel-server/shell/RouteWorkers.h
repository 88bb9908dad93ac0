#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "apps/panel-server/models/RestResponse.h"

namespace qim::panel {

// The threads of the routes that wait on a peer or take long (ChirpStack's calls, exports, imports, long
// lists), apart from the server's own, which go on reading, writing and answering the other routes. A
// job finding every worker busy, or its holder's share used up, waits its turn for a bounded time, first
// come first served; one holder (a token, or an address) runs at most `share` jobs at once.
class RouteWorkers {
public:
    struct Limits {
        std::size_t threads = 0;
        std::size_t share = 0;  // 0: the threads
        std::chrono::steady_clock::duration wait = std::chrono::seconds(2);
    };

    explicit RouteWorkers(Limits limits);
    ~RouteWorkers();
    RouteWorkers(const RouteWorkers&) = delete;
    RouteWorkers& operator=(const RouteWorkers&) = delete;

    // Whether there are workers at all.
    bool enabled() const { return limits_.threads > 0; }
    const Limits& limits() const { return limits_; }

    // Runs the job on a worker once one is free for the holder, and resumes the calling coroutine on its
    // own executor with the job's answer; none when no worker became free for it within the wait, or
    // when, once one is, wanted (asked on the caller's executor, when given) says the job is not wanted
    // any more (its client left): such a job never starts, and its worker goes to the next. All must
    // outlive the run (GCC 12 destroys a coroutine's by-value arguments made of temporaries twice).
    boost::asio::awaitable<std::optional<RestResponse>> run(const std::string& holder,
                                                            const std::function<RestResponse()>& job,
                                                            const std::function<bool()>& wanted);
    // Waits for the jobs that run; call once the server's threads have ended.
    void join();

private:
    struct Waiter;
    // Under the mutex: takes a worker for the holder when one is free and within its share.
    bool takeLocked(const std::string& holder);
    // Gives the holder's worker back, to the first waiter it fits.
    void release(const std::string& holder);

    const Limits limits_;
    std::optional<boost::asio::thread_pool> pool_;
    std::mutex mutex_;
    std::size_t busy_ = 0;
    std::map<std::string, std::size_t> held_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    bool joined_ = false;
};

}  // namespace qim::panel
