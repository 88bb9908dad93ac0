/*
 * Undoes a sensors replace import that was interrupted, working from the backup of the sensors it
 * was to replace. recover reads the backup and hands it to undo, which first removes the sensors
 * the import had created and then compares each kept sensor with ChirpStack and the register
 * store, mending it, putting it back or leaving it for a later try. finish then removes the backup
 * or narrows it to what is still pending. Each step looks at what exists before it changes
 * anything, so the whole undo can be run again after another interruption.
 */
#include "apps/panel-server/services/ReplaceJournal.h"

#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "api/device.pb.h"
#include "apps/panel-server/services/ChirpStackEventLogManager.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/core/BridgeManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/DeviceApi.h"
#include "bridge/db/BridgeDbDevicesService.h"
#include "bridge/db/BridgeDbManager.h"
#include "bridge/model/DeviceIndex.h"
#include "bridge/model/DeviceType.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

using bridge::core::BridgeStatus;
using foundation::StringUtil;

namespace {

// The keys that decide a join, whatever the form of the DevEUI they name.
bool SameKeys(const api::DeviceKeys& a, const api::DeviceKeys& b) {
    // Compared without regard to letter case, so keys "AB01" and "ab01" are the same and cause no
    // needless write.
    return StringUtil::ToLower(a.nwk_key()) == StringUtil::ToLower(b.nwk_key()) &&
           StringUtil::ToLower(a.app_key()) == StringUtil::ToLower(b.app_key()) &&
           StringUtil::ToLower(a.gen_app_key()) == StringUtil::ToLower(b.gen_app_key());
}

// Why a copy that was refused can never be put back, for the refusals that no later try changes;
// nothing for the others (ChirpStack away, the store full, a call that stopped).
const char* LastingRefusal(BridgeStatus status) {
    // A null result makes putBack answer Pending, which keeps the copy in the backup. Adding a
    // status here therefore takes its sensors out of the automatic retries.
    switch (status) {
        case BridgeStatus::InvalidArgument:
            return "ChirpStack refuses its copy as invalid";
        case BridgeStatus::FailedPrecondition:
            return "ChirpStack refuses its copy in the state it is in";
        case BridgeStatus::InvalidProfileMapping:
            return "its profile's mapping cannot be read";
        default:
            return nullptr;
    }
}

// A kept sensor checked against its copy, given back what mended names.
ReplaceJournal::KeptOutcome Checked(const foundation::AbsLogger& logger, const std::string& devEui,
                                    const std::vector<std::string>& mended) {
    // The list of mended parts alone decides the outcome, so a caller has to add a name for each
    // write that succeeded.
    if (mended.empty()) {
        logger.debug() << "Sensor " << devEui << " is checked: as it was before the import.";
        return ReplaceJournal::KeptOutcome::Unchanged;
    }
    logger.info() << "Sensor " << devEui << " is given back its " << StringUtil::Join(mended, ", ")
                  << " as before the import.";
    return ReplaceJournal::KeptOutcome::Mended;
}
}  // namespace

// The copies that cannot be restored go to a second file beside the backup: "replace.bak" would
// get "replace.bak.set-aside". The managers are held by reference and have to outlive the journal.
// writeConfig may be empty, which mendInPlace treats as a failed write.
ReplaceJournal::ReplaceJournal(std::shared_ptr<logger::SubLoggerHelper> logger,
                               bridge::core::BridgeManager& bridge,
                               bridge::core::ChirpStackBridgeManager& chirpStackBridge,
                               ChirpStackEventLogManager& eventLog,
                               bridge::core::ChirpStackManager& chirpStack, std::string backupPath,
                               ConfigWriter writeConfig)
    : logger_(std::move(logger)),
      bridge_(bridge),
      chirpStackBridge_(chirpStackBridge),
      eventLog_(eventLog),
      chirpStack_(chirpStack),
      backup_(backupPath),
      setAside_(backupPath + ".set-aside"),
      writeConfig_(std::move(writeConfig)) {}

