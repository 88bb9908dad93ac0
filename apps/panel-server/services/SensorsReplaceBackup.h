#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/device.pb.h"
#include "apps/panel-server/models/SensorModels.h"
#include "apps/panel-server/models/SensorProfileEnums.h"
#include "bridge/db/BridgeDbDevicesService.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::panel {

// A sensor as a replace import found it before deleting it, whole enough to be given back as it was:
// its ChirpStack device, keys, session and the downlinks waiting in its queue, its global index, every
// register with its value and the id of its latest downlink, and the radio statistics of its last uplink.
struct KeptSensor {
    api::Device device;
    api::DeviceKeys keys;
    std::optional<api::DeviceActivation> activation;  // none when the device had not joined
    std::vector<api::DeviceQueueItem> queue;
    std::optional<std::int32_t> globalIndex;  // none for a sensor without registers
    SensorConfig registers;
    bridge::db::DeviceStats stats;
};

// The sensors of one brand that a replace import deletes, on the data partition from before the first
// deletion until the import has put back those it must: a crash or a power cut in between loses none,
// since the next start gives back each one that is missing. The file holds AppKeys and session keys: it
// is readable by its owner only, and is removed once its sensors are back or replaced.
class SensorsReplaceBackup {
public:
    struct Contents {
        SensorType::Type type = SensorType::Type::Tavrin;
        std::vector<KeptSensor> sensors;
        // The DevEUIs of the file's sensors: one the import was creating when it stopped may be half made.
        std::vector<std::string> fileDevEuis;
        // Set once every kept sensor is deleted, before the first creation: from then on a sensor that
        // bears a kept DevEUI is the file's.
        bool creating = false;
        // The DevEUIs of the sensors the replace changes in place rather than deleting them: never the
        // file's to remove, they are mended back to their copies. A backup written before it was kept
        // has none (each of its sensors was deleted and made anew).
        std::vector<std::string> keptInPlace = {};
    };

    // "sensors-replace-backup.json" beside the register store.
    static std::string DefaultPath();

    explicit SensorsReplaceBackup(std::string path);

    // The file's text; nothing, with an ERROR line, when a sensor cannot be written.
    std::optional<std::string> text(const Contents& contents, const foundation::AbsLogger& logger) const;
    // Replaces the file in one step (a temporary file written, flushed to the disk and renamed); false,
    // with an ERROR line, when it cannot be written.
    bool write(const Contents& contents, const foundation::AbsLogger& logger) const;
    bool write(const std::string& text, const foundation::AbsLogger& logger) const;
    // Nothing when there is no file; nothing with an ERROR line when it cannot be read.
    std::optional<Contents> read(const foundation::AbsLogger& logger) const;
    bool exists() const;
    // False, with an ERROR line, when the file stays.
    bool remove(const foundation::AbsLogger& logger) const;
    // A file that cannot be read is renamed with the suffix ".unreadable" (ERROR), for the operator.
    void setAside(const foundation::AbsLogger& logger) const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace qim::panel
