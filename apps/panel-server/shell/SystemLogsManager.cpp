/*
 * Lets downloads that ask at once share one archive. exportLogs() decides under mutex_ whether a
 * caller joins the bundle being made, shares the last finished one or starts a new one; a new one
 * takes its room first, then its temporary file, then the thread. Make() runs the bundler there
 * and settle() turns the run into a result. Finishing `done` comes last, so a caller waits for it
 * before it reads the result or calls archive().
 */
#include "apps/panel-server/shell/SystemLogsManager.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "foundation/logger/LogLevel.h"
#include "foundation/util/TimeUtil.h"

namespace qim::panel {

SystemLogsManager::SystemLogsManager(const foundation::AbsLogger& rootLogger, TmpFileManager& tmpFiles,
                                     CommandRunner& commands, std::string bundler)
    : logger_(rootLogger.createSubLogger("sysLogsMngr", foundation::LogLevel::TRACE)),
      tmpFiles_(tmpFiles),
      commands_(commands),
      bundler_(std::move(bundler)) {}

std::string SystemLogsManager::ExportFileName() {
    return foundation::TimeUtil::NowIso8601Utc() + "_system_logs_export.tgz";
}

// Whoever calls this fills in room and asked beforehand, because finish() lets the readers go
// ahead at once.
std::shared_ptr<const SystemLogsManager::Bundle> SystemLogsManager::EndedAt(std::shared_ptr<Bundle> bundle,
                                                                            Result result) {
    bundle->result = result;
    bundle->file.reset();
    bundle->ended = std::chrono::steady_clock::now();
    bundle->done->finish();
    return bundle;
}

std::shared_ptr<const SystemLogsManager::Bundle> SystemLogsManager::exportLogs() {
    const std::lock_guard lock(mutex_);
    if (making_) {
        logger_->debug("System logs export: waits for the bundle being made");
        return making_;
    }
    // last_ is weak, so it locks only while something still holds the bundle. One that ended 45 s
    // ago and is still being sent is shared; at 70 s a new one is made even if the old one is
    // still being read.
    if (const auto last = last_.lock(); last && std::chrono::steady_clock::now() - last->ended < kShareFor) {
        logger_->trace("System logs export: the bundle being sent is sent again");
        return last;
    }
    auto bundle = std::make_shared<Bundle>();
    // The extra quarter allows for logs that grew: after a bundle of 40 MiB the next needs 50 MiB.
    const std::uint64_t need = lastBytes_ == 0 ? kFirstBundleRoom : lastBytes_ + lastBytes_ / 4;
    DataRoom& partition = tmpFiles_.room();
    const std::string& folder = tmpFiles_.sysLogsExportFolder();
    // As much as the partition can give, up to kMaxBundleRoom; at least what it needs.
    std::optional<std::uint64_t> room = partition.room(folder);
    std::shared_ptr<DataRoom::Grant> grant;
    if (room && *room >= need) {
        // With 30 MiB free and 8 MiB needed, all 30 are asked for; with 500 MiB free, 64. A need
        // above kMaxBundleRoom wins over it: a last bundle of 60 MiB asks for 75.
        grant = partition.reserve(folder, std::min(*room, std::max(need, kMaxBundleRoom)), room);
        if (!grant) {
            grant = partition.reserve(folder, need, room);  // another writer took some meanwhile
        }
    }
    if (!grant) {
        logger_->warn() << "System logs export refused: " << need / 1024 << " KiB asked, "
                        << (room ? std::to_string(*room / 1024) + " KiB" : std::string("an unknown room"))
                        << " left on the data partition";
        bundle->room = room;
        bundle->asked = need;
        return EndedAt(std::move(bundle), NoRoom);
    }
    logger_->debug("Starting system logs export process");
    // Deleted once the last answer reading it is gone, whatever the result.
    bundle->file = tmpFiles_.createSysLogsExportFile();
    if (!bundle->file) {
        logger_->warn("Failed to create temporary file for system logs export");
        return EndedAt(std::move(bundle), Failed);
    }
    making_ = bundle;
    // The thread of the bundle before has finished that bundle (making_ was reset): it is only ending.
    if (thread_.start(true, *logger_, &SystemLogsManager::Make, bundle, std::move(grant), this) !=
        foundation::ReusableThreadResult::STARTED) {
        // Left set, it would make later downloads join a bundle that no thread finishes.
        making_.reset();
        logger_->warn("System logs export process failed: its thread could not be started");
        return EndedAt(std::move(bundle), Failed);
    }
    return bundle;
}

void SystemLogsManager::Make(std::shared_ptr<Bundle> bundle, std::shared_ptr<DataRoom::Grant> grant,
                             SystemLogsManager* manager) {
    const foundation::AbsLogger& log = *manager->logger_;
    try {
        const std::uint64_t granted = grant->held();
        const auto run =
            manager->commands_.run({manager->bundler_, bundle->file->getPath()}, kBundlerLimit, log, granted);
        log.trace(run.output);
        // The bundler made the archive with the program's umask; it holds every log of the appliance.
        std::error_code error;
        std::filesystem::permissions(bundle->file->getPath(),
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, error);
        manager->settle(*bundle, run, granted);
    } catch (const std::exception& e) {
        // Caught here so that the steps below still run: without them making_ would stay set and
        // the waiting downloads would not be told.
        log.error() << "System logs export process failed: " << e.what();
        bundle->result = Failed;
        bundle->file.reset();
    }
    // What it wrote is on the partition now (or gone with its file).
    grant.reset();
    {
        const std::lock_guard lock(manager->mutex_);
        bundle->ended = std::chrono::steady_clock::now();
        // Only a Done bundle still has its file here, and only such a one is shared: after a
        // failure the next download starts afresh.
        if (bundle->result == Done) {
            std::error_code error;
            const auto bytes = std::filesystem::file_size(bundle->file->getPath(), error);
            manager->lastBytes_ = error ? manager->lastBytes_ : static_cast<std::uint64_t>(bytes);
            manager->last_ = bundle;
        }
        // Cleared under the same lock that sets last_, so no caller can find neither of them and
        // start a second bundle.
        manager->making_.reset();
    }
    bundle->done->finish();
}

// Needs no mutex_, since these fields are not read until `done` finishes. A timeout is told first,
// whatever was written; the size is judged before the exit status, so that a bundler failing at
// its size limit is told as TooLarge and not as Failed.
void SystemLogsManager::settle(Bundle& bundle, const CommandRunner::Result& run, std::uint64_t granted) {
    std::error_code error;
    const auto bytes = std::filesystem::file_size(bundle.file->getPath(), error);
    if (run.timedOut()) {
        bundle.result = TimedOut;
        bundle.command = run.command;
        bundle.limit = run.limit;
    } else if (!error && bytes >= granted) {
        // The bundler could write no further: what it wrote is cut short.
        logger_->warn() << "System logs export dropped: its bundle reached the " << granted / 1024
                        << " KiB the data partition could give it";
        // Reaching the grant exactly counts too, even after a successful run: 64 MiB written with
        // 64 MiB granted cannot be told from a cut archive.
        bundle.result = TooLarge;
        bundle.asked = granted;
    } else if (!run.succeeded()) {
        logger_->warn("System logs export process failed");
        bundle.result = Failed;
    } else if (error) {
        logger_->warn("Failed to read exported system logs from temporary file");
        bundle.result = Failed;
    } else {
        bundle.result = Done;
        return;
    }
    bundle.file.reset();  // nothing of it stays on the partition
}

// For a Done bundle only, once its `done` has finished: the other results leave the file pointer
// used here null.
std::shared_ptr<BodySource> SystemLogsManager::archive(const std::shared_ptr<const Bundle>& bundle) const {
    auto source = BodySource::OfFile(bundle->file->getPath(), bundle);
    if (!source) {
        logger_->error("Failed to open exported logs file: " + bundle->file->getPath());
    }
    return source;
}

}  // namespace qim::panel