// Looked up at each call and not kept, so the bridge core has to be reachable through
// GlobalManager when an undo runs, not yet when the journal is built.
const bridge::db::BridgeDbDevicesService& ReplaceJournal::bridgeDevices() const {
    return GlobalManager::GetInstance().getBridgeCoreManager().getBridgeDbManager().devicesService();
}

// Creates the sensor anew from its copy, and expects it to be absent from both ChirpStack and the
// register store. The global index is settled first, then the profile, then the bridge restores
// the device with its keys, session, registers, queue and stats in one call.
ReplaceJournal::KeptOutcome ReplaceJournal::putBack(const KeptSensor& kept, SensorType::Type type,
                                                    bool waitForIndex) {
    const std::string& devEui = kept.device.dev_eui();
    const bool ownBrand = type == SensorType::Type::Tavrin;
    // Left empty, it lets the bridge give the first free index; a copy without a global index goes
    // that way.
    std::optional<std::int32_t> indexInBrand;
    if (kept.globalIndex) {
        // A sensor of the file may hold that index now.
        indexInBrand = bridge::model::fromGlobalDeviceIndex(*kept.globalIndex, ownBrand);
        // Has three values: false for a free index, true for a taken one, and empty when the store
        // gave no answer. A global index that has no counterpart within the brand counts as taken.
        // Only false lets the sensor keep its index.
        const auto used = indexInBrand ? bridgeDevices().isDeviceIndexUsedInBrand(
                                             ownBrand ? bridge::model::DeviceType::TAVRIN
                                                      : bridge::model::DeviceType::THIRD_PARTY,
                                             *indexInBrand)
                                       : std::optional<bool>(true);
        // While sensors of the import are still to be removed, the index may come free, so giving
        // the sensor another one now would be too early.
        if (used && *used && waitForIndex) {
            logger_->warn() << "Sensor " << devEui << " waits for its global index " << *kept.globalIndex
                            << ", which a sensor of the import that is not removed yet may hold";
            return KeptOutcome::Pending;
        }
        if (!used || *used) {
            logger_->warn() << "Sensor " << devEui << " cannot be put back with its global index "
                            << *kept.globalIndex << ", it gets the first free index";
            indexInBrand.reset();
        }
    }
    bridge::core::SharedRegisterModelList registers;
    // The bridge gets register objects of its own. The copy in kept may have to be written to the
    // backup again and must not change through a shared pointer.
    for (const auto& reg : kept.registers) {
        if (reg) {
            registers.push_back(std::make_shared<bridge::model::RegisterModel>(*reg));
        }
    }
    const std::string& profileId = kept.device.device_profile_id();
    const auto profile = chirpStackBridge_.lookUpDeviceProfile(profileId);
    // Only a definite answer that the profile is gone ends the tries. When ChirpStack cannot be
    // reached, the sensor goes on to the Pending outcome below.
    if (!profile.profile && !profile.chirpStackUnavailable) {
        // No later try can succeed: rather set aside than stop every later import.
        logger_->error() << "Sensor " << devEui << " cannot be put back: its profile " << profileId
                         << " no longer exists; its copy is set aside in " << setAside_.path();
        return KeptOutcome::SetAside;
    }
    // Without a profile, NotFound merely says that nothing was restored. It is not among the
    // lasting refusals, so the sensor stays pending.
    const BridgeStatus status =
        profile.profile ? bridge_.restoreDevice(kept.device, kept.keys, kept.activation, *profile.profile,
                                                registers, kept.queue, indexInBrand, kept.stats)
                        : BridgeStatus::NotFound;
    if (status == BridgeStatus::Success) {
        logger_->info() << "Sensor " << devEui << " is put back as it was before the import.";
        return KeptOutcome::PutBack;
    }
    if (const char* lasting = LastingRefusal(status)) {
        // ChirpStack or the store refuses the copy itself: no later try can succeed either.
        logger_->error() << "Sensor " << devEui << " cannot be put back: " << lasting
                         << " (bridge status: " << status << "); its copy is set aside in "
                         << setAside_.path();
        return KeptOutcome::SetAside;
    }
    logger_->error() << "Sensor " << devEui
                     << " was deleted by the import and cannot be put back yet, it stays in the backup for "
                        "the next try, bridge status: "
                     << status;
    return KeptOutcome::Pending;
}

