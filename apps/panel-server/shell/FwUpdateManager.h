#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "apps/panel-server/shell/CommandRunner.h"
#include "apps/panel-server/shell/FwUploadStore.h"
#include "apps/panel-server/shell/StoredBody.h"
#include "apps/panel-server/shell/TmpFileManager.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/thread/ReusableThread.h"
#include "foundation/util/ExtFile.h"

namespace qim::panel {

class GlobalInfoState;
class JwtManager;

// The progress of a firmware update, as GET /firmware/status and the websocket show it.
struct FwUpdateStatus {
    enum Enum : int { NoUpdate = 0, Uploading = 1, Installing = 2, RebootNeeded = 3, Failed = 4 };

    // "noUpdate", "uploading", "installing", "rebootNeeded", "failed"; the empty text for another value.
    static std::string ToString(int value);
    // {"status": ToString(status)}.
    static nlohmann::json ToJson(int status);
};

// Where every change of the update status is pushed to the browsers (the websocket).
class IFwUpdateStatusPush {
public:
    virtual ~IFwUpdateStatusPush() = default;
    virtual void sendFwUpdateStatusEvent(FwUpdateStatus::Enum status) = 0;
};

// The RAUC updater of the operating system, run as "<program> install <bundle>" within kInstallLimit.
class RaucUpdater {
public:
    static constexpr std::chrono::minutes kInstallLimit{30};

    // program: a path, normally the one in the program folder (a stub there in tests).
    explicit RaucUpdater(std::string program) : program_(std::move(program)) {}
    // The command's run (status 0: installed, active after the next reboot).
    CommandRunner::Result install(const std::string& bundlePath, CommandRunner& commands,
                                  const foundation::AbsLogger& logger) const;

private:
    std::string program_;
};

// Installs an uploaded firmware bundle: stores it as a temporary file, runs the updater on a worker
// thread, pushes every change of the status and, once installed, marks the appliance as needing a reboot.
// It never reboots by itself.
class FwUpdateManager : public foundation::AbsManager {
public:
    FwUpdateManager(const foundation::AbsLogger& rootLogger, TmpFileManager& tmpFiles,
                    GlobalInfoState& globalInfo, CommandRunner& commands, RaucUpdater updater);
    // Joins an update still running.
    ~FwUpdateManager() override = default;

    bool init() override { return true; }

    // Null: changes are not pushed.
    void setPush(IFwUpdateStatusPush* push);

    // A new temporary ".raucb" file in the firmware folder that an upload is written to as it arrives
    // (for the server's storeBody); what fails is reported by startFwUpdateProcess. jwt (when given)
    // binds it to its request's token, which it checks at every write.
    std::shared_ptr<StoredBody> createUploadStore(const JwtManager* jwt = nullptr);
    // The same for an upload declaring length bytes: the room for it is reserved from now until its
    // body has been written (or the store is dropped), so that uploads received at once never pass the
    // partition's room together. Null when the room left beside the uploads being received is smaller
    // (room then says what it is), or when the partition's free space cannot be read (room none).
    std::shared_ptr<StoredBody> createUploadStore(std::uint64_t length, std::optional<std::uint64_t>& room,
                                                  const JwtManager* jwt = nullptr);
    // Why the upload's bundle could not be written: the system's error number (ENOSPC: the partition is
    // full), or 0 when it was written or is no upload store of this manager.
    static int UploadWriteError(const std::shared_ptr<StoredBody>& stored);

    // STARTED: the bundle is stored and being installed. BUSY: an update still runs, nothing changed
    // (the stored file is deleted with its last reference). FAILED: the bundle could not be stored
    // (status Failed, logged); a body that is no upload store of this manager counts as one whose file
    // could not be created.
    foundation::ReusableThreadResult::Enum startFwUpdateProcess(const std::shared_ptr<StoredBody>& stored);
    // The same for a bundle in memory: written to its file first.
    foundation::ReusableThreadResult::Enum startFwUpdateProcess(const std::string& firmware);
    // Read without waiting for a change in progress.
    FwUpdateStatus::Enum getStatus() const { return status_.load(); }
    // An update is being stored or installed: a new upload would be answered BUSY. False from the
    // moment its last status (rebootNeeded or failed) is pushed.
    bool busy() const { return updating_.load(); }
    // What may still be written to the firmware folder's partition (the partition's account, DataRoom:
    // the stores' margin and the room held for other writers kept); none when it cannot be read.
    std::optional<std::uint64_t> uploadRoom() const;

private:
    std::optional<std::shared_ptr<ExtFile>> storedUpload(const FwUploadStore* stored);
    static void installThread(const std::shared_ptr<ExtFile>& file, FwUpdateManager* manager);
    // The update's last status.
    FwUpdateStatus::Enum installFirmware(const ExtFile& file);
    // Compare, store and push are one step, so the pushes leave in the order of the changes; with
    // `last`, the update ends in the same step (a new one may begin once its last status is out).
    void setStatus(FwUpdateStatus::Enum status, bool last = false);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    TmpFileManager& tmpFiles_;
    GlobalInfoState& globalInfo_;
    CommandRunner& commands_;
    RaucUpdater updater_;
    std::atomic<FwUpdateStatus::Enum> status_{FwUpdateStatus::NoUpdate};
    std::atomic<bool> updating_{false};  // from a start to its last status, under mutex_
    std::mutex mutex_;
    IFwUpdateStatusPush* push_ = nullptr;
    // Last, so that a running update is joined while everything it uses still exists.
    foundation::ReusableThread thread_;
};

}  // namespace qim::panel
