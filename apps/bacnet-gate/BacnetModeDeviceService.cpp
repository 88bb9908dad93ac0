/*
 * Keeps one virtual BACnet device per sensor and fills its location and model name from
 * ChirpStack, on a loader thread at the start and on the event handlers' thread afterwards.
 * addSensor goes from the store's place, through the ChirpStack look-up, to the device, its
 * objects and the announcement; the stack mutex is dropped for the slow look-up and the deletion
 * check repeated after it. A sensor whose texts could not be read waits in pendingTexts_, which a
 * timer works through until it is empty. textsMutex_ guards that shared state and is taken after
 * the stack mutex when both are held. startSensors begins with stop, and stop cancels the calls
 * before it joins the loader.
 */
#include "apps/bacnet-gate/BacnetModeDeviceService.h"

#include <exception>
#include <mutex>
#include <sstream>

#include "api/device.pb.h"
#include "api/device_profile.pb.h"
#include "apps/bacnet-gate/BacnetManager.h"
#include "apps/bacnet-gate/BacnetObjService.h"
#include "apps/bacnet-gate/BacnetTxService.h"
#include "apps/bacnet-gate/BacnetVirtualDeviceObj.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "bacnet/stack/Types.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackLoss.h"
#include "bridge/db/BridgeDbManager.h"
#include "bridge/model/DeviceIndex.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/thread/RestartableTimer.h"

