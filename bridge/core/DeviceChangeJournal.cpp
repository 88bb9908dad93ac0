/*
 * Keeps one empty marker file per device change, so that the file names alone tell which creations
 * and deletions never finished. A change runs begin, then either end, or keep followed later by
 * mended; interrupted reads the folder back and lists what is left to mend. Two sets of file names
 * guarded by mutex_ decide whether a file may go: open_ for changes running in this process, kept_
 * for those waiting for a mend. Both removal paths meet in removeUnheld, which deletes only a name
 * found in neither set.
 */
#include "bridge/core/DeviceChangeJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "foundation/base/Constants.h"
#include "foundation/util/HexUtil.h"
#include "foundation/util/StringUtil.h"

namespace qim::bridge::core {

namespace {

constexpr const char* kCreateSuffix = ".create";
constexpr const char* kDeleteSuffix = ".delete";
constexpr std::size_t kDevEuiDigits = 16;

// The text becomes part of a path, so the length and digit checks also keep out separators and
// dots: "../x" is refused.
bool IsDevEui(const std::string& text) {
    return text.size() == kDevEuiDigits && foundation::HexUtil::IsHexString(text);
}

// A new name in the folder reaches the disk once the folder is flushed.
bool SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

std::string DeviceChangeJournal::DefaultFolder() {
    return foundation::constants::BridgeDbFolder() + "/device-changes";
}

DeviceChangeJournal::DeviceChangeJournal(std::string folder) : folder_(std::move(folder)) {}

std::string DeviceChangeJournal::FileName(const std::string& devEui, Change change) {
    // Lower case gives both spellings of a DevEUI one key and one file: "00AA11BB22CC33DD" and
    // "00aa11bb22cc33dd" both yield "00aa11bb22cc33dd.create" for a creation.
    return foundation::StringUtil::ToLower(devEui) +
           (change == Change::Create ? kCreateSuffix : kDeleteSuffix);
}

bool DeviceChangeJournal::begin(const std::string& devEui, Change change,
                                const foundation::AbsLogger& logger) {
    if (!IsDevEui(devEui)) {
        return true;
    }
    const std::string name = FileName(devEui, change);
    {
        // The name is entered before the file exists, so interrupted cannot list a running change,
        // and another request's end cannot delete the file. The lock is dropped before the slow
        // disk work.
        std::lock_guard lock(mutex_);
        open_.insert(name);
    }
    std::error_code error;
    // The error is not checked here because a folder that could not be made shows up as a failed
    // open below.
    std::filesystem::create_directories(folder_, error);
    const std::string path = folder_ + "/" + name;
    // Without O_EXCL, a file left by an earlier or parallel change of the same kind is simply
    // reused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    bool written = fd >= 0;
    const int openError = errno;
    if (fd >= 0) {
        written = ::fsync(fd) == 0;
        ::close(fd);
    }
    if (!written || !SyncFolder(folder_)) {
        logger.error() << "The change of device " << devEui << " cannot be recorded in " << path << ": "
                       << std::strerror(fd < 0 ? openError : errno)
                       << "; a stop before it ends would not be mended";
        // The name stays in open_ even now, so the caller still has to close the change with end
        // or keep.
        return false;
    }
    return true;
}

void DeviceChangeJournal::end(const std::string& devEui, Change change, const foundation::AbsLogger& logger) {
    if (!IsDevEui(devEui)) {
        return;
    }
    const std::string name = FileName(devEui, change);
    std::lock_guard lock(mutex_);
    // Another request for the same sensor may be under way: its file stays until it ends too.
    const auto found = open_.find(name);
    if (found != open_.end()) {
        // Erasing by iterator drops one entry only. With two creations of one sensor running,
        // open_ holds the name twice; the first end leaves one and the file stays, the second lets
        // it go.
        open_.erase(found);
    }
    removeUnheld(devEui, name, logger);
}

// No DevEUI check is needed: keep never stores a malformed one, so the lookup answers false.
bool DeviceChangeJournal::kept(const std::string& devEui, Change change) const {
    const std::string name = FileName(devEui, change);
    std::lock_guard lock(mutex_);
    return kept_.count(name) != 0;
}

void DeviceChangeJournal::keep(const std::string& devEui, Change change) {
    if (!IsDevEui(devEui)) {
        return;
    }
    const std::string name = FileName(devEui, change);
    std::lock_guard lock(mutex_);
    const auto found = open_.find(name);
    if (found != open_.end()) {
        open_.erase(found);
    }
    // The hold moves from open_ to kept_ under one lock, so no other request's end can find the
    // name unheld in between.
    kept_.insert(name);
}

void DeviceChangeJournal::mended(const std::string& devEui, Change change,
                                 const foundation::AbsLogger& logger) {
    if (!IsDevEui(devEui)) {
        return;
    }
    const std::string name = FileName(devEui, change);
    std::lock_guard lock(mutex_);
    kept_.erase(name);
    removeUnheld(devEui, name, logger);
}

void DeviceChangeJournal::removeUnheld(const std::string& devEui, const std::string& name,
                                       const foundation::AbsLogger& logger) const {
    // The caller must already hold mutex_, which is not recursive, so locking it again here would
    // be an error.
    if (open_.count(name) != 0 || kept_.count(name) != 0) {
        return;
    }
    const std::string path = folder_ + "/" + name;
    // A file that is already missing counts as removed, as happens when begin could not create it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        logger.error() << "The finished change of device " << devEui << " cannot be removed from " << path
                       << ": " << std::strerror(errno);
    }
}

std::vector<DeviceChangeJournal::Entry> DeviceChangeJournal::interrupted(
    const foundation::AbsLogger& logger) const {
    std::vector<Entry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(folder_, error);
    if (error) {
        // A missing folder only means that nothing has been recorded yet, so the list is empty and
        // no line is written.
        if (error != std::errc::no_such_file_or_directory) {
            logger.error() << "The device changes in " << folder_ << " cannot be read: " << error.message();
        }
        return entries;
    }
    std::lock_guard lock(mutex_);
    for (const auto& file : it) {
        const std::string name = file.path().filename().string();
        // Only running changes are skipped; names in kept_ are listed, since they wait for a mend.
        if (open_.count(name) != 0) {
            continue;
        }
        // For "00aa11bb22cc33dd.create" this gives the 16 digits and leaves ".create" as the
        // suffix. A shorter name is taken whole, leaves an empty suffix and is passed over below.
        const std::string devEui = name.substr(0, std::min(name.size(), kDevEuiDigits));
        const std::string suffix = name.substr(devEui.size());
        if (!IsDevEui(devEui) || (suffix != kCreateSuffix && suffix != kDeleteSuffix)) {
            continue;  // nothing this journal wrote
        }
        entries.push_back(Entry{devEui, suffix == kCreateSuffix ? Change::Create : Change::Delete});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.devEui < b.devEui; });
    return entries;
}

}  // namespace qim::bridge::core
