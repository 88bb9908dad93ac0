#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {

// Result of ReusableThread::start.
struct ReusableThreadResult {
    enum Enum {
        STARTED = 0,  // a new task thread was started
        BUSY = 1,     // the previous task still runs and the caller did not want to wait
        FAILED = 2,   // no task thread could be made (the producer gave no value)
    };
};

// Runs one task at a time, each on a fresh thread; a start while the previous task runs is refused or
// waits. The logger given to start must outlive the task: an exception that escapes the task is logged
// on it (ERROR "Exception caught: " and its text) instead of ending the process.
class ReusableThread {
public:
    ReusableThread() = default;
    virtual ~ReusableThread();
    ReusableThread(const ReusableThread&) = delete;
    ReusableThread& operator=(const ReusableThread&) = delete;

    // Starts function(args...) on a new thread. (The constraint leaves a producer call to the form below.)
    template <typename F, typename... Args,
              typename = std::enable_if_t<std::is_invocable_v<std::decay_t<F>, std::decay_t<Args>...>>>
    ReusableThreadResult::Enum start(bool waitForPrevious, const AbsLogger& logger, F&& function,
                                     Args&&... args) {
        return startThread(waitForPrevious, logger, [&]() -> std::optional<std::thread> {
            return MakeTask(logger, std::forward<F>(function), std::forward<Args>(args)...);
        });
    }

    // The producer runs on the caller's thread once the previous task has ended; with a value v the new
    // thread runs function(v, args...), without one WARN "Precondition failed: " and FAILED.
    template <typename T, typename F, typename... Args>
    ReusableThreadResult::Enum start(bool waitForPrevious, const AbsLogger& logger,
                                     const std::function<std::optional<T>()>& producer, F&& function,
                                     Args&&... args) {
        return startThread(waitForPrevious, logger, [&]() -> std::optional<std::thread> {
            std::optional<T> value = producer();
            if (!value) {
                logger.warn("Precondition failed: ");
                return std::nullopt;
            }
            return MakeTask(logger, std::forward<F>(function), std::move(*value),
                            std::forward<Args>(args)...);
        });
    }

    // True from a start until the task function has returned.
    bool isRunning() const;

private:
    using Maker = std::function<std::optional<std::thread>()>;

    ReusableThreadResult::Enum startThread(bool waitForPrevious, const AbsLogger& logger, const Maker& maker);

    // The arguments are copied as std::thread copies them; the task's edge catches what escapes.
    template <typename F, typename... Args>
    static std::thread MakeTask(const AbsLogger& logger, F&& function, Args&&... args) {
        return std::thread(
            [log = &logger, fn = std::decay_t<F>(std::forward<F>(function)),
             bound = std::tuple<std::decay_t<Args>...>(std::forward<Args>(args)...)]() mutable {
                try {
                    std::apply(std::move(fn), std::move(bound));
                } catch (const std::exception& e) {
                    LogEscaped(*log, e.what());
                } catch (...) {
                    LogEscaped(*log, "unknown exception");
                }
            });
    }
    static void LogEscaped(const AbsLogger& logger, const char* what) noexcept;

    std::thread task_;
    std::thread watcher_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    // Kept apart from task_, which the watcher joins concurrently.
    std::thread::id taskId_;
};

}  // namespace qim::foundation
