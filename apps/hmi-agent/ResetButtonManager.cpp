#include "apps/hmi-agent/ResetButtonManager.h"

#include "apps/hmi-agent/LinuxGpio.h"
#include "foundation/base/Constants.h"

namespace qim::hmi {

ResetButtonManager::ResetButtonManager(const foundation::AbsLogger& logger,
                                       std::unique_ptr<IButtonEdgeSource> source, ResetWindowTimes times,
                                       Now now)
    : logger_(logger.createSubLogger("resetBtn", 0)),
      source_(std::move(source)),
      times_(times),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {
    if (!source_) {
        source_ = std::make_unique<GpioButtonEdgeSource>(std::string(foundation::constants::kResetButtonLine),
                                                         *logger_);
    }
}

ResetButtonManager::~ResetButtonManager() {
    logger_->warn("Unexpected destructor call");
    // No edge may reach the manager while it goes.
    source_->stop();
    if (settleThread_.joinable()) {
        {
            std::lock_guard settle(settleMutex_);
            settleEnd_ = true;
        }
        settleWake_.notify_all();
        settleThread_.join();
    }
    std::lock_guard press(pressMutex_);
    if (running_) {
        {
            std::lock_guard window(windowMutex_);
            stopRequested_ = true;
        }
        windowWake_.notify_all();
        windowThread_.join();
    }
}

bool ResetButtonManager::init() {
    if (!source_->open()) {
        logger_->error("GPIO not found");
        return false;
    }
    if (!settleThread_.joinable()) {
        settleThread_ = std::thread([this] { runSettle(); });
    }
    if (!source_->listen([this](const ButtonEdge& edge) { onEdge(edge); })) {
        logger_->error("GPIO initialization failed");
        return false;
    }
    return true;
}

bool ResetButtonManager::setStateCallback(StateCallback callback) {
    std::lock_guard window(windowMutex_);
    callback_ = std::move(callback);
    return true;
}

template <class Done>
bool ResetButtonManager::waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                                   Clock::time_point deadline, Done done) {
    // With the steady clock a wait for what is left is a wait until the deadline; with a test's clock
    // the wait ends early when the clock is moved (onClockMoved), and is then measured again.
    for (auto now = now_(); !done() && now < deadline; now = now_()) {
        wake.wait_for(lock, deadline - now);
    }
    return done();
}

void ResetButtonManager::onClockMoved() {
    { std::lock_guard settle(settleMutex_); }
    settleWake_.notify_all();
    { std::lock_guard window(windowMutex_); }
    windowWake_.notify_all();
}

void ResetButtonManager::onEdge(const ButtonEdge& edge) {
    const auto now = now_();
    // The kernel's time stamp: an edge handed over late still counts when it came. One of another
    // clock (in the future) counts as now.
    auto at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(edge.timestamp));
    if (edge.timestamp.count() <= 0 || at > now) {
        at = now;
    }
    {
        std::lock_guard settle(settleMutex_);
        lastEdge_ = at;
        lastEdgePressed_ = edge.pressed;
        if (!unsettled_) {
            unsettled_ = true;
            firstEdge_ = lastEdge_;
            // The earlier stays while edges before these are still being acted on.
            std::lock_guard window(windowMutex_);
            if (!unsettledSince_ || firstEdge_ < *unsettledSince_) {
                unsettledSince_ = firstEdge_;
            }
        }
    }
    settleWake_.notify_all();
}

void ResetButtonManager::runSettle() {
    std::unique_lock settle(settleMutex_);
    while (true) {
        settleWake_.wait(settle, [this] { return unsettled_ || settleEnd_; });
        // Every new edge moves the end of the quiet time.
        while (!settleEnd_ && now_() < lastEdge_ + kDebounce) {
            waitUntil(settleWake_, settle, lastEdge_ + kDebounce, [this] { return settleEnd_; });
        }
        if (settleEnd_) {
            return;
        }
        unsettled_ = false;
        const auto firstEdge = firstEdge_;
        const bool lastEdgePressed = lastEdgePressed_;
        settle.unlock();
        auto level = source_->isPressed();
        if (!level) {
            logger_->warn() << "Reset button level unreadable, taking the last edge's direction";
            level = lastEdgePressed;
        }
        onSettled(*level, firstEdge);
        settle.lock();
        if (!unsettled_) {
            // Acted on, and no edge since: the window thread may announce what these edges held up.
            {
                std::lock_guard window(windowMutex_);
                unsettledSince_.reset();
            }
            windowWake_.notify_all();
        }
    }
}

