#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/core/BridgeRegistersService.h"
#include "bridge/core/BridgeStatus.h"
#include "bridge/core/ChirpStackApiFwd.h"
#include "bridge/core/DeviceChangeJournal.h"
#include "bridge/db/BridgeDbManager.h"
#include "bridge/model/Mapping.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::core {

class BridgeDownlinkService;
class BridgeEventManager;
class ChirpStackBridgeManager;

// Adds, changes and removes a sensor in ChirpStack (the device and its keys) and in the register store
// (the device row and the registers of its profile's mapping) together, and announces each change.
// ChirpStack is never called inside a register-store transaction.
class BridgeDevicesService : public foundation::AbsManager {
public:
    // All references must outlive the service.
    BridgeDevicesService(const foundation::AbsLogger& parentLogger, BridgeRegistersService& registers,
                         BridgeDownlinkService& downlink, const db::BridgeDbManager& db,
                         ChirpStackBridgeManager& chirpStack, BridgeEventManager& events);
    ~BridgeDevicesService() override = default;

    bool init() override { return true; }

    // ChirpStack first, then the register store (ChirpStack undone when that fails), then the
    // announcement and the first configuration downlink (DeviceCreatedDownlinkFailed when that fails).
    BridgeStatus createDevice(const api::Device& device, const api::DeviceKeys& keys,
                              const api::DeviceProfile& profile,
                              const SharedRegisterModelList& initialRegisters,
                              std::optional<int32_t> requestedIndex = std::nullopt);
    // A sensor given back as it was before its deletion: the device and keys in ChirpStack with the
    // session it had (none when activation is empty) and the downlinks that waited in its queue (the same
    // payload, port and confirmed flag; one WARN per item ChirpStack refuses), then in one store
    // transaction the device row at that index, the registers of its profile's mapping with the given
    // values, each naming the new id of its re-queued downlink, and the radio statistics it had; then the
    // announcements. No configuration downlink is sent: the sensor has its configuration already.
    // ChirpStack is undone when the store step fails; a session refused leaves the sensor to join again
    // (WARN).
    BridgeStatus restoreDevice(const api::Device& device, const api::DeviceKeys& keys,
                               const std::optional<api::DeviceActivation>& activation,
                               const api::DeviceProfile& profile, const SharedRegisterModelList& registers,
                               const std::vector<api::DeviceQueueItem>& queue, std::optional<int32_t> index,
                               const db::DeviceStats& stats);
    // ChirpStack only; the register store is not touched.
    bool updateDevice(const api::Device& device, const api::DeviceKeys& keys);
    // The device's fields in ChirpStack only, its keys untouched (so that its join nonces and session
    // stay), then the announcement.
    bool updateDeviceFields(const api::Device& device);
    // ChirpStack first (a device it no longer knows counts as deleted there), then the register store.
    BridgeStatus deleteDevice(const std::string& devEui);
    // The creations and deletions (createDevice, deleteDevice) that a stop cut in half or that failed half
    // way (ChirpStack refused a call and its give-back), from the journal, each looked at in ChirpStack
    // and the store: a sensor with its keys and its rows is kept; a device with keys but no rows gets the
    // rows of its profile's mapping (or is removed when they cannot be made); a device without keys, or
    // rows without a device, are removed. A change ChirpStack cannot be asked about, or whose mend fails,
    // stays for the next call. True once none is left. The changes of the DevEUIs in others are another
    // journal's to mend: their records are dropped.
    bool finishInterruptedChanges(const std::set<std::string>& others = {});
    // Whether the sensor's last deletion ended half way and is left to finishInterruptedChanges.
    bool deletionLeftToMend(const std::string& devEui) const;
    // Told, on the thread of the change, when a change ends half way and is left to
    // finishInterruptedChanges. Set before the first change.
    void setUnfinishedListener(std::function<void()> listener) { unfinished_ = std::move(listener); }

    // Success with the mappings, ProfileWithoutMapping for an empty description, InvalidProfileMapping
    // for one that does not parse.
    std::pair<std::vector<model::Mapping>, BridgeStatus> parseMappingModel(const std::string& profileName,
                                                                           const std::string& mappingText,
                                                                           bool isThirdParty) const;
    // The device row and its registers (each with the value and downlink id of its initial register when
    // there is one), and the radio statistics when given, in one transaction.
    BridgeStatus parseMappingAndCreateDeviceInDbProcess(
        const api::Device& device, const api::DeviceProfile& profile,
        const SharedRegisterModelList& initialRegisters, std::optional<int32_t> requestedIndex,
        const std::optional<db::DeviceStats>& stats = std::nullopt);

private:
    BridgeStatus createDeviceNow(const api::Device& device, const api::DeviceKeys& keys,
                                 const api::DeviceProfile& profile,
                                 const SharedRegisterModelList& initialRegisters,
                                 std::optional<int32_t> requestedIndex);
    BridgeStatus deleteDeviceNow(const std::string& devEui);
    // After a failed change: its record ends when the sensor is whole or wholly gone, and is kept for
    // the mend (the listener told) otherwise.
    void endFailedChange(const std::string& devEui, DeviceChangeJournal::Change change, BridgeStatus status);
    // One record's mend (finishInterruptedChanges); true once the sensor is whole or wholly gone.
    bool mend(const std::string& devEui, DeviceChangeJournal::Change change);
    // A device that has its keys but no rows: the rows of its profile's mapping, announced, and its
    // first configuration downlink; the device removed when the rows cannot be made. False when
    // ChirpStack cannot be read or the removal fails.
    bool makeMissingRows(const std::string& devEui);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    BridgeRegistersService& registers_;
    BridgeDownlinkService& downlink_;
    const db::BridgeDbManager& db_;
    ChirpStackBridgeManager& chirpStack_;
    BridgeEventManager& events_;
    DeviceChangeJournal journal_;
    std::function<void()> unfinished_;
};

}  // namespace qim::bridge::core