namespace qim::bacnetgate {

namespace {
constexpr const char* kLocationTag = "LOCATION";
constexpr const char* kUnknown = "Unknown";
}  // namespace

// A tag that is present but empty comes back as the empty string; the default stands in for a
// missing key alone.
std::string getTagValue(const std::map<std::string, std::string>& tags, const std::string& key,
                        const std::string& defaultValue, const foundation::AbsLogger& logger) {
    const auto it = tags.find(key);
    if (it != tags.end()) {
        return it->second;
    }
    // The line lists what the sensor does carry, for example "FLOOR: 2, ROOM: 14", so that a
    // misspelt key can be seen in the log.
    std::ostringstream all;
    bool first = true;
    for (const auto& [name, value] : tags) {
        all << (first ? "" : ", ") << name << ": " << value;
        first = false;
    }
    logger.warn() << "Tag '" << key << "' not found in map: " << all.str();
    return defaultValue;
}

BacnetModeDeviceService::BacnetModeDeviceService(BacnetManager& manager,
                                                 bridge::core::ChirpStackBridgeManager& chirpStack,
                                                 BacnetObjService& objects, BacnetTxService& tx,
                                                 unsigned textsRetryMs)
    : AbsBacnetViewModeService(manager, "device"),
      chirpStack_(chirpStack),
      objects_(objects),
      tx_(tx),
      virtualNetwork_(conf_.getValueOrDefault(conf_.bacnetVnetNetwork, kDefaultVirtualNetwork)),
      textsRetryMs_(textsRetryMs) {}

// Destroying a joinable std::thread would end the process, so the loader has to be joined before
// the members go. After an earlier stop this one finds no thread and no timer.
BacnetModeDeviceService::~BacnetModeDeviceService() { stop(); }

// Runs with the stack held for device index 0 and gives up at once if the guard cannot be had,
// before anything is subscribed.
bool BacnetModeDeviceService::setup() {
    DeviceIndexGuard guard(manager_, 0);
    if (!guard) {
        return false;
    }
    bool ok = setupGatewayDevice();
    // The call stands left of && so that it runs even when an earlier step failed: with a failed
    // gateway device the three subscriptions are still attempted, and the result stays false.
    ok = subscribeToSensorsCreatedEvent() && ok;
    ok = subscribeToSensorsUpdatedEvent() && ok;
    ok = subscribeToProfileUpdatedEvent() && ok;
    return ok;
}

void BacnetModeDeviceService::startSensors() {
    // A previous loader must be joined first, as assigning to a joinable std::thread ends the
    // process. The order after it matters too: stop leaves the canceller cancelled and
    // loadStopped_ set, and both are undone before the new thread can read them.
    stop();
    calls_.rearm();
    loadStopped_ = false;
    {
        // Set before the thread exists, so its first look-up already sees starting_. pendingTexts_
        // and profileNames_ are kept: sensors still waiting from an earlier run stay in line, and
        // names already read are not asked for again.
        std::lock_guard<std::mutex> lock(textsMutex_);
        starting_ = true;
        loaded_ = false;
        chirpStackSilent_ = false;
        failedProfiles_.clear();
    }
    loader_ = std::thread([this] { loadSensors(); });
}

void BacnetModeDeviceService::loadSensors() {
    const bridge::core::ChirpStackCallCanceller::ThreadScope cancellable(calls_);
    // Without the stack mutex: ChirpStack is asked for each sensor before its device is made, so the
    // loop and the bus handlers go on meanwhile. Once ChirpStack has not answered, the other sensors
    // of the start are not asked: their devices start with "Unknown" texts, set later.
    bool ok = false;
    // An exception leaving the thread's function would end the process. Here it costs the rest of
    // the load only, and the closing steps below still run.
    try {
        ok = loadKnownSensors();
    } catch (const std::exception& e) {
        logger_->error() << "Exception while loading the known sensors: " << e.what();
    }
    if (!ok && !loadStopped_) {
        manager_.logger().error() << "Failed to setup view mode service";
    }
    if (!loadStopped_) {
        logger_->info() << "Known sensors loaded";
    }
    // Clearing starting_, telling the outage and arming the retry happen under one lock. A sensor
    // handled on another thread thus either joined pendingTexts_ before this point and is counted
    // here, or sees starting_ false and arms the retry itself. With 40 sensors waiting after a
    // silent start, the result is one line with the count 40.
    std::lock_guard<std::mutex> lock(textsMutex_);
    starting_ = false;
    loaded_ = true;
    if (chirpStackSilent_ && !loadStopped_) {
        tellAwayLocked();
    }
    chirpStackSilent_ = false;
    failedProfiles_.clear();
    if (!loadStopped_) {
        armRetryLocked();
    }
}

// The flag goes up before the cancel, so the loader takes its failing calls for a stop and logs no
// set-up error. The cancel comes before the join, which would otherwise wait for the call in
// flight. The timer is taken last, because the loader may create it as its final act.
void BacnetModeDeviceService::stop() {
    loadStopped_ = true;
    calls_.cancel();
    if (loader_.joinable()) {
        loader_.join();
    }
    std::unique_ptr<foundation::RestartableTimer> timer;
    {
        std::lock_guard<std::mutex> lock(textsMutex_);
        timer = std::move(retryTimer_);
    }
    // Outside the lock, which a retry round in progress takes: it ends with its cancelled call.
    timer.reset();
}

bool BacnetModeDeviceService::sensorsLoaded() {
    std::lock_guard<std::mutex> lock(textsMutex_);
    return loaded_;
}

// True also covers a sensor noted as unplaced. False can mean that the device exists and was
// announced but one of its objects failed.
bool BacnetModeDeviceService::addSensor(const std::string& devEui) {
    {
        std::lock_guard<std::recursive_mutex> stack(manager_.stackMutex());
        // A sensor that already has a device passes even when the table is full. The lock ends
        // with this block, so the ChirpStack look-up that follows does not hold up the loop.
        if (!objects_.getVirtualDevice(devEui) && !BacnetVirtualDeviceObj::HasFreeSlot()) {
            std::lock_guard<std::mutex> lock(textsMutex_);
            unplaced_.push_back(devEui);
            return true;
        }
    }
    // A sensor created while the program runs is looked up on the bus thread: the stop cancels it too.
    const bridge::core::ChirpStackCallCanceller::ThreadScope cancellable(calls_);
    const auto index = createVirtualDeviceForSensor(devEui);
    if (!index) {
        return false;
    }
    const bool ok = addSensorRegisters(devEui);
    // Deletions run with the stack held, so from this check to the announcement the device cannot
    // disappear. Without it an I-Am could go out for a sensor that has just been deleted.
    std::lock_guard<std::recursive_mutex> stack(manager_.stackMutex());
    if (!objects_.getVirtualDevice(devEui)) {
        // Deleted while its objects were made: what was made after the deletion goes as well.
        logger_->info() << "Sensor " << devEui << " deleted while its device was being made";
        objects_.deleteSensorItems(devEui);
        return false;
    }
    tx_.announceDevice(*index);
    return ok;
}

// The stack is locked for one sensor's check at a time, leaving the loop room between sensors. A
// stop ends the round without the summary line.
void BacnetModeDeviceService::addMissingObjects(const std::vector<std::string>& devEuis) {
    std::size_t made = 0;
    std::size_t sensors = 0;
    for (const auto& devEui : devEuis) {
        if (loadStopped_) {
            return;
        }
        {
            std::lock_guard<std::recursive_mutex> stack(manager_.stackMutex());
            if (!objects_.getVirtualDevice(devEui)) {
                continue;
            }
        }
        const std::size_t of = addMissingSensorObjects(objects_, devEui, true);
        // Only sensors that gained something are counted: results of 3, 0 and 2 give 5 objects in
        // 2 sensors.
        made += of;
        sensors += of > 0 ? 1 : 0;
    }
    tellMissingObjectsAdded(made, sensors);
}

void BacnetModeDeviceService::sensorsAdded() {
    std::vector<std::string> unplaced;
    {
        std::lock_guard<std::mutex> lock(textsMutex_);
        // Swapping empties the list under the lock, so a sensor is reported once and the text is
        // built with the lock free.
        unplaced.swap(unplaced_);
    }
    if (unplaced.empty()) {
        return;
    }
    std::ostringstream names;
    // With 130 sensors noted, the first 100 are named, followed by " and 30 more".
    for (std::size_t i = 0; i < unplaced.size() && i < kUnplacedNamed; ++i) {
        names << (i == 0 ? "" : ", ") << unplaced[i];
    }
    if (unplaced.size() > kUnplacedNamed) {
        names << " and " << unplaced.size() - kUnplacedNamed << " more";
    }
    logger_->error() << unplaced.size() << (unplaced.size() == 1 ? " sensor has" : " sensors have")
                     << " no virtual device: the routed device table holds " << bacnet::MAX_NUM_DEVICES - 1
                     << " and is full (" << names.str() << ")";
}

bool BacnetModeDeviceService::removeSensor(const std::string& /*devEui*/) {
    logger_->error() << "Removing sensor not implemented yet";
    return false;
}

bool BacnetModeDeviceService::addSensorRegisters(const std::string& devEui) {
    return addSensorObjects(objects_, devEui, true);
}

std::optional<std::uint16_t> BacnetModeDeviceService::createVirtualDeviceForSensor(
    const std::string& devEui) {
    logger_->info() << "Adding sensor " << devEui << " device";
    // Read here only to learn that the store knows the sensor, which spares a ChirpStack call for
    // one it does not. The values used for the device come from the second read below.
    const auto place = db_.devicesService().getIsTavrinAndDevIdxInBrand(devEui);
    if (!place) {
        logger_->error() << "Failed to get brand and index in brand for sensor " << devEui;
        return std::nullopt;
    }
    auto texts = getSensorLocationAndProfile(devEui);
    if (!texts.locationAndProfile) {
        // The device is made all the same; its texts follow once ChirpStack answers. ChirpStack away is
        // told once for all the sensors that wait for it.
        if (!texts.chirpStackAway && !bridge::core::ChirpStackCallCanceller::BoundCancelled()) {
            logger_->error() << "Failed to get location or profile name for sensor " << devEui
                             << ", its virtual device starts with \"" << kUnknown << "\" texts";
        }
        texts.locationAndProfile.emplace(kUnknown, kUnknown);
        std::lock_guard<std::mutex> lock(textsMutex_);
        pendingTexts_.insert(devEui);
        // During the start the sensor is only queued: loadSensors tells the outage and arms the
        // retry once at its end, in place of a line and a timer restart for each sensor.
        if (!starting_) {
            if (texts.chirpStackAway) {
                tellAwayLocked();
            }
            armRetryLocked();
        }
    }
    const auto& locationAndProfile = texts.locationAndProfile;
    // With the stack held, the sensor's place is read again: a deletion handled during the look-up
    // (it runs with the stack held, once the store has forgotten the sensor) leaves no device behind,
    // and a sensor created since, which may have taken the deleted one's place, keeps its number alone.
    std::lock_guard<std::recursive_mutex> stack(manager_.stackMutex());
    const auto current = db_.devicesService().getIsTavrinAndDevIdxInBrand(devEui);
    if (!current) {
        logger_->info() << "Sensor " << devEui << " deleted while its device was being made";
        // The sensor may have been put in pendingTexts_ above; a retry round that reaches it finds
        // no device and drops it.
        return std::nullopt;
    }
    const auto [ownBrand, indexInBrand] = *current;
    const std::int32_t global = bridge::model::toGlobalDeviceIndex(indexInBrand, ownBrand);
    const std::uint32_t instance = bridge::model::computeBacnetDeviceInstance(ownBrand, indexInBrand, conf_);
    // A global index of 7 gives "QO-TX #7" when ownBrand is set and "TP-TX #7" otherwise.
    const std::string name = std::string(ownBrand ? "QO-TX #" : "TP-TX #") + std::to_string(global);
    const auto index =
        objects_.createVirtualDevice(devEui, virtualNetwork_, instance, name, locationAndProfile->first,
                                     locationAndProfile->second, kVendorIdentifier, kVendorName);
    if (!index) {
        logger_->error() << "Failed to create virtual device for sensor " << devEui;
        return std::nullopt;
    }
    return index;
}

// An empty result has three causes that callers must tell apart: chirpStackAway set means wait and
// retry, a cancelled call means a stop and is passed over in silence, and anything else is a
// failure of this sensor or its profile.
BacnetModeDeviceService::SensorTexts BacnetModeDeviceService::getSensorLocationAndProfile(
    const std::string& devEui) {
    SensorTexts texts;
    {
        std::lock_guard<std::mutex> lock(textsMutex_);
        // Only the start sets this flag, so later look-ups do ask ChirpStack again and can notice
        // its return.
        if (chirpStackSilent_) {
            texts.chirpStackAway = true;
            return texts;
        }
    }
    // ChirpStack away is told by this service, once per outage, not by each call.
    const bridge::core::ChirpStackLoss::CallerTells tells;
    // A loss left from an earlier call must not count for this look-up: First() is read further
    // down to decide whether a missing profile name means that ChirpStack is away.
    bridge::core::ChirpStackLoss::Clear();
    const auto lookup = chirpStack_.lookUpDevice(devEui);
    if (!lookup.device) {
        if (bridge::core::ChirpStackCallCanceller::BoundCancelled()) {
            return texts;  // the stop's doing
        }
        if (!lookup.chirpStackUnavailable) {
            logger_->error() << "Failed to get device from ChirpStack for device EUI " << devEui;
            return texts;
        }
        texts.chirpStackAway = true;
        std::lock_guard<std::mutex> lock(textsMutex_);
        noteSilenceLocked();
        return texts;
    }
    const auto& device = *lookup.device;
    const std::map<std::string, std::string> tags(device.tags().begin(), device.tags().end());
    std::string location = getTagValue(tags, kLocationTag, kUnknown, tagLines_);
    auto profileName = cachedProfileName(device.device_profile_id());
    // Taken only now, since cachedProfileName locks the same non-recursive mutex and may call
    // ChirpStack.
    std::lock_guard<std::mutex> lock(textsMutex_);
    if (!profileName) {
        texts.chirpStackAway = chirpStackSilent_ || bridge::core::ChirpStackLoss::First().has_value();
        return texts;
    }
    // The outage ends only when both the device and its profile name are at hand. The count still
    // includes the sensor being looked up if it was waiting, because updateSensor removes it
    // later.
    if (away_) {
        away_ = false;
        logger_->info() << "ChirpStack answers again: the texts of the " << pendingTexts_.size()
                        << " virtual devices that wait for them are set now";
    }
    texts.locationAndProfile.emplace(std::move(location), std::move(*profileName));
    return texts;
}

// The reason is kept at once, but the warning waits for tellAwayLocked, when the number of waiting
// sensors is known. Outside the start chirpStackSilent_ stays untouched, otherwise nothing would
// ask again.
void BacnetModeDeviceService::noteSilenceLocked() {
    const auto loss = bridge::core::ChirpStackLoss::First();
    awayReason_ = loss ? bridge::core::ChirpStackLoss::Reason(*loss) : "ChirpStack does not answer";
    if (starting_) {
        chirpStackSilent_ = true;
    }
}

void BacnetModeDeviceService::tellAwayLocked() {
    if (away_) {
        return;
    }
    away_ = true;
    const std::size_t waiting = pendingTexts_.size();
    // The interval is divided by 1000.0 to keep fractions: 30000 ms prints as 30 s, 1500 ms as 1.5
    // s.
    logger_->warn() << "ChirpStack does not answer: " << waiting
                    << (waiting == 1 ? " virtual device shows" : " virtual devices show") << " \"" << kUnknown
                    << "\" texts until it does, asked for again every " << textsRetryMs_ / 1000.0 << " s ("
                    << awayReason_ << ")";
}

std::optional<std::string> BacnetModeDeviceService::cachedProfileName(const std::string& profileId) {
    {
        std::lock_guard<std::mutex> lock(textsMutex_);
        const auto known = profileNames_.find(profileId);
        if (known != profileNames_.end()) {
            return known->second;
        }
        // A known name is served even while ChirpStack is silent. An unknown one is refused during
        // the start if its profile has failed before, so 50 sensors sharing an unreadable profile
        // cost one call; after the start it is asked for again.
        if (starting_ && (chirpStackSilent_ || failedProfiles_.count(profileId) != 0)) {
            return std::nullopt;
        }
    }
    // The lock has been released for the call. Two threads may therefore ask for the same profile,
    // and the later answer is the one kept.
    return getProfileName(profileId);
}

// Goes to ChirpStack even when the name is cached and overwrites the entry, which is what a
// profile update needs; look-ups for a sensor's texts come through cachedProfileName instead.
std::optional<std::string> BacnetModeDeviceService::getProfileName(const std::string& profileId) {
    const auto lookup = chirpStack_.lookUpDeviceProfile(profileId);
    if (!lookup.profile) {
        if (bridge::core::ChirpStackCallCanceller::BoundCancelled()) {
            return std::nullopt;  // the stop's doing
        }
        // An unreachable ChirpStack is left out of the log only when the caller has undertaken to
        // tell it, as getSensorLocationAndProfile does. Called from onProfileUpdated, the same
        // failure gets its line here.
        if (!lookup.chirpStackUnavailable || !bridge::core::ChirpStackLoss::TheCallerTells()) {
            logger_->error() << "Failed to get device profile from ChirpStack for profile ID " << profileId;
        }
        std::lock_guard<std::mutex> lock(textsMutex_);
        if (starting_) {
            failedProfiles_.insert(profileId);
        }
        if (lookup.chirpStackUnavailable) {
            noteSilenceLocked();
        }
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(textsMutex_);
    profileNames_[profileId] = lookup.profile->name();
    return lookup.profile->name();
}

bool BacnetModeDeviceService::updateSensor(const std::string& devEui) {
    // Checked before the look-up, so a sensor without a device costs no ChirpStack call.
    const auto device = objects_.getVirtualDevice(devEui);
    if (!device) {
        logger_->warn() << "Failed to get virtual device object for sensor " << devEui;
        return false;
    }
    const auto texts = getSensorLocationAndProfile(devEui);
    const auto& locationAndProfile = texts.locationAndProfile;
    if (!locationAndProfile) {
        if (texts.chirpStackAway) {
            // Asked for again with the others until ChirpStack answers.
            std::lock_guard<std::mutex> lock(textsMutex_);
            const bool added = pendingTexts_.insert(devEui).second;
            if (!starting_) {
                tellAwayLocked();
                // Not from the retry's own round, whose sensors wait already.
                if (added) {
                    armRetryLocked();
                }
            }
        } else if (!bridge::core::ChirpStackCallCanceller::BoundCancelled()) {
            logger_->error() << "Failed to get location or profile name for sensor " << devEui;
        }
        return false;
    }
    // The model name as well: a device made while ChirpStack was silent shows "Unknown" until now.
    if (!(*device)->setLocation(locationAndProfile->first) ||
        !(*device)->setModelName(locationAndProfile->second)) {
        logger_->error() << "Failed to update virtual device object for sensor " << devEui;
        return false;
    }
    // The sensor leaves the waiting list only once both texts are set; if either setter fails it
    // stays there.
    std::lock_guard<std::mutex> lock(textsMutex_);
    pendingTexts_.erase(devEui);
    return true;
}

// An empty list stops the timer but keeps the object for the next outage. The timer is created on
// first need, so a run in which no sensor waits has none.
void BacnetModeDeviceService::armRetryLocked() {
    if (pendingTexts_.empty()) {
        if (retryTimer_) {
            retryTimer_->stop();
        }
        return;
    }
    if (!retryTimer_) {
        retryTimer_ = std::make_unique<foundation::RestartableTimer>(
            *logger_, textsRetryMs_, [this] { retryPendingTexts(); }, true, true);
        return;
    }
    retryTimer_->restart();
}

void BacnetModeDeviceService::retryPendingTexts() {
    const bridge::core::ChirpStackCallCanceller::ThreadScope cancellable(calls_);
    std::vector<std::string> pending;
    {
        std::lock_guard<std::mutex> lock(textsMutex_);
        // Works on a copy: updateSensor takes the same mutex and erases from the set, which would
        // deadlock or invalidate an iteration under the lock.
        pending.assign(pendingTexts_.begin(), pendingTexts_.end());
    }
    for (const auto& devEui : pending) {
        if (objects_.getVirtualDevice(devEui) == std::nullopt) {
            // Deleted meanwhile.
            std::lock_guard<std::mutex> lock(textsMutex_);
            pendingTexts_.erase(devEui);
            continue;
        }
        if (!updateSensor(devEui)) {
            // ChirpStack is still away: one deadline per round at most.
            break;
        }
    }
    // The timer pointer is tested because stop may have moved it out while this round was running;
    // stop then waits for the round as it destroys the timer.
    std::lock_guard<std::mutex> lock(textsMutex_);
    if (pendingTexts_.empty() && retryTimer_) {
        retryTimer_->stop();
    }
}

std::size_t BacnetModeDeviceService::sensorsAwaitingTexts() {
    std::lock_guard<std::mutex> lock(textsMutex_);
    return pendingTexts_.size();
}

// The devices are listed first and the name is read once for them all. A sensor without a virtual
// device makes the result false but does not keep the others from getting the name.
bool BacnetModeDeviceService::onProfileUpdated(const std::string& profileId) {
    logger_->info() << "Profile " << profileId << " updated, updating linked device if any";
    const auto devices = chirpStack_.listDevicesByProfile(profileId);
    if (!devices) {
        if (!bridge::core::ChirpStackCallCanceller::BoundCancelled()) {
            logger_->error() << "Failed to list devices for profile ID " << profileId;
        }
        return false;
    }
    if (devices->empty()) {
        logger_->info() << "No devices linked to profile ID " << profileId;
        return true;
    }
    // This read also refreshes the cache, so a sensor still waiting for its texts gets the new
    // name from a later retry.
    const auto name = getProfileName(profileId);
    if (!name) {
        return false;
    }
    logger_->info() << "Updating profile name to " << *name << " for " << devices->size()
                    << " linked devices";
    bool ok = true;
    for (const auto& item : *devices) {
        const std::string& devEui = item.dev_eui();
        const auto device = objects_.getVirtualDevice(devEui);
        if (!device) {
            logger_->error() << "Failed to get virtual device object for sensor " << devEui;
            ok = false;
            continue;
        }
        if (!(*device)->setModelName(*name)) {
            logger_->error() << "Failed to update model name for virtual device object of sensor " << devEui;
            ok = false;
        }
    }
    return ok;
}

bool BacnetModeDeviceService::subscribeToSensorsUpdatedEvent() {
    logger_->debug() << "Subscribing to sensors updated event";
    const auto handle = events_.subscribeSensorsUpdatedEvent([this](const std::vector<std::string>& devEuis) {
        // The stop cancels the look-ups of the bus thread as it does those of the start.
        const bridge::core::ChirpStackCallCanceller::ThreadScope cancellable(calls_);
        for (const auto& devEui : devEuis) {
            // The result is not needed: updateSensor deals with its own failure, and one sensor's
            // trouble does not keep the rest of the event's sensors from their turn.
            updateSensor(devEui);
        }
    });
    if (!handle) {
        logger_->error() << "Failed to subscribe to sensors updated events";
        return false;
    }
    return true;
}

bool BacnetModeDeviceService::subscribeToProfileUpdatedEvent() {
    logger_->debug() << "Subscribing to profile updated event";
    const auto handle = events_.subscribeProfileUpdatedEvent([this](const std::string& profileId) {
        // Binds this thread's ChirpStack calls to calls_ for the length of the handler, so a stop
        // need not wait out the device listing or the profile look-up.
        const bridge::core::ChirpStackCallCanceller::ThreadScope cancellable(calls_);
        onProfileUpdated(profileId);
    });
    if (!handle) {
        logger_->error() << "Failed to subscribe to profile updated events";
        return false;
    }
    return true;
}

}  // namespace qim::bacnetgate
