#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace integration {
class UplinkEvent;
}

namespace qim::bridge::core {

class BridgeUplinkService;

// The uplink intake's store thread. core-gate's MQTT thread hands every uplink over and goes back to
// the network; this thread stores all the uplinks waiting at once, in one transaction (one commit for
// them all, where one per uplink would bound the rate), and then announces them one by one. The queue is
// bounded: while it is full the MQTT thread waits, so what the store cannot take yet stays with the
// broker; nothing is dropped. Before start and after stop an uplink is stored on the caller's thread.
class BridgeUplinkQueue {
public:
    static constexpr std::size_t kDefaultCapacity = 256;

    // The service must outlive the queue.
    BridgeUplinkQueue(const foundation::AbsLogger& parentLogger, BridgeUplinkService& uplinks,
                      std::size_t capacity = kDefaultCapacity);
    // stop.
    ~BridgeUplinkQueue();
    BridgeUplinkQueue(const BridgeUplinkQueue&) = delete;
    BridgeUplinkQueue& operator=(const BridgeUplinkQueue&) = delete;

    // Starts the store thread; false when it runs already or has been stopped.
    bool start();
    // Queues the uplink for the store thread, waiting while the queue is full; true once it is queued,
    // or, without a running store thread, the result of storing it here. During a stop it waits for
    // the thread's end and then stores the uplink here, after the older ones.
    bool submit(integration::UplinkEvent&& event);
    // Lets the store thread store every uplink queued, then ends it: "Uplink store stopping: N uplinks
    // waiting" at the start, "Uplink store stopped: S stored since the start, F not stored; of the N
    // waiting at the stop, s stored, f not stored" at the end (each uplink not stored has its own error
    // line). A second call does nothing.
    void stop();

    // The uplinks queued and not yet taken by the store thread.
    std::size_t waitingCount() const;
    // The uplinks stored and given up by the store thread so far.
    std::uint64_t storedCount() const;
    std::uint64_t failedCount() const;

private:
    void run();

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    BridgeUplinkService& uplinks_;
    const std::size_t capacity_;

    mutable std::mutex mutex_;
    std::condition_variable work_;  // something waits, or the stop
    std::condition_variable room_;  // the queue has room, or the thread has ended
    std::vector<integration::UplinkEvent> waiting_;
    std::size_t inFlight_ = 0;  // taken by the thread, not yet stored
    bool running_ = false;
    bool stopping_ = false;
    bool started_ = false;
    std::uint64_t stored_ = 0;
    std::uint64_t failed_ = 0;
    std::thread thread_;
};

}  // namespace qim::bridge::core