// Deletes what is left of the sensor, then creates it from its copy. Between the two steps the
// copy is all that remains of it, which is why the backup is not rewritten before the undo ends.
// If the second step fails, the next try finds the sensor in neither place and goes straight to
// putBack.
ReplaceJournal::KeptOutcome ReplaceJournal::replaceByCopy(const KeptSensor& kept, SensorType::Type type,
                                                          bool waitForIndex) {
    const std::string& devEui = kept.device.dev_eui();
    if (bridge_.deleteDevice(devEui) != BridgeStatus::Success) {
        logger_->error()
            << "Sensor " << devEui
            << " stays half deleted (in ChirpStack or in the register store only) until the next try";
        return KeptOutcome::Pending;
    }
    // The event log is told once the deletion has succeeded and before the same DevEUI is created
    // again, so the new sensor is not the one reported as removed.
    eventLog_.onSensorRemoved(devEui);
    return putBack(kept, type, waitForIndex);
}

// Brings a sensor that exists in both places back to its copy with as few writes as it can. A
// wrong profile or a free former index leads to a whole replacement; otherwise device fields, keys
// and session are compared and written one by one. A failure on the way gives Pending, and the
// next try finds the parts already mended equal and skips them.
ReplaceJournal::KeptOutcome ReplaceJournal::mendKept(const KeptSensor& kept, SensorType::Type type,
                                                     bool waitForIndex) {
    const std::string& devEui = kept.device.dev_eui();
    bridge::core::DeviceApi& api = chirpStack_.getDeviceApi();
    const auto read = api.getDevice(devEui).first;
    const auto [keys, keysCode] = api.lookUpDeviceKeys(devEui);
    // A copy without a session needs none read. The empty response put in its place keeps the
    // check below from taking that for a failed call.
    const auto session = kept.activation ? api.getDeviceActivation(devEui)
                                         : std::optional<api::GetDeviceActivationResponse>(std::in_place);
    const auto indexes = bridge::db::getAllGlobalDeviceIndexes(bridgeDevices());
    // Everything is read before the first write, so a ChirpStack that does not answer leaves the
    // sensor untouched. Keys that are NOT_FOUND are an answer and are created further down; any
    // other code without keys is a failure.
    if (!read || !read->has_device() || (!keys && keysCode != grpc::StatusCode::NOT_FOUND) || !session ||
        !indexes) {
        logger_->error() << "Sensor " << devEui << " cannot be checked against its copy now";
        return KeptOutcome::Pending;
    }
    // Stays empty when the store lists no index for the sensor, which then differs from any index
    // the copy holds.
    std::optional<std::int32_t> index;
    if (const auto found = indexes->find(devEui); found != indexes->end()) {
        index = found->second;
    }
    // Of another profile it holds other registers: it is not the sensor kept, which takes its place whole.
    if (read->device().device_profile_id() != kept.device.device_profile_id()) {
        logger_->warn() << "Sensor " << devEui << " has another profile than before the import, it is put "
                        << "back whole";
        return replaceByCopy(kept, type, waitForIndex);
    }
    std::vector<std::string> mended;
    // Say the copy holds index 7 and the sensor now has 3. If nobody holds 7, it is put back whole
    // to get it. If another sensor holds 7, it waits while sensors of the import are still
    // pending, and otherwise keeps 3 and is mended with that. A copy without an index skips all
    // this.
    if (index != kept.globalIndex && kept.globalIndex) {
        const auto taken = std::find_if(indexes->begin(), indexes->end(),
                                        [&](const auto& entry) { return entry.second == *kept.globalIndex; });
        if (taken == indexes->end()) {
            logger_->warn() << "Sensor " << devEui << " has moved from its global index " << *kept.globalIndex
                            << ", it is put back whole there";
            return replaceByCopy(kept, type, waitForIndex);
        }
        if (waitForIndex) {
            logger_->warn() << "Sensor " << devEui << " waits for its global index " << *kept.globalIndex
                            << ", held by sensor " << taken->first;
            return KeptOutcome::Pending;
        }
        logger_->warn() << "Sensor " << devEui << " keeps the global index " << (index ? *index : 0)
                        << ": its own, " << *kept.globalIndex << ", is sensor " << taken->first << "'s";
    }
    // Compares the whole device message, so one differing field is enough for the copy's device to
    // be written over it.
    if (!google::protobuf::util::MessageDifferencer::Equals(read->device(), kept.device)) {
        if (chirpStackBridge_.updateDevice(kept.device) != BridgeStatus::Success) {
            logger_->error() << "Sensor " << devEui << " cannot be given back its device fields";
            return KeptOutcome::Pending;
        }
        mended.emplace_back("device fields");
    }
    if (!keys) {
        api::DeviceKeys given = kept.keys;
        // The copy's keys may name the DevEUI in another form or not at all; the device's own is
        // set so that they land on this sensor.
        given.set_dev_eui(devEui);
        if (api.createDeviceKeys(given) != grpc::StatusCode::OK) {
            logger_->error() << "Sensor " << devEui << " has no keys and cannot be given back its own";
            return KeptOutcome::Pending;
        }
        mended.emplace_back("keys");
    } else if (!SameKeys(*keys, kept.keys)) {
        api::DeviceKeys given = kept.keys;
        given.set_dev_eui(devEui);
        if (chirpStackBridge_.updateDeviceKeys(given) != BridgeStatus::Success) {
            logger_->error() << "Sensor " << devEui << " cannot be given back its keys";
            return KeptOutcome::Pending;
        }
        mended.emplace_back("keys");
    }
    // A session it has is its own, heard or joined since; one it lost is given back.
    if (kept.activation && !session->has_device_activation()) {
        if (chirpStackBridge_.activateDevice(*kept.activation) != BridgeStatus::Success) {
            logger_->error() << "Sensor " << devEui << " cannot be given back its session";
            return KeptOutcome::Pending;
        }
        mended.emplace_back("session");
    }
    return Checked(*logger_, devEui, mended);
}

