#pragma once

#include <cstdint>
#include <functional>
#include <ios>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/panel-server/shell/DataRoom.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/util/ExtFile.h"

namespace qim::panel {

// Owns panel-server's two folders of temporary files (firmware uploads, log exports) and hands out
// uniquely named files in them, each deleted from disk with its last reference. The folders are emptied
// at start and at the end, so nothing of an interrupted upload or export survives a restart.
class TmpFileManager : public foundation::AbsManager {
public:
    // The steady clock's count in nanoseconds, which names the files.
    using Clock = std::function<std::int64_t()>;

    explicit TmpFileManager(const foundation::AbsLogger& rootLogger, Clock clock = {});
    // Empties the folders again; files still referenced elsewhere keep their logger, which is the root's.
    ~TmpFileManager() override;

    // Empties and re-creates both folders; true (a folder that cannot be made shows at the first file).
    bool init() override;
    void cleanFolders();

    // A new file opened in mode, or empty when it cannot be opened (the file's own ERROR line).
    std::shared_ptr<ExtFile> createTmpFile(const std::string& folder, const std::string& extension,
                                           std::ios_base::openmode mode);
    // A new file bound to its path and not opened: nothing is on disk until someone writes it.
    std::shared_ptr<ExtFile> createTmpFile(const std::string& folder, const std::string& extension);

    std::shared_ptr<ExtFile> createFwUploadFile(std::ios_base::openmode mode);
    std::shared_ptr<ExtFile> createSysLogsExportFile();

    const std::string& fwUploadFolder() const { return folders_[0]; }
    const std::string& sysLogsExportFolder() const { return folders_[1]; }
    // The account of the data partition's room, which every writer there asks first.
    DataRoom& room() const { return room_; }

private:
    template <class Make>
    std::shared_ptr<ExtFile> create(const std::string& folder, const std::string& extension, Make&& make);
    std::string buildTmpFilePath(const std::string& folder, const std::string& extension);
    bool isPathInUse(const std::string& path);
    void trackFile(const std::shared_ptr<ExtFile>& file);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    // The files' own logger: it outlives any file a thread may still hold.
    const foundation::AbsLogger& fileLogger_;
    Clock clock_;
    std::vector<std::weak_ptr<ExtFile>> files_;
    std::vector<std::string> folders_;
    std::mutex mutex_;
    mutable DataRoom room_;
};

}  // namespace qim::panel
