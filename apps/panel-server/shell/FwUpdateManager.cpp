#include "apps/panel-server/shell/FwUpdateManager.h"

#include <algorithm>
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

bool FwUpdateManager::busy() const { return thread_.isRunning(); }

std::optional<std::uint64_t> FwUpdateManager::uploadRoom() const {
    return tmpFiles_.room().room(tmpFiles_.fwUploadFolder());
}

std::shared_ptr<StoredBody> FwUpdateManager::createUploadStore(const JwtManager* jwt) {
    return std::make_shared<FwUploadStore>(tmpFiles_.createFwUploadFile(std::ios::out | std::ios::binary),
                                           jwt);
}

std::shared_ptr<StoredBody> FwUpdateManager::createUploadStore(std::uint64_t length,
                                                               std::optional<std::uint64_t>& room,
                                                               const JwtManager* jwt) {
    auto grant = tmpFiles_.room().reserve(tmpFiles_.fwUploadFolder(), length, room);
    if (!grant) {
        return nullptr;
    }
    return std::make_shared<FwUploadStore>(
        tmpFiles_.createFwUploadFile(std::ios::out | std::ios::binary), jwt, length,
        [grant = std::move(grant)](std::uint64_t bytes) { grant->settle(bytes); });
}

int FwUpdateManager::UploadWriteError(const std::shared_ptr<StoredBody>& stored) {
    const auto* upload = dynamic_cast<const FwUploadStore*>(stored.get());
    return upload != nullptr && upload->state() == FwUploadStore::State::WriteFailed ? upload->writeError()
                                                                                     : 0;
}

foundation::ReusableThreadResult::Enum FwUpdateManager::startFwUpdateProcess(
    const std::shared_ptr<StoredBody>& stored) {
    const auto* upload = dynamic_cast<const FwUploadStore*>(stored.get());
    const std::function<std::optional<std::shared_ptr<ExtFile>>()> precondition = [&] {
        return storedUpload(upload);
    };
    return thread_.start(false, *logger_, precondition, &FwUpdateManager::installThread, this);
}

foundation::ReusableThreadResult::Enum FwUpdateManager::startFwUpdateProcess(const std::string& firmware) {
    if (thread_.isRunning()) {
        return foundation::ReusableThreadResult::BUSY;  // the new body is not written
    }
    const auto stored = createUploadStore();
    stored->write(firmware.data(), firmware.size());
    stored->finish();
    return startFwUpdateProcess(stored);
}

// The upload's file once it is whole, or what kept it from being stored.
std::optional<std::shared_ptr<ExtFile>> FwUpdateManager::storedUpload(const FwUploadStore* stored) {
    setStatus(FwUpdateStatus::Uploading);
    switch (stored != nullptr ? stored->state() : FwUploadStore::State::NotCreated) {
        case FwUploadStore::State::NotCreated:
            logger_->warn("Failed to create temporary file for firmware upload");
            break;
        case FwUploadStore::State::NotOpen:
            logger_->warn("Temporary file for firmware upload is not open:" + stored->file()->getPath());
            break;
        case FwUploadStore::State::WriteFailed:
            logger_->warn("Failed to write firmware binary to temporary file: " + stored->file()->getPath());
            break;
        case FwUploadStore::State::TokenEnded:
            logger_->warn("Firmware upload dropped: its token was ended while it arrived");
            break;
        case FwUploadStore::State::Stored:
            return stored->file();
    }
    setStatus(FwUpdateStatus::Failed);
    return std::nullopt;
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
