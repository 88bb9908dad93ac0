#include "foundation/thread/ReusableThread.h"

#include <sstream>

namespace qim::foundation {

ReusableThread::~ReusableThread() {
    if (watcher_.joinable()) {
        watcher_.join();
    }
    if (task_.joinable()) {
        task_.join();
    }
}

bool ReusableThread::isRunning() const { return running_.load(); }

ReusableThreadResult::Enum ReusableThread::startThread(bool waitForPrevious, const AbsLogger& logger,
                                                       const Maker& maker) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watcher_.joinable()) {
        if (running_.load()) {
            if (!waitForPrevious) {
                return ReusableThreadResult::BUSY;
            }
            std::ostringstream id;
            id << taskId_;
            logger.debug() << "Waiting for previous thread: " << id.str() << ", to finish...";
        }
        watcher_.join();
    }
    // Both finished: the watcher has joined the task.
    watcher_ = std::thread();
    task_ = std::thread();

    std::optional<std::thread> made = maker();
    if (!made) {
        return ReusableThreadResult::FAILED;
    }
    task_ = std::move(*made);
    taskId_ = task_.get_id();
    running_.store(true);
    try {
        watcher_ = std::thread([this] {
            task_.join();
            running_.store(false);
        });
    } catch (...) {
        // Without a watcher nobody would join the task; wait for it here before reporting the error.
        task_.join();
        running_.store(false);
        throw;
    }
    return ReusableThreadResult::STARTED;
}

void ReusableThread::LogEscaped(const AbsLogger& logger, const char* what) noexcept {
    try {
        logger.error() << "Exception caught: " << what;
    } catch (...) {
        // Nothing is left to report it with; the process must go on.
    }
}

}  // namespace qim::foundation
