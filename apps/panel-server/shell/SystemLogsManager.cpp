#include "apps/panel-server/shell/SystemLogsManager.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "foundation/logger/LogLevel.h"
#include "foundation/sys/SystemManager.h"
#include "foundation/util/TimeUtil.h"

namespace qim::panel {

SystemLogsManager::SystemLogsManager(const foundation::AbsLogger& rootLogger, TmpFileManager& tmpFiles,
                                     std::string bundler)
    : logger_(rootLogger.createSubLogger("sysLogsMngr", foundation::LogLevel::TRACE)),
      tmpFiles_(tmpFiles),
      bundler_(std::move(bundler)) {}

std::string SystemLogsManager::ExportFileName() {
    return foundation::TimeUtil::NowIso8601Utc() + "_system_logs_export.tgz";
}

int SystemLogsManager::exportLogs(std::shared_ptr<BodySource>& archive, std::optional<std::uint64_t>& room,
                                  std::uint64_t& need) {
    archive.reset();
    // An export that comes while a bundle is made waits for it, and then takes it.
    std::unique_lock<std::mutex> lock(exportLock_, std::try_to_lock);
    std::shared_ptr<const Bundle> waitedFor;
    if (!lock.owns_lock()) {
        logger_->debug("System logs export: waits for the bundle being made");
        ++waiting_;
        lock.lock();
        waitedFor = forWaiting_;
        if (--waiting_ == 0) {
            forWaiting_.reset();
        }
    }
    const auto now = std::chrono::steady_clock::now();
    if (const auto bundle = waitedFor ? waitedFor : last_.lock(); bundle && now - bundle->made < kShareFor) {
        archive = BodySource::OfFile(bundle->file->getPath(), bundle);
        if (archive) {
            logger_->trace("System logs export: the bundle being sent is sent again");
            return Done;
        }
    }
    need = lastBytes_ == 0 ? kFirstBundleRoom : lastBytes_ + lastBytes_ / 4;
    DataRoom& partition = tmpFiles_.room();
    auto grant = partition.reserve(tmpFiles_.sysLogsExportFolder(), need, room);
    if (!grant) {
        logger_->warn() << "System logs export refused: " << need / 1024 << " KiB asked, "
                        << (room ? std::to_string(*room / 1024) + " KiB" : std::string("an unknown room"))
                        << " left on the data partition";
        return NoRoom;
    }
    logger_->debug("Starting system logs export process");
    // Deleted once the last answer reading it is gone, whatever the result.
    const auto file = tmpFiles_.createSysLogsExportFile();
    if (!file) {
        logger_->warn("Failed to create temporary file for system logs export");
        return Failed;
    }
    if (!runBundler(*file)) {
        logger_->warn("System logs export process failed");
        return Failed;
    }
    std::error_code error;
    const auto bytes = std::filesystem::file_size(file->getPath(), error);
    lastBytes_ = error ? need : static_cast<std::uint64_t>(bytes);
    if (!partition.ended(grant, tmpFiles_.sysLogsExportFolder(), lastBytes_)) {
        room = 0;
        logger_->warn() << "System logs export dropped: its bundle of " << lastBytes_ / 1024
                        << " KiB took the data partition's last room";
        return NoRoom;
    }
    auto bundle = std::make_shared<const Bundle>(Bundle{file, now});
    archive = BodySource::OfFile(file->getPath(), bundle);
    if (!archive) {
        logger_->error("Failed to open exported logs file: " + file->getPath());
        return Failed;
    }
    last_ = bundle;
    if (waiting_ > 0) {
        forWaiting_ = bundle;
    }
    return Done;
}

bool SystemLogsManager::runBundler(const ExtFile& file) const {
    std::ostringstream output;
    const int status =
        foundation::SystemManager::ExecuteCommandLine({bundler_, file.getPath()}, output, *logger_);
    logger_->trace(output.str());
    // The bundler made the archive with the program's umask; it holds every log of the appliance.
    std::error_code error;
    std::filesystem::permissions(file.getPath(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, error);
    return status == 0;
}

}  // namespace qim::panel
