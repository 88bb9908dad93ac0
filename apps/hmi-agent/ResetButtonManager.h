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
//
// Edges only say that the line moved: the manager waits until the line has been quiet for the debounce
// time, reads its level and acts on a change of it, on a thread of its own. A press and its release are
// so always seen as a pair, however the contact bounces, and a tap shorter than the debounce time is no
// press at all. The windows are timed from the first edge of the press, and a release counts in the
// window that was open at its first edge: the next window is not announced while edges that came
// before its opening are still settling, so a release at a boundary shows one window or the other.
class ResetButtonManager : public foundation::AbsManager {
public:
    using Clock = std::chrono::steady_clock;
    using StateCallback = std::function<void(ResetBtnWindowState::Enum)>;
    // The time the debounce and the windows are measured on, and edges' time stamps are read against:
    // the steady clock's, which the kernel stamps edges with, when none is given. A test moves its own
    // by hand, then calls onClockMoved.
    using Now = std::function<Clock::time_point()>;
    static constexpr std::chrono::milliseconds kDebounce{100};

    // Without a source, the GPIO line "PH14". The source is stopped before the manager goes.
    explicit ResetButtonManager(const foundation::AbsLogger& logger,
                                std::unique_ptr<IButtonEdgeSource> source = nullptr,
                                ResetWindowTimes times = {}, Now now = {});
    ~ResetButtonManager() override;

    // False (after "GPIO not found" or "GPIO initialization failed") when the button cannot be watched.
    bool init() override;
    bool setStateCallback(StateCallback callback);
    // Called by the edge source: the level is read once the line has settled.
    void onEdge(const ButtonEdge& edge);
    // The given clock moved: the debounce and the windows are measured again.
    void onClockMoved();

private:
    // Waits on wake with lock held until the clock reaches deadline or done holds; done's answer.
    template <class Done>
    bool waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                   Clock::time_point deadline, Done done);

    // The settling thread: waits for edges, then for the line to be quiet, then acts on its level.
    void runSettle();
    void onSettled(bool pressed, Clock::time_point firstEdge);
    void startWindow(Clock::time_point pressedAt);
    void stopWindow(Clock::time_point releasedAt);
    void runWindow(Clock::time_point t0);
    // With the window mutex held.
    void setState(ResetBtnWindowState::Enum state);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::unique_ptr<IButtonEdgeSource> source_;
    ResetWindowTimes times_;
    Now now_;
    StateCallback callback_;
    ResetBtnWindowState::Enum state_ = ResetBtnWindowState::IDLE;
    // Guarded by settleMutex_: edges not yet settled, the first and last of them, the last edge's
    // direction (used when the level cannot be read) and the end of the settling thread.
    bool unsettled_ = false;
    Clock::time_point firstEdge_;
    Clock::time_point lastEdge_;
    bool lastEdgePressed_ = false;
    bool settleEnd_ = false;
    // Only the settling thread uses it: the settled level last acted on.
    bool pressed_ = false;
    std::mutex settleMutex_;
    std::condition_variable settleWake_;
    std::thread settleThread_;
    std::thread windowThread_;
    // Guarded by pressMutex_: a window thread was started and not yet joined, and its press's time.
    bool running_ = false;
    Clock::time_point pressedAt_;
    bool stopRequested_ = false;
    // Guarded by windowMutex_ (set with settleMutex_ held as well): the first edge of the edges not
    // yet acted on, which may be a release; none once the settling thread has acted on them.
    std::optional<Clock::time_point> unsettledSince_;
    std::mutex pressMutex_;
    std::mutex windowMutex_;
    std::condition_variable windowWake_;
};

}  // namespace qim::hmi
