#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apps/hmi-agent/IButtonEdgeSource.h"

namespace qim::hmi::testing {

// The folder of the LED class under a root: nine LED folders of plain attribute files, as the kernel
// would show them before anyone wrote them (no trigger, dark, maximum 255 unless given).
void MakeLedStandIn(const std::filesystem::path& root, std::map<std::string, int> maxBrightness = {});
// One attribute file of one LED, trimmed; empty when it cannot be read.
std::string ReadLedAttribute(const std::filesystem::path& root, const std::string& led,
                             const std::string& attribute);
void WriteLedAttribute(const std::filesystem::path& root, const std::string& led,
                       const std::string& attribute, const std::string& text);

// A plain-file boot-loader environment: the single-copy image (CRC-32 of the data area, then
// "name=value\0" entries, padded) at imagePath, and the libubootenv configuration line describing it
// at configPath. With badCrc, the stored CRC does not match.
void WriteUBootEnvironment(const std::filesystem::path& configPath, const std::filesystem::path& imagePath,
                           const std::map<std::string, std::string>& variables, bool badCrc = false,
                           std::size_t size = 0x4000);

// A reboot command for SystemManager: a script that appends one line to marker per run.
std::string WriteRebootStub(const std::filesystem::path& script, const std::filesystem::path& marker);
int CountLines(const std::filesystem::path& file);

// A steady clock's time that moves only when the test moves it.
class ManualClock {
public:
    std::chrono::steady_clock::time_point now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(std::chrono::steady_clock::duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// The reset button as a test drives it: each edge moves the line's level, and the level reads as the
// last edge left it. The line outlives the source (a test keeps it), so that edges can still be sent
// after the source has gone; they reach the callback only while the source listens, as a watcher
// thread's would, and stop waits for an edge being delivered.
class FakeEdgeSource : public IButtonEdgeSource {
public:
    struct Line {
        // An edge stamped now, or at the given time of the steady clock.
        void edge(bool pressed, std::optional<std::chrono::steady_clock::time_point> at = std::nullopt) {
            level = pressed;
            const auto stamp = at.value_or(std::chrono::steady_clock::now()).time_since_epoch();
            std::lock_guard lock(mutex);
            if (callback) {
                callback(ButtonEdge{pressed, std::chrono::duration_cast<std::chrono::nanoseconds>(stamp)});
            }
        }
        bool listening() {
            std::lock_guard lock(mutex);
            return static_cast<bool>(callback);
        }

        std::atomic<bool> level{false};
        std::mutex mutex;
        ButtonEdgeCallback callback;
    };

    bool open() override { return found; }
    bool listen(const ButtonEdgeCallback& cb) override {
        std::lock_guard lock(line->mutex);
        line->callback = cb;
        return listening;
    }
    void stop() override {
        std::lock_guard lock(line->mutex);
        line->callback = nullptr;
    }
    std::optional<bool> isPressed() override { return line->level.load(); }
    void edge(bool pressed, std::optional<std::chrono::steady_clock::time_point> at = std::nullopt) {
        line->edge(pressed, at);
    }

    bool found = true;
    bool listening = true;
    std::shared_ptr<Line> line = std::make_shared<Line>();
};

}  // namespace qim::hmi::testing
