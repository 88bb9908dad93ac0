#include "apps/panel-server/shell/FwUpdateManager.h"

#include <array>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/panel-server/shell/GlobalInfoState.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/sys/SystemManager.h"

namespace qim::panel {

namespace {
constexpr std::array<const char*, 5> kStatusTexts = {"noUpdate", "uploading", "installing", "rebootNeeded",
                                                     "failed"};

std::string ThisThreadId() {
    std::ostringstream id;
    id << std::this_thread::get_id();
    return id.str();
}
}  // namespace

std::string FwUpdateStatus::ToString(int value) {
    if (value < 0 || static_cast<std::size_t>(value) >= kStatusTexts.size()) {
        return "";
    }
    return kStatusTexts[static_cast<std::size_t>(value)];
}

nlohmann::json FwUpdateStatus::ToJson(int status) { return {{"status", ToString(status)}}; }

int RaucUpdater::install(const std::string& bundlePath, std::ostream& out,
                         const foundation::AbsLogger& logger) const {
    return foundation::SystemManager::ExecuteCommandLine({program_, "install", bundlePath}, out, logger);
}

FwUpdateManager::FwUpdateManager(const foundation::AbsLogger& rootLogger, TmpFileManager& tmpFiles,
                                 GlobalInfoState& globalInfo, RaucUpdater updater)
    : logger_(rootLogger.createSubLogger("fwUpdate", foundation::LogLevel::TRACE)),
      tmpFiles_(tmpFiles),
      globalInfo_(globalInfo),
      updater_(std::move(updater)) {}

void FwUpdateManager::setPush(IFwUpdateStatusPush* push) {
    std::lock_guard<std::mutex> lock(mutex_);
    push_ = push;
}

foundation::ReusableThreadResult::Enum FwUpdateManager::startFwUpdateProcess(const std::string& firmware) {
    const std::function<std::optional<std::shared_ptr<ExtFile>>()> precondition = [&] {
        return writeUpload(firmware);
    };
    return thread_.start(false, *logger_, precondition, &FwUpdateManager::installThread, this);
}

std::optional<std::shared_ptr<ExtFile>> FwUpdateManager::writeUpload(const std::string& firmware) {
    setStatus(FwUpdateStatus::Uploading);
    auto file = tmpFiles_.createFwUploadFile(std::ios::out | std::ios::binary);
    if (!file) {
        logger_->warn("Failed to create temporary file for firmware upload");
        setStatus(FwUpdateStatus::Failed);
        return std::nullopt;
    }
    if (!file->isOpen()) {
        logger_->warn("Temporary file for firmware upload is not open:" + file->getPath());
        setStatus(FwUpdateStatus::Failed);
        return std::nullopt;
    }
    auto& stream = file->stream();
    stream.write(firmware.data(), static_cast<std::streamsize>(firmware.size()));
    stream.flush();
    if (stream.bad()) {
        logger_->warn("Failed to write firmware binary to temporary file: " + file->getPath());
        setStatus(FwUpdateStatus::Failed);
        return std::nullopt;
    }
    file->close();
    return file;
}

void FwUpdateManager::installThread(const std::shared_ptr<ExtFile>& file, FwUpdateManager* manager) {
    manager->logger_->trace("Start thread for firmware update process." + ThisThreadId());
    manager->installFirmware(*file);
    manager->logger_->trace("End of thread for firmware update process." + ThisThreadId());
}

bool FwUpdateManager::installFirmware(const ExtFile& file) {
    setStatus(FwUpdateStatus::Installing);
    std::ostringstream output;
    const int status = updater_.install(file.getAbsolutePath(), output, *logger_);
    logger_->trace(output.str());
    if (status != 0) {
        setStatus(FwUpdateStatus::Failed);
        logger_->warn("Failed to execute rauc command for firmware update.");
        return false;
    }
    globalInfo_.setRebootNeeded();
    setStatus(FwUpdateStatus::RebootNeeded);
    return true;
}

void FwUpdateManager::setStatus(FwUpdateStatus::Enum status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_.load() == status) {
        return;
    }
    status_.store(status);
    if (push_ != nullptr) {
        push_->sendFwUpdateStatusEvent(status);
    }
}

}  // namespace qim::panel
