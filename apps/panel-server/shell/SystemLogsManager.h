#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apps/panel-server/shell/BodySource.h"
#include "apps/panel-server/shell/CommandRunner.h"
#include "apps/panel-server/shell/DataRoom.h"
#include "apps/panel-server/shell/TmpFileManager.h"
#include "apps/panel-server/shell/WorkDone.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/thread/ReusableThread.h"
#include "foundation/util/ExtFile.h"

namespace qim::panel {

// Produces the system-log archive for download: the operating system's bundle script writes it into a
// temporary file, which is then sent from its file as the client takes it (the file is deleted once no
// answer reads it any more). One bundle is made at a time, on the manager's own thread, within
// kBundlerLimit: the downloads that come meanwhile wait for it in their connections (no thread held),
// and every download within kShareFor of a bundle's end that is still being sent gets that same file,
// so that downloads at once hold one file. A new bundle first takes its room from the data partition's
// account: at least the last bundle's size and a quarter (kFirstBundleRoom for the first), up to
// kMaxBundleRoom when the partition has it; none (NoRoom) when the least does not fit, nothing
// written. The bundler cannot write more than its room (a file-size limit on it): a bundle that reaches
// it is dropped (TooLarge), so the stores' margin is never taken.
class SystemLogsManager : public foundation::AbsManager {
public:
    enum Result : int { Done = 0, NoRoom = 1, Failed = 2, TooLarge = 3, TimedOut = 4 };
    static constexpr std::chrono::seconds kShareFor{60};
    static constexpr std::uint64_t kFirstBundleRoom = 8 * 1024 * 1024;
    static constexpr std::uint64_t kMaxBundleRoom = 64 * 1024 * 1024;
    static constexpr std::chrono::seconds kBundlerLimit{120};

    // One bundle, made once for the downloads at once. Its fields are written before `done` finishes
    // and only read after it has.
    struct Bundle {
        std::shared_ptr<WorkDone> done = std::make_shared<WorkDone>();
        Result result = Failed;
        std::shared_ptr<ExtFile> file;      // Done: the archive
        std::optional<std::uint64_t> room;  // NoRoom: what the partition had (none: unreadable)
        std::uint64_t asked = 0;            // NoRoom: the room asked; TooLarge: the room it had
        std::string command;                // TimedOut: the bundler's name and its limit
        std::chrono::milliseconds limit{0};
        std::chrono::steady_clock::time_point ended{};
    };

    // bundler: the bundle script's path, normally the one in the program folder (a stub there in tests).
    SystemLogsManager(const foundation::AbsLogger& rootLogger, TmpFileManager& tmpFiles,
                      CommandRunner& commands, std::string bundler);
    // Joins a bundle still being made (the commands are stopped first at the program's stop).
    ~SystemLogsManager() override = default;

    bool init() override { return true; }

    // The bundle of one download: the last one, still being sent, that ended within kShareFor; the one
    // being made; or a new one (its room taken, its making started). Its `done` may not have finished.
    std::shared_ptr<const Bundle> exportLogs();
    // A reader of a Done bundle's archive (it keeps the bundle); none when its file cannot be opened
    // (logged).
    std::shared_ptr<BodySource> archive(const std::shared_ptr<const Bundle>& bundle) const;
    // The current UTC time ("{:%FT%TZ}") followed by "_system_logs_export.tgz": the download's name.
    static std::string ExportFileName();

private:
    // The bundle's making, on the manager's thread; it ends by finishing the bundle's `done`.
    static void Make(std::shared_ptr<Bundle> bundle, std::shared_ptr<DataRoom::Grant> grant,
                     SystemLogsManager* manager);
    // What the bundler's run came to, its file kept only when Done.
    void settle(Bundle& bundle, const CommandRunner::Result& run, std::uint64_t granted);
    // A bundle that ended at once (a refusal, a failure before the bundler): finished already.
    static std::shared_ptr<const Bundle> EndedAt(std::shared_ptr<Bundle> bundle, Result result);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    TmpFileManager& tmpFiles_;
    CommandRunner& commands_;
    std::string bundler_;
    std::mutex mutex_;
    std::shared_ptr<const Bundle> making_;  // the bundle being made
    std::weak_ptr<const Bundle> last_;      // the last one made, while answers read it
    std::uint64_t lastBytes_ = 0;
    // Last, so that a bundle being made is joined while everything it uses still exists.
    foundation::ReusableThread thread_;
};

}  // namespace qim::panel
