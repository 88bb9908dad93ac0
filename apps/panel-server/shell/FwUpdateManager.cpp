/*
 * Takes a firmware bundle from upload to installation, one update at a time. createUploadStore
 * supplies the file for the body, with its room reserved when the length is known.
 * startFwUpdateProcess then claims updating_, has storedUpload check the store and starts
 * installThread, which runs the updater and sets the last status. Status changes go through
 * setStatus under mutex_; status_ and updating_ are atomics, so getStatus and busy read them
 * without that lock.
 */
#include "apps/panel-server/shell/FwUpdateManager.h"

#include <algorithm>
#include <array>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/panel-server/shell/GlobalInfoState.h"
#include "foundation/logger/LogLevel.h"

namespace qim::panel {

namespace {
// Indexed by FwUpdateStatus::Enum, so the order must follow its values: 3 gives "rebootNeeded".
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

CommandRunner::Result RaucUpdater::install(const std::string& bundlePath, CommandRunner& commands,
                                           const foundation::AbsLogger& logger) const {
    return commands.run({program_, "install", bundlePath}, kInstallLimit, logger);
}

FwUpdateManager::FwUpdateManager(const foundation::AbsLogger& rootLogger, TmpFileManager& tmpFiles,
                                 GlobalInfoState& globalInfo, CommandRunner& commands, RaucUpdater updater)
    : logger_(rootLogger.createSubLogger("fwUpdate", foundation::LogLevel::TRACE)),
      tmpFiles_(tmpFiles),
      globalInfo_(globalInfo),
      commands_(commands),
      updater_(std::move(updater)) {}

void FwUpdateManager::setPush(IFwUpdateStatusPush* push) {
    // The lock setStatus pushes under: once setPush returns, no push to the former receiver is
    // still running.
    std::lock_guard<std::mutex> lock(mutex_);
    push_ = push;
}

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
    // The grant moves into the callback and lives as long as that does; each call settles the
    // bytes it is told, and destroying the callback gives back what is left.
    return std::make_shared<FwUploadStore>(
        tmpFiles_.createFwUploadFile(std::ios::out | std::ios::binary), jwt, length,
        [grant = std::move(grant)](std::uint64_t bytes) { grant->settle(bytes); });
}

int FwUpdateManager::UploadWriteError(const std::shared_ptr<StoredBody>& stored) {
    // A null body or one of another type casts to null and so yields 0.
    const auto* upload = dynamic_cast<const FwUploadStore*>(stored.get());
    return upload != nullptr && upload->state() == FwUploadStore::State::WriteFailed ? upload->writeError()
                                                                                     : 0;
}

foundation::ReusableThreadResult::Enum FwUpdateManager::startFwUpdateProcess(
    const std::shared_ptr<StoredBody>& stored) {
    const auto* upload = dynamic_cast<const FwUploadStore*>(stored.get());
    {
        // Test and claim share one lock, so of two starts at once only one passes; the other gets
        // BUSY before it touches the status or the thread.
        std::lock_guard<std::mutex> lock(mutex_);
        if (updating_.load()) {
            return foundation::ReusableThreadResult::BUSY;
        }
        updating_.store(true);
    }
    // Supplies the file that installThread receives, or none when the upload is unusable. It
    // captures a local by reference, so it is valid only during the call to start.
    const std::function<std::optional<std::shared_ptr<ExtFile>>()> precondition = [&] {
        return storedUpload(upload);
    };
    // The thread of the update before has pushed its last status: it is only ending.
    const auto started = thread_.start(true, *logger_, precondition, &FwUpdateManager::installThread, this);
    // Without a started thread no installThread will clear the claim, so it is released here;
    // otherwise every later update would be answered BUSY.
    if (started != foundation::ReusableThreadResult::STARTED) {
        std::lock_guard<std::mutex> lock(mutex_);
        updating_.store(false);
    }
    return started;
}

foundation::ReusableThreadResult::Enum FwUpdateManager::startFwUpdateProcess(const std::string& firmware) {
    // Only spares writing a bundle that would be turned away; the binding test is the one under
    // mutex_ in the other overload.
    if (busy()) {
        return foundation::ReusableThreadResult::BUSY;  // the new body is not written
    }
    const auto stored = createUploadStore();
    stored->write(firmware.data(), firmware.size());
    stored->finish();
    return startFwUpdateProcess(stored);
}

// The upload's file once it is whole, or what kept it from being stored.
std::optional<std::shared_ptr<ExtFile>> FwUpdateManager::storedUpload(const FwUploadStore* stored) {
    // Also makes a repeated failure visible: Failed, Uploading, Failed are two changes and two
    // pushes, whereas Failed after Failed would be dropped by setStatus.
    setStatus(FwUpdateStatus::Uploading);
    // A null store is mapped to NotCreated, so the cases that call stored->file() never see a null
    // pointer.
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
    // Stands if installFirmware throws, so a caught exception still ends the update with a last
    // status.
    FwUpdateStatus::Enum last = FwUpdateStatus::Failed;
    try {
        last = manager->installFirmware(*file);
    } catch (const std::exception& e) {
        manager->logger_->error() << "Firmware update failed: " << e.what();
    }
    manager->logger_->trace("End of thread for firmware update process." + ThisThreadId());
    // Must stay the last step: it clears updating_, after which another start may claim the
    // manager and reuse thread_.
    manager->setStatus(last, true);
}

FwUpdateStatus::Enum FwUpdateManager::installFirmware(const ExtFile& file) {
    setStatus(FwUpdateStatus::Installing);
    const auto run = updater_.install(file.getAbsolutePath(), commands_, *logger_);
    logger_->trace(run.output);
    if (!run.succeeded()) {
        logger_->warn() << "Failed to execute rauc command for firmware update."
                        << (run.timedOut() ? " " + CommandRunner::LateText(run.command, run.limit) + "."
                                           : std::string());
        return FwUpdateStatus::Failed;
    }
    // Set before the status is returned, so the reboot mark is in place when installThread pushes
    // RebootNeeded.
    globalInfo_.setRebootNeeded();
    return FwUpdateStatus::RebootNeeded;
}

void FwUpdateManager::setStatus(FwUpdateStatus::Enum status, bool last) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Comes before the comparison, so the update ends even when its last status equals the current
    // one and nothing is pushed.
    if (last) {
        updating_.store(false);
    }
    if (status_.load() == status) {
        return;
    }
    status_.store(status);
    // Runs with mutex_ held, so the receiver must not call setPush or startFwUpdateProcess from
    // here, as the mutex is not recursive; getStatus and busy take no lock and already show the
    // new values.
    if (push_ != nullptr) {
        push_->sendFwUpdateStatusEvent(status);
    }
}

}  // namespace qim::panel
