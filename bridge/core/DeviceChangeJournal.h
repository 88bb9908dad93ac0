#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::core {

// The creations and deletions of single sensors under way. ChirpStack takes a device and its keys in two
// calls and the register store is a third step: a stop in between leaves a device without keys, which
// can neither join nor be read whole. Before the first call an empty file named after the DevEUI and
// the change ("<devEui>.create", "<devEui>.delete") is written and flushed to the disk; it is removed
// once the change is complete. Those a stop left are read at the next start, which finishes each
// deletion and undoes each creation that left a device without keys.
class DeviceChangeJournal {
public:
    enum class Change { Create, Delete };
    struct Entry {
        std::string devEui;
        Change change;
    };

    // "device-changes" beside the register store.
    static std::string DefaultFolder();

    explicit DeviceChangeJournal(std::string folder);

    // Before the first call of the change; false, with an ERROR line, when the file cannot be written
    // (the change goes on: it only loses its recovery). A DevEUI that is not 16 hexadecimal digits is
    // never a file name: nothing is written for it, and true.
    bool begin(const std::string& devEui, Change change, const foundation::AbsLogger& logger);
    // Once the change is complete (or undone): the file is removed.
    void end(const std::string& devEui, Change change, const foundation::AbsLogger& logger);
    // The changes a stop left, in DevEUI order: the files of the folder that this process has not begun.
    std::vector<Entry> interrupted(const foundation::AbsLogger& logger) const;

    const std::string& folder() const { return folder_; }

private:
    static std::string FileName(const std::string& devEui, Change change);

    std::string folder_;
    mutable std::mutex mutex_;
    std::multiset<std::string> open_;  // file names of the changes this process is making
};

}  // namespace qim::bridge::core
