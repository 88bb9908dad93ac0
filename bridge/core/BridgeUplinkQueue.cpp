/*
 * Hands uplinks from the submitting threads to one store thread, with a single mutex guarding the
 * queue, the counters and the state flags. An uplink goes from submit into waiting_, is taken by
 * run together with everything else waiting there, and reaches the uplink service with the lock
 * released. started_ and stopping_ are never cleared, so a queue runs once; running_ falls only
 * when run finds the queue empty during a stop.
 */
#include "bridge/core/BridgeUplinkQueue.h"

#include <exception>
#include <span>
#include <utility>

#include "bridge/core/BridgeUplinkService.h"
#include "integration/integration.pb.h"

namespace qim::bridge::core {

BridgeUplinkQueue::BridgeUplinkQueue(const foundation::AbsLogger& parentLogger, BridgeUplinkService& uplinks,
                                     std::size_t capacity)
    : logger_(parentLogger.createSubLogger("store", 0)), uplinks_(uplinks), capacity_(capacity) {}

BridgeUplinkQueue::~BridgeUplinkQueue() { stop(); }

bool BridgeUplinkQueue::start() {
    std::lock_guard lock(mutex_);
    if (started_) {
        return false;
    }
    started_ = true;
    running_ = true;
    // The new thread blocks on mutex_ until start returns, so it finds running_ set.
    thread_ = std::thread([this] { run(); });
    return true;
}

bool BridgeUplinkQueue::submit(integration::UplinkEvent&& event) {
    std::unique_lock lock(mutex_);
    // Once the stop is asked for, a new uplink waits for the thread's end: storing it before the older
    // ones could leave a sensor with an older value.
    room_.wait(lock, [this] { return (!stopping_ && waiting_.size() < capacity_) || !running_; });
    if (running_) {
        waiting_.push_back(std::move(event));
        work_.notify_one();
        return true;
    }
    // The store thread has ended with an empty queue: storing here keeps the order.
    lock.unlock();
    return uplinks_.processUplinkEvent(event);
}

void BridgeUplinkQueue::stop() {
    std::uint64_t storedBefore = 0;
    std::uint64_t failedBefore = 0;
    std::size_t waitingAtStop = 0;
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable() || stopping_) {
            return;
        }
        stopping_ = true;
        storedBefore = stored_;
        failedBefore = failed_;
        // The batch being stored counts as waiting, because its result reaches stored_ and failed_
        // only later: 3 queued and 2 in flight are reported as 5.
        waitingAtStop = waiting_.size() + inFlight_;
        logger_->info() << "Uplink store stopping: " << waitingAtStop << " uplinks waiting";
    }
    work_.notify_all();
    room_.notify_all();
    // Joined without the lock, since run needs mutex_ to finish.
    thread_.join();
    std::lock_guard lock(mutex_);
    logger_->info() << "Uplink store stopped: " << stored_ << " stored since the start, " << failed_
                    << " not stored; of the " << waitingAtStop << " waiting at the stop, "
                    << stored_ - storedBefore << " stored, " << failed_ - failedBefore << " not stored";
}

std::size_t BridgeUplinkQueue::waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::uint64_t BridgeUplinkQueue::storedCount() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

std::uint64_t BridgeUplinkQueue::failedCount() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void BridgeUplinkQueue::run() {
    std::vector<integration::UplinkEvent> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
            // A stop ends the thread only once the queue is empty; until then it keeps taking
            // batches.
            if (waiting_.empty()) {
                running_ = false;
                room_.notify_all();
                return;
            }
            // batch is empty here, so the swap empties waiting_ without copying events under the
            // lock.
            batch.swap(waiting_);
            inFlight_ = batch.size();
        }
        room_.notify_all();
        // Stays 0 when the call throws, which counts the whole batch as failed. An exception
        // leaving the thread's function would end the process, hence both handlers.
        std::size_t stored = 0;
        try {
            stored = uplinks_.processUplinkEvents(std::span<const integration::UplinkEvent>(batch));
        } catch (const std::exception& e) {
            logger_->error() << "Uplinks not stored: " << batch.size() << ", " << e.what();
        } catch (...) {
            logger_->error() << "Uplinks not stored: " << batch.size() << ", unknown exception";
        }
        {
            std::lock_guard lock(mutex_);
            stored_ += stored;
            failed_ += batch.size() - stored;
            inFlight_ = 0;
        }
        batch.clear();
    }
}

}  // namespace qim::bridge::core
