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

int SystemLogsManager::exportLogs(std::shared_ptr<BodySource>& archive) {
    archive.reset();
    std::unique_lock<std::mutex> lock(exportLock_, std::try_to_lock);
    if (!lock.owns_lock()) {
        logger_->trace("System logs export is already running");
        return AlreadyRunning;
    }
    logger_->debug("Starting system logs export process");
    // Released (and so deleted) before the lock, whatever the result.
    const auto file = tmpFiles_.createSysLogsExportFile();
    if (!file) {
        logger_->warn("Failed to create temporary file for system logs export");
        return Failed;
    }
    if (!runBundler(*file)) {
        logger_->warn("System logs export process failed");
        return Failed;
    }
    archive = BodySource::OfFile(file->getPath());
    if (!archive) {
        logger_->error("Failed to open exported logs file: " + file->getPath());
        return Failed;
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