// Mends a sensor that the replace updated and did not recreate. It works on the device as it is
// now and changes back just the fields a replace touches, so other changes survive, and it does
// not delete the sensor.
ReplaceJournal::KeptOutcome ReplaceJournal::mendInPlace(const KeptSensor& kept, SensorType::Type type) {
    const std::string& devEui = kept.device.dev_eui();
    const auto read = chirpStack_.getDeviceApi().getDevice(devEui).first;
    const auto registers = bridge_.getRegistersService().getRegisters({devEui}, {});
    // Both reads have to succeed before the first write, since the registers are compared after
    // the device may have been updated.
    if (!read || !read->has_device() || !registers) {
        logger_->error() << "Sensor " << devEui << " cannot be checked against its copy now";
        return KeptOutcome::Pending;
    }
    std::vector<std::string> mended;
    // What a replace changes of a sensor it keeps: its location, and a third-party sensor's JoinEUI.
    api::Device device = read->device();
    const auto& keptTags = kept.device.tags();
    // A tag that the copy lacks is erased and not skipped: a location the import added has to go
    // as well.
    if (const auto location = keptTags.find(SensorLocation::kTag); location != keptTags.end()) {
        (*device.mutable_tags())[SensorLocation::kTag] = location->second;
    } else {
        device.mutable_tags()->erase(SensorLocation::kTag);
    }
    if (type == SensorType::Type::ThirdParty) {
        device.set_join_eui(kept.device.join_eui());
    }
    // The message is written only if one of these fields differs, so a second run over a mended
    // sensor sends nothing.
    if (!google::protobuf::util::MessageDifferencer::Equals(device, read->device())) {
        if (!bridge_.updateDeviceFields(device)) {
            logger_->error() << "Sensor " << devEui << " cannot be given back its location";
            return KeptOutcome::Pending;
        }
        mended.emplace_back("location");
    }
    // And its configuration values, those that differ from the copy's.
    SensorConfig values;
    for (const auto& reg : kept.registers) {
        // Measured values and metadata are passed over: they are not settings that an import
        // writes back.
        if (!reg || !reg->getIsConfig() || reg->getIsMetadata()) {
            continue;
        }
        // Registers are matched by codec key among the configuration ones. One that the store no
        // longer has is left out, as there is nothing to write its value to.
        const auto stored = std::find_if(registers->begin(), registers->end(), [&](const auto& now) {
            return now && now->getCodecKey() == reg->getCodecKey() && now->getIsConfig() &&
                   !now->getIsMetadata();
        });
        // Compared in the form the database holds, so two values stored alike count as equal.
        if (stored != registers->end() && (*stored)->getValue().toDbValue() != reg->getValue().toDbValue()) {
            values.push_back(reg);
        }
    }
    if (!values.empty()) {
        // A journal built without a writer cannot give the values back, so the sensor stays
        // pending and is not reported as mended.
        if (!writeConfig_ || !writeConfig_(devEui, values)) {
            logger_->error() << "Sensor " << devEui << " cannot be given back its configuration values";
            return KeptOutcome::Pending;
        }
        mended.emplace_back("configuration values");
    }
    return Checked(*logger_, devEui, mended);
}

