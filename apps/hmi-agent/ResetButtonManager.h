#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "apps/hmi-agent/HmiState.h"
#include "apps/hmi-agent/IButtonEdgeSource.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::hmi {

// When the windows of a press open and close, counted from the press.
struct ResetWindowTimes {
    std::chrono::milliseconds reboot{5000};
    std::chrono::milliseconds factoryReset{10000};
    std::chrono::milliseconds close{15000};
};

// Turns presses and releases of the reset button into window states: held past the first time opens
// the reboot window, past the second the factory-reset window, past the third closes them again; a
// release inside a window fires it. The states go to one callback, which runs with the window lock held
// and must not call back into this manager.
class ResetButtonManager : public foundation::AbsManager {
public:
    using StateCallback = std::function<void(ResetBtnWindowState::Enum)>;
    static constexpr std::chrono::milliseconds kDebounce{100};

    // Without a source, the GPIO line "PH14".
    explicit ResetButtonManager(const foundation::AbsLogger& logger,
                                std::unique_ptr<IButtonEdgeSource> source = nullptr,
                                ResetWindowTimes times = {});
    ~ResetButtonManager() override;

    // False (after "GPIO not found" or "GPIO initialization failed") when the button cannot be watched.
    bool init() override;
    bool setStateCallback(StateCallback callback);
    // Called by the edge source; an edge less than the debounce time after the last accepted one is a
    // bounce and dropped.
    void onEdge(const ButtonEdge& edge);

private:
    void startWindow();
    void stopWindow();
    void runWindow();
    // With the window mutex held.
    void setState(ResetBtnWindowState::Enum state);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::unique_ptr<IButtonEdgeSource> source_;
    ResetWindowTimes times_;
    StateCallback callback_;
    ResetBtnWindowState::Enum state_ = ResetBtnWindowState::IDLE;
    std::optional<std::chrono::nanoseconds> lastAcceptedEdge_;
    std::thread windowThread_;
    bool running_ = false;
    bool stopRequested_ = false;
    std::mutex pressMutex_;
    std::mutex windowMutex_;
    std::condition_variable windowWake_;
};

}  // namespace qim::hmi
