#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "apps/panel-server/shell/BodySource.h"
#include "apps/panel-server/shell/TmpFileManager.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/util/ExtFile.h"

namespace qim::panel {

// Produces the system-log archive for download: the operating system's bundle script writes it into a
// temporary file, which is then sent from its file as the client takes it (the file is deleted at once,
// open until the answer is out). One export at a time; a second one is refused at once.
class SystemLogsManager : public foundation::AbsManager {
public:
    enum Result : int { Done = 0, AlreadyRunning = 1, Failed = 2 };

    // bundler: the bundle script's path, normally the one in the program folder (a stub there in tests).
    SystemLogsManager(const foundation::AbsLogger& rootLogger, TmpFileManager& tmpFiles, std::string bundler);
    ~SystemLogsManager() override = default;

    bool init() override { return true; }

    // Done: archive reads the whole archive; otherwise it is null (the failing step is logged).
    int exportLogs(std::shared_ptr<BodySource>& archive);
    // The current UTC time ("{:%FT%TZ}") followed by "_system_logs_export.tgz": the download's name.
    static std::string ExportFileName();

private:
    bool runBundler(const ExtFile& file) const;

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    TmpFileManager& tmpFiles_;
    std::string bundler_;
    std::mutex exportLock_;  // only ever tried
};

}  // namespace qim::panel