// Picks the repair by where the sensor exists. In both places it is mended, in place or by
// mendKept; in neither it is put back; in one alone it is deleted and put back. Being kept in
// place matters only in the first case: such a sensor that has since vanished is recreated like
// the others.
ReplaceJournal::KeptOutcome ReplaceJournal::restoreKept(const KeptSensor& kept, SensorType::Type type,
                                                        bool waitForIndex, bool keptInPlace) {
    const std::string& devEui = kept.device.dev_eui();
    // Its deletion, or the creation of its replacement, may have stopped between ChirpStack and the
    // register store, or between its keys and its device.
    const auto inChirpStack = chirpStack_.getDeviceApi().deviceExists(devEui);
    const auto inStore = bridgeDevices().deviceExists(devEui);
    // An unanswered question is not taken for an absence: creating or deleting on a guess could
    // hit a sensor that is there.
    if (!inChirpStack || !inStore) {
        logger_->error() << "Sensor " << devEui << " cannot be checked, it may be lost or half deleted";
        return KeptOutcome::Pending;
    }
    if (*inChirpStack && *inStore) {
        return keptInPlace ? mendInPlace(kept, type) : mendKept(kept, type, waitForIndex);
    }
    if (!*inChirpStack && !*inStore) {
        return putBack(kept, type, waitForIndex);
    }
    // Rather wholly gone than half: the deletion is finished, then the sensor is put back whole (its queue
    // and session with it).
    return replaceByCopy(kept, type, waitForIndex);
}

// Gives true when a sensor was deleted, false when there was none, and nothing when the deletion
// failed. undo counts the first, ignores the second and keeps the third for the next try.
std::optional<bool> ReplaceJournal::removeFileSensor(const std::string& devEui) {
    const auto inChirpStack = chirpStack_.getDeviceApi().deviceExists(devEui);
    const auto inStore = bridgeDevices().deviceExists(devEui);
    // Both places have to answer, and both with no. A sensor found in just one of them is half
    // made and goes through the deletion below.
    if (inChirpStack && inStore && !*inChirpStack && !*inStore) {
        return false;
    }
    // Not checked is not absent: the deletion is tried all the same, a device ChirpStack does not know
    // counting as deleted there.
    if (bridge_.deleteDevice(devEui) != BridgeStatus::Success) {
        logger_->error() << "Sensor " << devEui << " of the interrupted import cannot be removed";
        return std::nullopt;
    }
    logger_->debug() << "Sensor " << devEui << " of the interrupted import is removed.";
    eventLog_.onSensorRemoved(devEui);
    return true;
}