void ResetButtonManager::onSettled(bool pressed, Clock::time_point firstEdge) {
    if (pressed == pressed_) {
        // A bounce, or a tap shorter than the debounce time.
        logger_->trace("Reset button edges without a change of its settled level");
        return;
    }
    pressed_ = pressed;
    if (pressed) {
        logger_->info("Reset button pressed");
        startWindow(firstEdge);
    } else {
        logger_->info("Reset button released");
        stopWindow(firstEdge);
    }
}

void ResetButtonManager::startWindow(Clock::time_point pressedAt) {
    std::lock_guard press(pressMutex_);
    if (running_) {
        logger_->warn("Ignoring double press");
        return;
    }
    windowThread_ = std::thread([this, pressedAt] { runWindow(pressedAt); });
    running_ = true;
    pressedAt_ = pressedAt;
}

void ResetButtonManager::runWindow(Clock::time_point t0) {
    std::unique_lock window(windowMutex_);
    const std::pair<std::chrono::milliseconds, ResetBtnWindowState::Enum> steps[] = {
        {times_.reboot, ResetBtnWindowState::REBOOT_WINDOW},
        {times_.factoryReset, ResetBtnWindowState::FACTORY_RESET_WINDOW},
        {times_.close, ResetBtnWindowState::IDLE},
    };
    for (const auto& [after, state] : steps) {
        // Absolute deadlines: the windows do not drift with the time spent in callbacks.
        const auto boundary = t0 + after;
        if (waitUntil(windowWake_, window, boundary, [this] { return stopRequested_; })) {
            return;
        }
        // Edges that came before the boundary may be the release, which then counts in the window
        // before it: that one's fired state is the only one shown.
        windowWake_.wait(window,
                         [&] { return stopRequested_ || !unsettledSince_ || *unsettledSince_ >= boundary; });
        if (stopRequested_) {
            return;
        }
        setState(state);
    }
}

void ResetButtonManager::stopWindow(Clock::time_point releasedAt) {
    std::lock_guard press(pressMutex_);
    if (!running_) {
        logger_->warn("Ignoring double release (not started)");
        return;
    }
    {
        std::lock_guard window(windowMutex_);
        if (stopRequested_) {
            logger_->warn("Ignoring double release (stopping)");
            return;
        }
        stopRequested_ = true;
        windowWake_.notify_all();
        // The window open at the release's first edge, whatever the window thread did while the line
        // settled.
        const auto held = releasedAt - pressedAt_;
        if (held >= times_.reboot && held < times_.factoryReset) {
            logger_->info("Reset button released during reboot window");
            setState(ResetBtnWindowState::REBOOT_WINDOW_FIRED);
        } else if (held >= times_.factoryReset && held < times_.close) {
            logger_->info("Reset button released during factory reset window");
            setState(ResetBtnWindowState::FACTORY_RESET_WINDOW_FIRED);
        } else if (state_ == ResetBtnWindowState::REBOOT_WINDOW ||
                   state_ == ResetBtnWindowState::FACTORY_RESET_WINDOW) {
            // Opened after the release.
            setState(ResetBtnWindowState::IDLE);
        }
    }
    logger_->trace("Waiting reset button window thread to stop");
    windowThread_.join();
    logger_->trace("Reset button window thread stopped");
    running_ = false;
    std::lock_guard window(windowMutex_);
    stopRequested_ = false;
}

void ResetButtonManager::setState(ResetBtnWindowState::Enum state) {
    state_ = state;
    logger_->trace() << "Reset button window state changed to " << ResetBtnWindowState::Name(state);
    if (callback_) {
        callback_(state);
    }
}

}  // namespace qim::hmi
