/*
 * Turns the stored values of a sensor's configuration registers into one ChirpStack queue item and
 * writes that item's id back to the store. The batch path and the new-sensor path both go through
 * sendConfigurationDownlink, which reads the registers, then the device profile, then fills and
 * enqueues the item; they differ in when the queue is checked and in which registers get the id.
 * Success with an empty id in queued means that nothing went out, and both paths record that empty
 * id too. Store transactions are opened only after the ChirpStack calls have returned.
 */
#include "bridge/core/BridgeDownlinkService.h"

#include "api/device.pb.h"

#include <google/protobuf/struct.pb.h>

#include <map>
#include <utility>

#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackCallCanceller.h"
#include "bridge/model/ConfirmDownlinks.h"
#include "bridge/model/ValueType.h"
#include "foundation/logger/LogLevel.h"

namespace qim::bridge::core {

// tally_ is built from *logger_ by its initializer in the class, so logger_ has to stay declared
// before it.
BridgeDownlinkService::BridgeDownlinkService(const foundation::AbsLogger& parentLogger,
                                             const db::BridgeDbManager& db, BridgeEventManager& events,
                                             ChirpStackBridgeManager& chirpStack)
    : logger_(parentLogger.createSubLogger("down", 0)), db_(db), events_(events), chirpStack_(chirpStack) {}

// An item without DevEUI is refused before its object is touched. With no registers the item is
// left without an object and the result is still Success, so a caller that needs a payload checks
// for registers first, as sendConfigurationDownlink does.
BridgeStatus BridgeDownlinkService::fillQueueItemObject(api::DeviceQueueItem& item,
                                                        const std::vector<model::RegisterModel>& registers,
                                                        const foundation::AbsLogger& logger) const {
    if (item.dev_eui().empty()) {
        logger.error() << "DeviceQueueItem missing devEui";
        return BridgeStatus::NotFound;
    }
    if (registers.empty()) {
        logger.info() << "No registers to include in downlink for device " << item.dev_eui();
        return BridgeStatus::Success;
    }
    auto& fields = *item.mutable_object()->mutable_fields();
    for (const auto& reg : registers) {
        const auto& value = reg.getValue();
        google::protobuf::Value entry;
        switch (value.getType().value()) {
            case model::ValueType::NUMBER:
                entry.set_number_value(value.asDouble());
                break;
            case model::ValueType::STRING:
                entry.set_string_value(value.toString());
                break;
            case model::ValueType::BOOL:
                entry.set_bool_value(value.asBool());
                break;
            default:
                // This continues the loop over the registers, not the switch: a register of
                // another type is left out of the object and the rest are still sent.
                continue;
        }
        // A later register of the same key replaces an earlier one.
        fields[reg.getCodecKey()] = std::move(entry);
    }
    return BridgeStatus::Success;
}

// The event goes out only when ChirpStack gave the item an id. Success without an id leaves queued
// empty and announces nothing, so callers tell the two cases apart by queued.id().
BridgeStatus BridgeDownlinkService::enqueueDownlink(const api::DeviceQueueItem& item,
                                                    api::DeviceQueueItem& queued, bool checkQueue) {
    const BridgeStatus status = chirpStack_.enqueueDownlink(item, queued, checkQueue);
    if (status != BridgeStatus::Success) {
        return status;  // logged where ChirpStack's answer came in
    }
    if (!queued.id().empty()) {
        logger_->trace() << "Downlink enqueued successfully for device " << item.dev_eui()
                         << ", deviceQueueItem.id(): " << item.id() << ", downlink ID: " << queued.id();
        events_.publishDownlinkQueuedEvent(queued);
    }
    return BridgeStatus::Success;
}

// The cheap local reasons to send nothing come before the call to ChirpStack. A missing register
// list is a failure (NotFound), while an empty one is Success, because a sensor without
// configuration registers has nothing to receive. In the Success cases that send nothing, queued
// keeps its empty id.
BridgeStatus BridgeDownlinkService::sendConfigurationDownlink(const std::string& devEui,
                                                              api::DeviceQueueItem& queued, bool checkQueue) {
    const auto registers = db_.regsService().getConfigRegsLinkedToDeveui(devEui);
    if (!registers) {
        logger_->error() << "No downlink registers available for update of device " << devEui;
        return BridgeStatus::NotFound;
    }
    if (registers->empty()) {
        logger_->debug()
            << "No downlink registers defined, skipping sending configuration downlink for device "
               "with id: "
            << devEui;
        return BridgeStatus::Success;
    }
    const auto lookup = chirpStack_.lookUpDeviceProfileOfDevice(devEui);
    const auto& profile = lookup.profile;
    if (!profile) {
        // Tested before the warning, so that a lookup cut short by a stop is not reported as a
        // profile that cannot be read.
        if (ChirpStackCallCanceller::BoundCancelled()) {
            return BridgeStatus::Unavailable;  // the stop's doing: the downlink is kept for later
        }
        // What becomes of the downlink is the caller's to say (kept pending, or a sensor created without
        // it); ChirpStack's absence meets every try alike.
        tally_.tell("profile not read", foundation::LogLevel::WARN,
                    "The profile of sensor " + devEui + " cannot be read from ChirpStack" +
                        (lookup.chirpStackUnavailable ? " (ChirpStack does not answer)" : "") +
                        ": its configuration downlink is not queued now",
                    devEui);
        return BridgeStatus::NotFound;
    }
    // The item carries an object and no raw bytes, so without a codec script in the profile there
    // is nothing to turn it into a payload; this counts as nothing to send, not as a failure.
    if (profile->payload_codec_script().empty()) {
        logger_->info() << "No codec available for device " << devEui
                        << ", no configuration downlink to be sent";
        return BridgeStatus::Success;
    }
    api::DeviceQueueItem item;
    item.set_dev_eui(devEui);
    const auto confirm = model::ConfirmDownlinks::FromChirpstack(*profile, *logger_);
    // A profile that yields no confirm setting gives an unconfirmed downlink.
    item.set_confirmed(confirm ? confirm->getValue() : false);
    item.set_f_port(kConfigurationFPort);
    const BridgeStatus filled = fillQueueItemObject(item, *registers, *logger_);
    if (filled != BridgeStatus::Success) {
        logger_->error() << "Failed to encode downlink payload for device " << devEui;
        return filled;
    }
    return enqueueDownlink(item, queued, checkQueue);
}

// Works in three steps: send per device, record the ids in one transaction, announce. Say A has
// written ids 1 and 2 and gets item "x", while B has id 5 and no codec: idsByQueueItem becomes
// {"": [5], "x": [1, 2]}, and both groups are recorded. A failing device does not stop the ones
// after it, and its ids are not recorded, so its registers keep the downlink id they had.
BridgeStatus BridgeDownlinkService::sendConfigurationDownlinkAndUpdateDbById(
    const db::DevEuiRegIdsMap& devEuiRegIds, std::vector<std::string>* failedDevEuis) {
    BridgeStatus result = BridgeStatus::Success;
    std::vector<int64_t> allIds;
    // Every device's ids are appended under the id of its item, so that several devices of one run
    // that queued nothing all record the empty id instead of keeping their previous one.
    std::map<std::string, std::vector<int64_t>> idsByQueueItem;
    for (const auto& [devEui, ids] : devEuiRegIds) {
        allIds.insert(allIds.end(), ids.begin(), ids.end());
        api::DeviceQueueItem queued;
        // Only a device without written ids has the queue checked; new values need a new downlink
        // even when an older one is still queued.
        const BridgeStatus status = sendConfigurationDownlink(devEui, queued, ids.empty());
        if (status != BridgeStatus::Success) {
            // Each failure was logged where it was met; the caller gets the devices.
            result = status;
            if (failedDevEuis != nullptr) {
                failedDevEuis->push_back(devEui);
            }
            continue;
        }
        // Keeps empty lists out of the map, which the ids.front() in the error message below
        // relies on.
        if (!ids.empty()) {
            auto& recorded = idsByQueueItem[queued.id()];
            recorded.insert(recorded.end(), ids.begin(), ids.end());
        }
    }

    bool recorded = true;
    if (!idsByQueueItem.empty()) {
        recorded = db_.protectMultipleRequest(
            [&](const db::BridgeDbTransaction& tx) {
                for (const auto& [queueItemId, ids] : idsByQueueItem) {
                    if (!db_.regsService().updateDownlinkUuidFromIds(tx, queueItemId, ids)) {
                        logger_->error() << "Failed to update downlink UUID " << queueItemId
                                         << " in DB for device register " << ids.front();
                        return false;
                    }
                }
                return true;
            },
            "sendConfigurationDownlinkAndUpdateDb");
    }
    // Internal replaces the status of any device that failed, and nothing is announced.
    // failedDevEuis is left as it is: the downlinks of the other devices did go out, only their
    // ids are not on the registers.
    if (!recorded) {
        logger_->warn() << "Failed to update downlink UUIDs in DB after sending configuration downlinks";
        return BridgeStatus::Internal;
    }
    // An empty list would make every subscriber look up nothing.
    if (!allIds.empty()) {
        // The ids of failed devices are announced as well, since their registers were written even
        // though the downlink is still to come.
        events_.publishRegistersUpdate(allIds);
    }
    return result;
}

// Groups the registers by sensor, so several registers of one DevEUI share a single downlink.
BridgeStatus BridgeDownlinkService::sendConfigurationDownlinkAndUpdateDb(
    const std::vector<model::RegisterModel>& registers, std::vector<std::string>* failedDevEuis) {
    db::DevEuiRegIdsMap devEuiRegIds;
    for (const auto& reg : registers) {
        devEuiRegIds[reg.getDevEui()].push_back(reg.getId());
    }
    return sendConfigurationDownlinkAndUpdateDbById(devEuiRegIds, failedDevEuis);
}

// Sends without a queue check and records the id by DevEUI rather than by register ids. With
// nothing to send, queued has no id and the empty id is recorded on the registers. OtherFailure
// means that the send succeeded but its id could not be recorded.
BridgeStatus BridgeDownlinkService::sendConfigurationDownlinkForNewDevice(const std::string& devEui) {
    api::DeviceQueueItem queued;
    const BridgeStatus status = sendConfigurationDownlink(devEui, queued, false);
    if (status != BridgeStatus::Success) {
        return status;
    }
    const bool recorded = db_.protectMultipleRequest(
        [&](const db::BridgeDbTransaction& tx) {
            return db_.regsService().updateDownlinkUuidFromDevEui(tx, queued.id(), devEui);
        },
        "updateDownlinkUuidFromDevEui");
    if (!recorded) {
        logger_->error() << "Failed to update downlink UUID in DB for device " << devEui;
        return BridgeStatus::OtherFailure;
    }
    return BridgeStatus::Success;
}

}  // namespace qim::bridge::core
