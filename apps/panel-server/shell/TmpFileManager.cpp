/*
 * Hands out uniquely named temporary files in two folders of its own, which init() empties and
 * recreates and the destructor removes. create() picks a name, makes the file and remembers it
 * under one lock. Files are remembered weakly, so tracking keeps none alive and serves only to
 * avoid giving out a name still in use.
 */
#include "apps/panel-server/shell/TmpFileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "foundation/base/Constants.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/util/FileUtil.h"

namespace qim::panel {

namespace fs = std::filesystem;

namespace {
std::int64_t SteadyCount() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The file made empty and readable by its owner alone, before anything opens it: an uploaded bundle and
// a log archive are nobody else's business, whatever the umask.
bool CreatePrivate(const std::string& path) {
    // O_EXCL fails on a path that already exists, a symbolic link included, so nothing already
    // there is opened or emptied. The 0600 mode holds from the first moment; a umask can only
    // narrow it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}
}  // namespace

TmpFileManager::TmpFileManager(const foundation::AbsLogger& rootLogger, Clock clock)
    : logger_(rootLogger.createSubLogger("tmpFile", foundation::LogLevel::TRACE)),
      fileLogger_(rootLogger),
      clock_(clock ? std::move(clock) : Clock(SteadyCount)),
      folders_{foundation::constants::DataDirectory() + "/fw_upload",
               foundation::constants::DataDirectory() + "/sys_logs_export"} {}

TmpFileManager::~TmpFileManager() { cleanFolders(); }

bool TmpFileManager::init() {
    cleanFolders();
    for (const auto& folder : folders_) {
        // A folder that cannot be prepared is only logged and init() still succeeds.
        std::error_code error;
        fs::create_directories(folder, error);
        if (!error) {
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
        }
        if (error) {
            logger_->warn() << "Failed to create folder '" << folder << "': " << error.message();
        }
    }
    return true;
}

void TmpFileManager::cleanFolders() {
    for (const auto& folder : folders_) {
        std::error_code error;
        // symlink_status looks at the link itself, so a dangling one is found and removed too, and
        // remove_all does not follow it to its target. An absent folder is passed over without a
        // warning.
        if (fs::exists(fs::symlink_status(folder, error))) {
            fs::remove_all(folder, error);
            if (error) {
                logger_->warn() << "Failed to remove folder '" << folder << "': " << error.message();
            }
        }
    }
}

template <class Make>
std::shared_ptr<ExtFile> TmpFileManager::create(const std::string& folder, const std::string& extension,
                                                Make&& make) {
    // Held from choosing the name until the file is tracked: two callers at the same clock count
    // would otherwise both find the name free.
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<ExtFile> file = make(buildTmpFilePath(folder, extension));
    if (file) {
        trackFile(file);
    }
    return file;
}

std::shared_ptr<ExtFile> TmpFileManager::createTmpFile(const std::string& folder,
                                                       const std::string& extension,
                                                       std::ios_base::openmode mode) {
    return create(folder, extension, [&](std::string path) -> std::shared_ptr<ExtFile> {
        if (!CreatePrivate(path)) {
            logger_->warn() << "Failed to create temporary file '" << path << "'";
            return nullptr;
        }
        auto file = ExtFile::CreateShared(path, mode, fileLogger_, true);
        // The empty file made above would stay behind if opening it failed.
        if (!file) {
            ::unlink(path.c_str());
        }
        return file;
    });
}

std::shared_ptr<ExtFile> TmpFileManager::createTmpFile(const std::string& folder,
                                                       const std::string& extension) {
    // Gives a path for another program to write, so CreatePrivate() is not used; for the log
    // archive SystemLogsManager::Make() narrows the permissions after the run.
    return create(folder, extension, [&](std::string path) {
        return ExtFile::CreateSharedClosed(std::move(path), fileLogger_, true);
    });
}

std::shared_ptr<ExtFile> TmpFileManager::createFwUploadFile(std::ios_base::openmode mode) {
    return createTmpFile(fwUploadFolder(), ".raucb", mode);
}

std::shared_ptr<ExtFile> TmpFileManager::createSysLogsExportFile() {
    return createTmpFile(sysLogsExportFolder(), ".tgz");
}

std::string TmpFileManager::buildTmpFilePath(const std::string& folder, const std::string& extension) {
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) {
        logger_->warn() << "Folder path '" << folder << "' is not managed by the TmpFileManager";
    }
    const std::string base = folder + "/" + std::to_string(clock_());
    std::string candidate = base + extension;
    // Both checks are needed: a tracked file may not be on disk yet, and one on disk may not be
    // tracked. If 5000.tgz is taken, 5000_1.tgz is tried next, then 5000_2.tgz.
    for (unsigned n = 1; isPathInUse(candidate) || fs::exists(candidate); ++n) {
        candidate = base + "_" + std::to_string(n) + extension;
    }
    return candidate;
}

// Call it with mutex_ held, as it also drops expired entries from files_ on its way.
bool TmpFileManager::isPathInUse(const std::string& path) {
    const std::string wanted = fs::absolute(path).string();
    // Two names of one existing file can only meet when the candidate exists; otherwise the texts
    // decide, and no comparison of two absent files is logged.
    const bool exists = fs::exists(path);
    for (auto it = files_.rbegin(); it != files_.rend();) {
        const auto file = it->lock();
        if (!file) {
            // A reverse iterator's base lies one past its element, hence the next() to reach the
            // one to erase. With A, B, C and B expired, erase returns C's position, whose reverse
            // is A: the walk goes on there without another step.
            it = std::make_reverse_iterator(files_.erase(std::next(it).base()));
            continue;
        }
        const std::string held = file->getAbsolutePath();
        if (held == wanted || (exists && foundation::FileUtil::IsPathEqual(held, wanted, *logger_))) {
            return true;
        }
        ++it;
    }
    return false;
}

void TmpFileManager::trackFile(const std::shared_ptr<ExtFile>& file) { files_.push_back(file); }

}  // namespace qim::panel