// Removes the file's sensors, restores the kept ones, sets aside those that are beyond restoring,
// and rewrites the backup last. Until that last step the backup on disk still names everything, so
// an interruption at any point means a repeated undo and not a lost copy.
ReplaceJournal::Undo ReplaceJournal::undo(const SensorsReplaceBackup::Contents& contents) {
    Undo done;
    // Finds a copy by its DevEUI, for finish to write the pending ones back into the backup.
    std::map<std::string, KeptSensor> kept;
    for (const auto& sensor : contents.sensors) {
        kept.emplace(sensor.device.dev_eui(), sensor);
    }
    const auto isKeptInPlace = [&](const std::string& devEui) {
        return std::find(contents.keptInPlace.begin(), contents.keptInPlace.end(), devEui) !=
               contents.keptInPlace.end();
    };
    // First the sensors the import had made, or half made: without them the brand holds what it held
    // before, within the sensor limit and its indexes. Before the first creation none is the file's; the
    // sensors it kept in place never are.
    if (contents.creating) {
        for (const auto& devEui : contents.fileDevEuis) {
            if (isKeptInPlace(devEui)) {
                continue;
            }
            const auto removed = removeFileSensor(devEui);
            if (!removed) {
                // A file sensor that could not be removed also makes the kept sensors wait for a
                // taken index, through waitForIndex below.
                done.pendingFile.push_back(devEui);
            } else if (*removed) {
                ++done.removed;
            }
        }
    }
    // Then each kept sensor, checked against its copy. While a sensor of the file may stand in its place
    // (its DevEUI or its index), it waits.
    const bool waitForIndex = !done.pendingFile.empty();
    std::vector<KeptSensor> lostForGood;
    for (const auto& sensor : contents.sensors) {
        const std::string& devEui = sensor.device.dev_eui();
        // Starts as Pending for a kept sensor whose DevEUI is also that of a file sensor not yet
        // removed. What stands there now is the import's, and checking it against the copy would
        // mend the wrong sensor.
        KeptOutcome outcome = KeptOutcome::Pending;
        if (std::find(done.pendingFile.begin(), done.pendingFile.end(), devEui) == done.pendingFile.end()) {
            outcome = restoreKept(sensor, contents.type, waitForIndex, isKeptInPlace(devEui));
        }
        switch (outcome) {
            case KeptOutcome::Unchanged:
                ++done.unchanged;
                break;
            case KeptOutcome::Mended:
                ++done.mended;
                break;
            case KeptOutcome::PutBack:
                ++done.putBack;
                break;
            case KeptOutcome::Pending:
                done.pendingKept.push_back(devEui);
                break;
            case KeptOutcome::SetAside:
                // Collected and written in one go after the loop, so the set-aside file is
                // rewritten at most once per undo.
                lostForGood.push_back(sensor);
                break;
        }
    }
    if (!lostForGood.empty()) {
        // Written before finish drops these sensors from the backup, so an interruption between
        // the two leaves a copy in both files, not in neither. If the write fails they count as
        // pending, and finish keeps their copies.
        if (setAside(contents.type, lostForGood)) {
            for (const auto& sensor : lostForGood) {
                done.setAside.push_back(sensor.device.dev_eui());
            }
        } else {
            for (const auto& sensor : lostForGood) {
                done.pendingKept.push_back(sensor.device.dev_eui());
            }
        }
    }
    done.backupWritten =
        finish(contents.type, kept, done.pendingKept, done.pendingFile, contents.keptInPlace);
    return done;
}

bool ReplaceJournal::setAside(SensorType::Type type, const std::vector<KeptSensor>& sensors) {
    // Added to what earlier undos set aside, for the operator: nothing there is put back by itself.
    SensorsReplaceBackup::Contents aside{type, {}, {}, false, {}};
    // write replaces the file's contents, so the earlier copies are read first and written again
    // together with the new ones.
    if (setAside_.exists()) {
        if (auto earlier = setAside_.read(*logger_)) {
            aside = std::move(*earlier);
        }
    }
    aside.sensors.insert(aside.sensors.end(), sensors.begin(), sensors.end());
    return setAside_.write(aside, *logger_);
}

// Lists the DevEUIs in the order they were added. The list is empty both when there is no such
// file and when it cannot be read.
std::vector<std::string> ReplaceJournal::setAsideDevEuis() const {
    std::vector<std::string> devEuis;
    if (!setAside_.exists()) {
        return devEuis;
    }
    if (const auto aside = setAside_.read(*logger_)) {
        for (const auto& sensor : aside->sensors) {
            devEuis.push_back(sensor.device.dev_eui());
        }
    }
    return devEuis;
}

