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
// once the change is whole or undone. A change that failed half way (ChirpStack refused its second call
// and the give-back too) keeps its file, as do those a stop left: they are mended while the program
// runs and at the next start, until the sensor is whole or wholly gone.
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
    // Once the change is complete (or undone): the file is removed, unless the change is left to its
    // mend (keep) by another request for the same sensor.
    void end(const std::string& devEui, Change change, const foundation::AbsLogger& logger);
    // The change ended half way: its file stays for the mend (interrupted lists it), whatever a later
    // change of the same sensor does, until mended.
    void keep(const std::string& devEui, Change change);
    // Whether the change of the sensor ended half way and waits for its mend (keep).
    bool kept(const std::string& devEui, Change change) const;
    // The mend made the sensor whole or wholly gone: the file is removed (unless a change of the sensor
    // is under way; its own end removes it).
    void mended(const std::string& devEui, Change change, const foundation::AbsLogger& logger);
    // The changes a stop left or a failure kept, in DevEUI order: the files of the folder that no change
    // under way in this process holds.
    std::vector<Entry> interrupted(const foundation::AbsLogger& logger) const;

    const std::string& folder() const { return folder_; }

private:
    static std::string FileName(const std::string& devEui, Change change);
    // Removes the file unless a change under way or a kept one holds it; under mutex_.
    void removeUnheld(const std::string& devEui, const std::string& name,
                      const foundation::AbsLogger& logger) const;

    std::string folder_;
    mutable std::mutex mutex_;
    std::multiset<std::string> open_;  // file names of the changes this process is making
    std::set<std::string> kept_;       // file names of the changes left to the mend
};

}  // namespace qim::bridge::core
