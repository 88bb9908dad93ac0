/*
 * Creates, restores, updates and deletes sensors across ChirpStack and the bridge's register
 * store, which share no transaction. ChirpStack is written first, then the store; if the store
 * refuses a new device, its ChirpStack side is deleted again. createDevice and deleteDevice
 * bracket their work with a journal record, and a record that cannot be settled is left to
 * finishInterruptedChanges, which completes or undoes the change later. Events follow the change
 * they announce, and a failed announcement is logged without changing the result. The create,
 * restore, update and delete calls normalize the DevEUI first, so ChirpStack, store and journal
 * use one key.
 */
#include "bridge/core/BridgeDevicesService.h"

#include <map>

#include "api/device.pb.h"
#include "api/device_profile.pb.h"
#include "bridge/core/BridgeDownlinkService.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/model/DevEui.h"
#include "bridge/model/DeviceType.h"
#include "bridge/model/MappingModel.h"

namespace qim::bridge::core {

namespace {

// A device or its keys as ChirpStack and the store are given them: with the DevEUI in its one form.
template <class Message>
Message WithNormalizedDevEui(const Message& given) {
    // Changes a copy, so the caller's message keeps its spelling. Serves devices, keys and
    // activations alike, since these messages share the dev_eui field.
    Message message = given;
    message.set_dev_eui(model::NormalizedDevEui(given.dev_eui()));
    return message;
}

// A downlink read from a device's queue, to be queued again for it: the same payload (the bytes
// ChirpStack holds, or else the object its codec encodes), port and confirmed flag, and the frame
// counter and expiry it was given; ChirpStack makes the new id.
api::DeviceQueueItem RequeuedItem(const api::DeviceQueueItem& item, const std::string& devEui) {
    api::DeviceQueueItem again;
    again.set_dev_eui(devEui);
    again.set_confirmed(item.confirmed());
    again.set_f_port(item.f_port());
    // The bytes win when both are present; the object is copied just for an item without bytes. An
    // item with neither is queued again with an empty payload.
    if (!item.data().empty()) {
        again.set_data(item.data());
    } else if (item.has_object()) {
        *again.mutable_object() = item.object();
    }
    again.set_is_encrypted(item.is_encrypted());
    // LoRaWAN encryption takes the frame counter as input, so an encrypted payload can be read
    // just under the counter it was made for. For a plain item the field stays unset.
    if (item.is_encrypted()) {
        again.set_f_cnt_down(item.f_cnt_down());
    }
    if (item.has_expires_at()) {
        *again.mutable_expires_at() = item.expires_at();
    }
    return again;
}

}  // namespace

BridgeDevicesService::BridgeDevicesService(const foundation::AbsLogger& parentLogger,
                                           BridgeRegistersService& registers, BridgeDownlinkService& downlink,
                                           const db::BridgeDbManager& db, ChirpStackBridgeManager& chirpStack,
                                           BridgeEventManager& events)
    : logger_(parentLogger.createSubLogger("device", 0)),
      registers_(registers),
      downlink_(downlink),
      db_(db),
      chirpStack_(chirpStack),
      events_(events),
      journal_(DeviceChangeJournal::DefaultFolder()) {}

// Turns the mapping text of a profile into register mappings. Empty text and unparsable text get
// different statuses because the caller treats the first as a device without registers and the
// second as an error. The vector is empty in both cases.
std::pair<std::vector<model::Mapping>, BridgeStatus> BridgeDevicesService::parseMappingModel(
    const std::string& profileName, const std::string& mappingText, bool isThirdParty) const {
    if (mappingText.empty()) {
        return {{}, BridgeStatus::ProfileWithoutMapping};
    }
    const model::DeviceType type = isThirdParty ? model::DeviceType(model::DeviceType::THIRD_PARTY)
                                                : model::DeviceType(model::DeviceType::TAVRIN);
    auto mapping = model::MappingModel::FromJsonString(mappingText, type, *logger_);
    if (!mapping) {
        logger_->warn() << "Failed to parse mapping model for device profile: " << profileName;
        return {{}, BridgeStatus::InvalidProfileMapping};
    }
    return {std::move(*mapping), BridgeStatus::Success};
}

// Stores the device, its registers and, when given, its radio statistics, with the mapping read
// from the profile's description. A profile without mapping gives Success although no row is
// written, so Success does not prove that the store knows the device. On other statuses the
// ChirpStack device is still there, and removing it is the caller's task.
BridgeStatus BridgeDevicesService::parseMappingAndCreateDeviceInDbProcess(
    const api::Device& device, const api::DeviceProfile& profile,
    const SharedRegisterModelList& initialRegisters, std::optional<int32_t> requestedIndex,
    const std::optional<db::DeviceStats>& stats) {
    const std::string& devEui = device.dev_eui();
    const bool isThirdParty = ChirpStackBridgeManager::isThirdPartyProfile(profile);
    const auto [mapping, status] = parseMappingModel(profile.name(), profile.description(), isThirdParty);
    if (status == BridgeStatus::ProfileWithoutMapping) {
        logger_->trace() << "No mapping found in device profile description for device: " << devEui;
        // Indexes are handed out by addDevice, which this path does not reach, so a requested
        // index is reported here instead of vanishing silently.
        if (requestedIndex) {
            logger_->warn() << "Device " << devEui << " has no mapping, hence no device index: "
                            << "the requested index " << *requestedIndex << " is ignored";
        }
        return BridgeStatus::Success;
    }
    if (status != BridgeStatus::Success) {
        logger_->warn() << "We can't create the device, the mapping model is not valid for device: "
                        << devEui;
        return status;
    }
    const model::DeviceType type = isThirdParty ? model::DeviceType(model::DeviceType::THIRD_PARTY)
                                                : model::DeviceType(model::DeviceType::TAVRIN);
    // A structured binding cannot be captured in C++20 by every compiler the checks use.
    const auto& parsedMapping = mapping;
    // The steps share one transaction and stop at the first that fails. A false from the lambda
    // comes back in created and ends as Internal, whichever step it was; the log line inside tells
    // them apart.
    const bool created = db_.protectMultipleRequest(
        [&](const db::BridgeDbTransaction& tx) {
            // The device comes first because its index is needed below: the object index bases are
            // computed from it, and the registers are added under it.
            const auto index = db_.devicesService().addDevice(tx, devEui, type, requestedIndex);
            if (!index) {
                logger_->error() << "Failed to add device in Bridge DB with id: " << devEui;
                return false;
            }
            const auto types = BridgeRegistersService::getBacnetObjectTypes(parsedMapping);
            const auto bases = registers_.buildObjectIndexBases(!isThirdParty, *index, types);
            if (!registers_.addRegistersForDevice(tx, devEui, *index, parsedMapping, initialRegisters,
                                                  bases)) {
                logger_->error() << "Failed to add registers for device: " << devEui;
                return false;
            }
            // Statistics count as present once they have a last-seen time; without one, rssi and
            // snr are not stored either. A newly created device passes no statistics at all, a
            // restored one passes those it had.
            if (stats && stats->lastSeen &&
                !db_.devicesService().updateDeviceStats(tx, devEui, stats->rssi, stats->snr,
                                                        *stats->lastSeen)) {
                logger_->error() << "Failed to store the radio statistics of device: " << devEui;
                return false;
            }
            return true;
        },
        "CreateDeviceInDB");
    if (!created) {
        logger_->error() << "Failed to create device in DB for device: " << devEui;
        return BridgeStatus::Internal;
    }
    return BridgeStatus::Success;
}

// Wraps createDeviceNow in a journal record. DeviceCreatedDownlinkFailed closes the record like
// Success, because both sides have been written and just the configuration downlink is missing.
// AlreadyExists must close it too: the mend would otherwise take the older device for a half-made
// one and could delete it.
BridgeStatus BridgeDevicesService::createDevice(const api::Device& givenDevice,
                                                const api::DeviceKeys& givenKeys,
                                                const api::DeviceProfile& profile,
                                                const SharedRegisterModelList& initialRegisters,
                                                std::optional<int32_t> requestedIndex) {
    const api::Device device = WithNormalizedDevEui(givenDevice);
    const api::DeviceKeys keys = WithNormalizedDevEui(givenKeys);
    // The record ends once the sensor is whole or wholly gone: a stop, or a failure that leaves it half
    // made, leaves it to the mend (finishInterruptedChanges).
    journal_.begin(device.dev_eui(), DeviceChangeJournal::Change::Create, *logger_);
    const BridgeStatus status = createDeviceNow(device, keys, profile, initialRegisters, requestedIndex);
    if (status == BridgeStatus::Success || status == BridgeStatus::DeviceCreatedDownlinkFailed ||
        status == BridgeStatus::AlreadyExists) {
        // Made whole, or refused at its first call for a device that was there before.
        journal_.end(device.dev_eui(), DeviceChangeJournal::Change::Create, *logger_);
    } else {
        endFailedChange(device.dev_eui(), DeviceChangeJournal::Change::Create, status);
    }
    return status;
}

// Does the creation itself, without the journal: ChirpStack device and keys, store, event,
// configuration downlink. The status tells createDevice how far it got, and
// DeviceCreatedDownlinkFailed is the one failure after which the device stays in place on purpose.
BridgeStatus BridgeDevicesService::createDeviceNow(const api::Device& device, const api::DeviceKeys& keys,
                                                   const api::DeviceProfile& profile,
                                                   const SharedRegisterModelList& initialRegisters,
                                                   std::optional<int32_t> requestedIndex) {
    const std::string& devEui = device.dev_eui();
    const BridgeStatus created = chirpStack_.createDeviceWithKeys(device, keys);
    if (created != BridgeStatus::Success) {
        logger_->error() << "Failed to create device and device keys in ChirpStack";
        return created;
    }
    // The register store's transaction has ended before ChirpStack is called again.
    const BridgeStatus stored =
        parseMappingAndCreateDeviceInDbProcess(device, profile, initialRegisters, requestedIndex);
    if (stored != BridgeStatus::Success) {
        logger_->error()
            << "Failed to parse mapping and create device in DB, we try to rollback device creation in "
               "ChirpStack";
        // A failed rollback does not replace the status: the caller sees why the store step
        // failed, and createDevice then has endFailedChange check what is left on both sides.
        if (chirpStack_.deleteDevice(devEui) != BridgeStatus::Success) {
            logger_->error()
                << "Failed to rollback device creation in ChirpStack after DB failure, manual cleanup "
                   "might be needed for device with id: "
                << devEui;
        }
        return stored;
    }
    // Announced after the store step, so that a listener reading the store on this event finds the
    // device's registers there.
    if (!events_.publishSensorsCreatedEvent({devEui})) {
        logger_->warn() << "Failed to announce device creation for device with id: " << devEui;
    }
    if (downlink_.sendConfigurationDownlinkForNewDevice(devEui) != BridgeStatus::Success) {
        logger_->warn() << "Failed to send configuration downlink for device with id: " << devEui;
        return BridgeStatus::DeviceCreatedDownlinkFailed;
    }
    return BridgeStatus::Success;
}

// Gives a removed sensor back from saved data: ChirpStack device and keys, session, queued
// downlinks, then registers and statistics. A session or downlink that cannot be given back is
// logged and skipped, while a failure to create the device or to store it ends the restore with
// that status. No configuration downlink is sent, unlike for a new device.
BridgeStatus BridgeDevicesService::restoreDevice(const api::Device& givenDevice,
                                                 const api::DeviceKeys& givenKeys,
                                                 const std::optional<api::DeviceActivation>& givenActivation,
                                                 const api::DeviceProfile& profile,
                                                 const SharedRegisterModelList& registers,
                                                 const std::vector<api::DeviceQueueItem>& queue,
                                                 std::optional<int32_t> index, const db::DeviceStats& stats) {
    const api::Device device = WithNormalizedDevEui(givenDevice);
    const api::DeviceKeys keys = WithNormalizedDevEui(givenKeys);
    const std::string& devEui = device.dev_eui();
    const BridgeStatus created = chirpStack_.createDeviceWithKeys(device, keys);
    if (created != BridgeStatus::Success) {
        logger_->error() << "Failed to give device " << devEui << " back to ChirpStack";
        return created;
    }
    if (givenActivation &&
        chirpStack_.activateDevice(WithNormalizedDevEui(*givenActivation)) != BridgeStatus::Success) {
        logger_->warn() << "Device " << devEui
                        << " is given back without its session: it is heard again once it joins";
    }
    // Queued again before the registers are stored, so that each register names the id its downlink has
    // now and the confirmation of that downlink still finds it.
    std::vector<api::DeviceQueueItem> requeued;
    // Old downlink id to new one. If the saved item "a1" is queued again as "b7", a register whose
    // latest downlink is "a1" is stored with "b7". An id that is not in the map, because its
    // downlink was not in the queue or was refused, stays on the register as it was.
    std::map<std::string, std::string> newIds;
    for (const auto& item : queue) {
        api::DeviceQueueItem again = RequeuedItem(item, devEui);
        api::DeviceQueueItem queued;
        if (chirpStack_.enqueueDownlink(again, queued, false) != BridgeStatus::Success) {
            logger_->warn() << "Device " << devEui << " is given back without its queued downlink "
                            << item.id() << " (port " << item.f_port() << ")";
            // One refused downlink does not stop the restore. It enters neither the map nor
            // requeued, so it is not announced below.
            continue;
        }
        newIds.emplace(item.id(), queued.id());
        requeued.push_back(std::move(queued));
    }
    SharedRegisterModelList restored;
    restored.reserve(registers.size());
    // Null entries are dropped. The others are copied before their id is changed, because the list
    // holds shared pointers and the caller's models must keep the old ids.
    for (const auto& reg : registers) {
        if (!reg) {
            continue;
        }
        auto copy = std::make_shared<model::RegisterModel>(*reg);
        if (const auto& uuid = reg->getLatestDownlinkUuid()) {
            if (const auto found = newIds.find(*uuid); found != newIds.end()) {
                copy->setLatestDownlinkUuid(found->second);
            }
        }
        restored.push_back(std::move(copy));
    }
    // The saved registers go in as initial values for the mapping read from the profile, and the
    // saved index is requested so that the sensor can keep its place.
    const BridgeStatus stored =
        parseMappingAndCreateDeviceInDbProcess(device, profile, restored, index, stats);
    if (stored != BridgeStatus::Success) {
        logger_->error() << "Failed to give device " << devEui
                         << " back to the Bridge DB, its ChirpStack device is removed again";
        if (chirpStack_.deleteDevice(devEui) != BridgeStatus::Success) {
            logger_->error() << "Failed to remove device " << devEui
                             << " from ChirpStack again, manual cleanup might be needed";
        }
        return stored;
    }
    if (!events_.publishSensorsCreatedEvent({devEui})) {
        logger_->warn() << "Failed to announce device creation for device with id: " << devEui;
    }
    // Held back until the store has accepted the device: a refusal above removes the device again,
    // and its downlinks would have been announced for nothing.
    for (const auto& queued : requeued) {
        events_.publishDownlinkQueuedEvent(queued);
    }
    return BridgeStatus::Success;
}

// Changes the device and its keys in ChirpStack and leaves the register store alone. With one side
// written there is nothing to roll back and no journal record. The result tells whether ChirpStack
// took the change.
bool BridgeDevicesService::updateDevice(const api::Device& givenDevice, const api::DeviceKeys& givenKeys) {
    const api::Device device = WithNormalizedDevEui(givenDevice);
    const api::DeviceKeys keys = WithNormalizedDevEui(givenKeys);
    const std::string& devEui = device.dev_eui();
    if (chirpStack_.applyDeviceChanges(device, keys) != BridgeStatus::Success) {
        logger_->error() << "Failed to update device and device keys in ChirpStack "
                         << "for device with id: " << devEui;
        return false;
    }
    if (!events_.publishSensorsUpdatedEvent({devEui})) {
        logger_->warn() << "Failed to announce device update for device with id: " << devEui;
    }
    return true;
}

// Like updateDevice, but sends the device without keys, so a caller that does not have the keys
// can change its other fields.
bool BridgeDevicesService::updateDeviceFields(const api::Device& givenDevice) {
    const api::Device device = WithNormalizedDevEui(givenDevice);
    if (chirpStack_.updateDevice(device) != BridgeStatus::Success) {
        logger_->error() << "Failed to update device in ChirpStack for device with id: " << device.dev_eui();
        return false;
    }
    if (!events_.publishSensorsUpdatedEvent({device.dev_eui()})) {
        logger_->warn() << "Failed to announce device update for device with id: " << device.dev_eui();
    }
    return true;
}

// Journals the deletion around deleteDeviceNow. A device that ChirpStack no longer has can still
// end in Success once its rows are removed, so repeating a deletion that stopped half way is how
// it gets finished. Other results go to endFailedChange, which looks at what was left.
BridgeStatus BridgeDevicesService::deleteDevice(const std::string& givenDevEui) {
    const std::string devEui = model::NormalizedDevEui(givenDevEui);
    journal_.begin(devEui, DeviceChangeJournal::Change::Delete, *logger_);
    const BridgeStatus status = deleteDeviceNow(devEui);
    if (status == BridgeStatus::Success) {
        journal_.end(devEui, DeviceChangeJournal::Change::Delete, *logger_);
    } else {
        endFailedChange(devEui, DeviceChangeJournal::Change::Delete, status);
    }
    return status;
}

// Normalized first because deleteDevice records the change under that form; another spelling of
// the same DevEUI would miss the record.
bool BridgeDevicesService::deletionLeftToMend(const std::string& devEui) const {
    return journal_.kept(model::NormalizedDevEui(devEui), DeviceChangeJournal::Change::Delete);
}

// Decides after a failure whether the sensor is in a state that needs no repair. That holds when
// keys and rows are both there, or when a creation left no keys, no rows and no device. Otherwise
// the record is kept. Example: a deletion that went through in ChirpStack but failed in the store
// leaves rows without keys, so it is unsettled, and the mend later removes the rows.
void BridgeDevicesService::endFailedChange(const std::string& devEui, DeviceChangeJournal::Change change,
                                           BridgeStatus status) {
    bool settled = false;
    // ChirpStack silent cannot tell what it kept either: asked again only by the mend, not here, where a
    // hung ChirpStack would hold the request for more deadlines.
    const bool silent = status == BridgeStatus::Unavailable || status == BridgeStatus::OtherFailure;
    // nullopt means unknown, whether the question was skipped or went unanswered. It keeps settled
    // false, so doubt leads to a kept record.
    const auto hasKeys = silent ? std::nullopt : chirpStack_.deviceHasKeys(devEui);
    const auto rows = db_.devicesService().deviceExists(devEui);
    if (hasKeys && rows) {
        if (*hasKeys) {
            // A deletion that gave the keys back, or never took them: the sensor is as it was. A device
            // with keys but no rows (the store refused them and the device stayed) is the mend's.
            settled = *rows;
        } else if (change == DeviceChangeJournal::Change::Create && !*rows) {
            // A creation that left no device (ChirpStack refused it, or its give-back removed it).
            const auto lookup = chirpStack_.lookUpDevice(devEui);
            // A missing device alone proves nothing, since a lookup that did not reach ChirpStack
            // returns none either. Both conditions together show that the creation left nothing.
            settled = !lookup.device && !lookup.chirpStackUnavailable;
        }
    }
    if (settled) {
        journal_.end(devEui, change, *logger_);
        return;
    }
    logger_->error() << "The " << (change == DeviceChangeJournal::Change::Create ? "creation" : "deletion")
                     << " of device " << devEui << " failed half way [BridgeStatus: " << status
                     << "]: it is mended in the background once ChirpStack allows it";
    // Kept before the callback runs, so that a mend set off by it can find the record. The
    // callback is optional, and without one the record just waits for the next
    // finishInterruptedChanges.
    journal_.keep(devEui, change);
    if (unfinished_) {
        unfinished_();
    }
}

// Goes through the records the journal reports as interrupted and mends them one by one. A failure
// leaves its record in place and does not stop the loop, so one unreachable device does not hold
// up the rest. False means at least one is left and the call should be repeated.
bool BridgeDevicesService::finishInterruptedChanges(const std::set<std::string>& others) {
    bool done = true;
    for (const auto& [devEui, change] : journal_.interrupted(*logger_)) {
        // A device named in others has its record closed without a mend. The comparison is exact,
        // so the set must hold DevEUIs in the normalized form the journal uses.
        if (others.count(devEui) != 0) {
            journal_.mended(devEui, change, *logger_);
            continue;
        }
        if (mend(devEui, change)) {
            journal_.mended(devEui, change, *logger_);
        } else {
            done = false;
        }
    }
    return done;
}

// Chooses the repair from what is left: keys and rows mean the device is whole and stays; keys
// without rows in a creation mean the rows are made; a creation that left nothing is done; the
// rest is deleted on both sides. Example: a creation stopped between device and keys has no keys
// and no rows, but the lookup finds the device, so it is removed. False keeps the record for
// another try.
bool BridgeDevicesService::mend(const std::string& devEui, DeviceChangeJournal::Change change) {
    const bool creation = change == DeviceChangeJournal::Change::Create;
    const char* what = creation ? "creation" : "deletion";
    const auto hasKeys = chirpStack_.deviceHasKeys(devEui);
    const auto rows = db_.devicesService().deviceExists(devEui);
    // Both answers are required before anything is decided: taking an unknown for "no" could lead
    // to the deletion of a whole device further down.
    if (!hasKeys || !rows) {
        logger_->warn() << "The " << what << " of device " << devEui
                        << " was stopped half way and ChirpStack or the Bridge DB cannot tell what it left; "
                           "it is looked at again later";
        return false;
    }
    // Holds for a deletion as well: with keys and rows both present the sensor still works, so it
    // is kept and the deletion is not resumed.
    if (*hasKeys && *rows) {
        logger_->info() << "The " << what << " of device " << devEui
                        << " was stopped half way; the device is whole, it is kept";
        return true;
    }
    if (*hasKeys && creation) {
        // Keys are ChirpStack's last step: the device can join, only its rows are missing.
        logger_->warn() << "The creation of device " << devEui
                        << " was stopped after its keys, before its rows: they are made";
        return makeMissingRows(devEui);
    }
    // With ChirpStack unavailable the lookup settles nothing and control falls through to the
    // deletion, which then fails or succeeds on its own answer. A creation with rows but no keys
    // skips this check and is removed too.
    if (creation && !*rows) {
        // Refused at its first call, or its give-back went through: nothing of it is left.
        const auto lookup = chirpStack_.lookUpDevice(devEui);
        if (!lookup.device && !lookup.chirpStackUnavailable) {
            logger_->info() << "The creation of device " << devEui << " left nothing, nothing is mended";
            return true;
        }
    }
    logger_->warn() << "The " << what << " of device " << devEui << " was stopped half way, "
                    << (creation ? "it is undone" : "it is finished");
    // Fits whichever side is left, because deleteDeviceNow accepts a device that ChirpStack does
    // not have and goes on to the rows.
    if (deleteDeviceNow(devEui) != BridgeStatus::Success) {
        logger_->warn() << "The half-made device " << devEui
                        << " cannot be removed now, it is tried again later";
        return false;
    }
    return true;
}

// Completes a creation whose ChirpStack side is finished. The original request is gone, so device
// and profile are read back from ChirpStack, and the rows are made without the initial registers
// or index that request may have had. True means the device is settled, either made whole or
// removed.
bool BridgeDevicesService::makeMissingRows(const std::string& devEui) {
    const auto device = chirpStack_.getDevice(devEui);
    // Without a device no profile is asked for, so the one test below covers both missing answers.
    const auto profile = device ? chirpStack_.getDeviceProfile(device->device_profile_id()) : std::nullopt;
    if (!profile) {
        logger_->warn() << "The device or profile of device " << devEui
                        << " cannot be read now, its rows are made later";
        return false;
    }
    if (parseMappingAndCreateDeviceInDbProcess(*device, *profile, {}, std::nullopt) !=
        BridgeStatus::Success) {
        logger_->error() << "The rows of device " << devEui << " cannot be made, the device is removed";
        // The same way out as in createDeviceNow: a device the store refuses does not stay in
        // ChirpStack. If the removal fails as well, false keeps the record for another try.
        return deleteDeviceNow(devEui) == BridgeStatus::Success;
    }
    if (!events_.publishSensorsCreatedEvent({devEui})) {
        logger_->warn() << "Failed to announce device creation for device with id: " << devEui;
    }
    // A failed downlink does not make the mend fail, just as createDevice closes its record on
    // DeviceCreatedDownlinkFailed. Returning false would keep a record for a device that is
    // already stored.
    if (downlink_.sendConfigurationDownlinkForNewDevice(devEui) != BridgeStatus::Success) {
        logger_->warn() << "Failed to send configuration downlink for device with id: " << devEui;
    }
    return true;
}

// Removes the device from ChirpStack, then from the store. If ChirpStack fails, the rows are not
// touched and the sensor stays known on both sides. If the store fails afterwards, the call can be
// repeated: ChirpStack then answers NotFound and the rows get their next try. deleteDevice and the
// mend both rely on this.
BridgeStatus BridgeDevicesService::deleteDeviceNow(const std::string& devEui) {
    const BridgeStatus deleted = chirpStack_.deleteDevice(devEui);
    if (deleted == BridgeStatus::NotFound) {
        // Gone from ChirpStack already (removed there by hand, or an earlier deletion that stopped half way):
        // the register store must not keep a sensor that can never be deleted through here.
        logger_->info() << "Device " << devEui << " not found in ChirpStack, removing it from Bridge DB";
    } else if (deleted != BridgeStatus::Success) {
        logger_->error() << "Failed to delete device in ChirpStack with id: " << devEui;
        return deleted;
    }
    if (!db_.removeDeviceAndRegs(devEui)) {
        logger_->error() << "Failed to delete device in Bridge DB with id: " << devEui;
        return BridgeStatus::Internal;
    }
    // Sent as well when ChirpStack had lost the device before, since for listeners the sensor
    // disappears with its rows.
    if (!events_.publishSensorsDeletedEvent({devEui})) {
        logger_->warn() << "Failed to announce device deletion for device with id: " << devEui;
    }
    return BridgeStatus::Success;
}

}  // namespace qim::bridge::core