// Leaves on disk exactly what the next try needs, and tells whether that worked. Its fileDevEuis
// are the file's sensors still to be removed, not all those of the import.
bool ReplaceJournal::finish(SensorType::Type type, const std::map<std::string, KeptSensor>& kept,
                            const std::vector<std::string>& pending,
                            const std::vector<std::string>& fileDevEuis,
                            const std::vector<std::string>& keptInPlace) {
    if (pending.empty() && fileDevEuis.empty()) {
        return backup_.remove(*logger_);
    }
    // The next try: the kept sensors not yet checked whole (still mended where they are when the replace
    // kept them in place), and the sensors of the file not yet removed (which only exist once the
    // creations had begun).
    SensorsReplaceBackup::Contents left{type, {}, fileDevEuis, !fileDevEuis.empty(), {}};
    for (const auto& devEui : pending) {
        if (const auto found = kept.find(devEui); found != kept.end()) {
            left.sensors.push_back(found->second);
            // Carried over for the pending sensors alone. Without the mark, the next try would
            // send such a sensor to mendKept, which may replace it whole.
            if (std::find(keptInPlace.begin(), keptInPlace.end(), devEui) != keptInPlace.end()) {
                left.keptInPlace.push_back(devEui);
            }
        }
    }
    // A backup that cannot be rewritten stays as it was: it names more than is pending, which the next
    // try finds done.
    return backup_.write(left, *logger_);
}

// Gives true when there was no backup or when the undo is complete and the backup removed. It
// gives false for an unreadable backup, for sensors still pending and for a backup that could not
// be removed.
bool ReplaceJournal::recover() {
    if (!backup_.exists()) {
        return true;
    }
    const auto backup = backup_.read(*logger_);
    if (!backup) {
        // Never taken for an empty one, nor left to stop every later import.
        backup_.setAside(*logger_);
        return false;
    }
    const Undo done = undo(*backup);
    // Leaves out the pending and the set aside. Of 10 sensors with 3 put back, 2 mended, 4
    // unchanged and 1 set aside, the log says 9 of 10 are as they were.
    const std::size_t whole = done.putBack + done.mended + done.unchanged;
    const std::string checked = "checked against the backup: " + std::to_string(done.putBack) +
                                " put back, " + std::to_string(done.mended) + " mended, " +
                                std::to_string(done.unchanged) + " unchanged";
    const std::string setAside =
        done.setAside.empty() ? std::string()
                              : ", " + std::to_string(done.setAside.size()) +
                                    " set aside for good (they can never be put back, each named above): " +
                                    StringUtil::Join(done.setAside, ", ");
    if (done.pendingKept.empty() && done.pendingFile.empty()) {
        auto line = logger_->warn();
        line << "A sensors replace import was interrupted and is undone: ";
        // "All are as they were" holds only when none was set aside; otherwise the line gives the
        // count out of the total.
        if (done.setAside.empty()) {
            line << "the " << backup->sensors.size() << " sensors it replaced are as they were";
        } else {
            line << whole << " of the " << backup->sensors.size() << " sensors it replaced are as they were";
        }
        line << " (" << checked << ")" << setAside << ", " << done.removed
             << " sensors of its file are removed"
             << (done.backupWritten ? "." : "; its backup cannot be removed yet, the undo runs again.");
        // With nothing pending, this is the result of removing the backup. If that failed, the
        // next run finds the sensors as their copies say and tries the removal again.
        return done.backupWritten;
    }
    // Names each pending sensor, so the log shows which ones the narrowed backup still has to
    // settle.
    logger_->warn() << "A sensors replace import was interrupted and is undone in part: " << whole
                    << " of the " << backup->sensors.size() << " sensors it replaced are as they were ("
                    << checked << ")" << setAside << ", " << done.removed
                    << " sensors of its file are removed; still pending in the backup: "
                    << (done.pendingKept.empty()
                            ? std::string("no replaced sensor")
                            : "the replaced sensors " + StringUtil::Join(done.pendingKept, ", "))
                    << ", "
                    << (done.pendingFile.empty()
                            ? std::string("no sensor of the file")
                            : "the sensors of the file " + StringUtil::Join(done.pendingFile, ", "))
                    << ".";
    return false;
}

}  // namespace qim::panel
