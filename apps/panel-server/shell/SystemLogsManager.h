#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apps/panel-server/shell/BodySource.h"
#include "apps/panel-server/shell/TmpFileManager.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/util/ExtFile.h"

namespace qim::panel {

// Produces the system-log archive for download: the operating system's bundle script writes it into a
// temporary file, which is then sent from its file as the client takes it (the file is deleted once no
// answer reads it any more). One bundle is made at a time: an export that comes meanwhile waits for it,
// and every export within kShareFor of a bundle's making that is still being sent gets that same file,
// so that downloads at once hold one file. A new bundle first takes its room from the data partition's
// account (the last bundle's size and a quarter, kFirstBundleRoom for the first): none (NoRoom) when it
// does not fit, nothing written.
class SystemLogsManager : public foundation::AbsManager {
public:
    enum Result : int { Done = 0, NoRoom = 1, Failed = 2 };
    static constexpr std::chrono::seconds kShareFor{60};
    static constexpr std::uint64_t kFirstBundleRoom = 8 * 1024 * 1024;

    // bundler: the bundle script's path, normally the one in the program folder (a stub there in tests).
    SystemLogsManager(const foundation::AbsLogger& rootLogger, TmpFileManager& tmpFiles, std::string bundler);
    ~SystemLogsManager() override = default;

    bool init() override { return true; }

    // Done: archive reads the whole archive; otherwise it is null (the failing step is logged). NoRoom:
    // room says what the partition has for it (none: its free space cannot be read), need what it asked.
    int exportLogs(std::shared_ptr<BodySource>& archive, std::optional<std::uint64_t>& room,
                   std::uint64_t& need);
    // The current UTC time ("{:%FT%TZ}") followed by "_system_logs_export.tgz": the download's name.
    static std::string ExportFileName();

private:
    bool runBundler(const ExtFile& file) const;

    // A bundle made, shared by the answers that read it.
    struct Bundle {
        std::shared_ptr<ExtFile> file;
        std::chrono::steady_clock::time_point made;
    };

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    TmpFileManager& tmpFiles_;
    std::string bundler_;
    std::mutex exportLock_;  // held while a bundle is made
    std::weak_ptr<const Bundle> last_;
    // The exports waiting for the bundle being made, and that bundle kept for them until the last one
    // took it (the first answer may be sent whole before they get the lock).
    std::atomic<std::size_t> waiting_{0};
    std::shared_ptr<const Bundle> forWaiting_;
    std::uint64_t lastBytes_ = 0;
};

}  // namespace qim::panel
