/*
 * Joins the devices of a ChirpStack application with their register rows in the bridge database,
 * and passes creations, updates and deletions to the bridge. Listing runs page by page:
 * getSensorsPage turns devices into items and fillSensorsConfig attaches their registers in one
 * read. Creation and update end by reading the sensor back through getSensor, so the caller gets
 * what is stored rather than what was sent. A deletion that stops half way is remembered in a set
 * in memory, guarded by its own mutex, and finishDeletions tries it again. That retry runs after
 * the bridge's own mending and leaves out the sensors that a replace's backup names.
 */
#include "apps/panel-server/services/SensorsManager.h"

#include <map>
#include <ostream>
#include <set>

#include "api/device.pb.h"
#include "api/device_profile.pb.h"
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
#include "foundation/logger/LogLevel.h"

namespace qim::panel {

using bridge::core::BridgeStatus;

std::ostream& operator<<(std::ostream& out, SensorCreationStatus status) {
    return out << static_cast<int>(status);
}

namespace {

// The keys message carries the AppKey: whoever needs it reads it from the keys answer, never a log line.
bool HasKeys(const std::optional<api::GetDeviceKeysResponse>& keys) {
    // A set optional only says that an answer came; the message inside can still lack the keys, so
    // both are tested.
    return keys && keys->has_device_keys();
}

}  // namespace

// Members are initialised in the order the class declares them, so logger_ has to stay declared
// before journal_, which is built from it. The journal's callback captures this and must not run
// once the manager is gone.
SensorsManager::SensorsManager(const foundation::AbsLogger& rootLogger, bridge::core::BridgeManager& bridge,
                               bridge::core::ChirpStackBridgeManager& chirpStackBridge,
                               ChirpStackEventLogManager& eventLog,
                               bridge::core::ChirpStackManager& chirpStack, SensorsProfilesManager& profiles)
    : logger_(rootLogger.createSubLogger("sensors", foundation::LogLevel::TRACE)),
      bridge_(bridge),
      chirpStackBridge_(chirpStackBridge),
      eventLog_(eventLog),
      chirpStack_(chirpStack),
      profiles_(profiles),
      journal_(logger_, bridge, chirpStackBridge, eventLog, chirpStack, SensorsReplaceBackup::DefaultPath(),
               [this](const std::string& devEui, const SensorConfig& values) {
                   // The undo writes a sensor's values along the same path as an ordinary update,
                   // so changed values also lead to a configuration downlink.
                   return writeConfigValues(devEui, values);
               }) {}

SensorsManager::~SensorsManager() = default;

// The profile test is applied to finished items: a page has its devices and registers read first,
// so sensors of other profiles cost their reads too before they are dropped.
std::optional<SensorItems> SensorsManager::getAllSensors(const std::optional<SensorProfileItems>& profiles,
                                                         const RegisterFilter& filter, bool strict) {
    std::vector<std::string> profileIds;
    if (profiles) {
        for (const auto& profile : *profiles) {
            if (profile) {
                // The id goes through ProfileId because the sensor's own id is compared in that
                // form.
                profileIds.push_back(ProfileId(profile->getId()).getData());
            }
        }
    }
    return fetchAllPages<SensorItem>(
        [this, &filter](std::uint32_t offset, std::uint32_t limit, bool strictPage) {
            return getSensorsPage(offset, limit, filter, strictPage);
        },
        kChirpStackPageSize, strict,
        [&profiles, &profileIds](const SensorItem& sensor) {
            // No list means no restriction, whereas an empty list, or one holding only null
            // pointers, lets no sensor through.
            if (!profiles) {
                return true;
            }
            const std::string& id = sensor.getProfileId().getData();
            for (const auto& wanted : profileIds) {
                if (wanted == id) {
                    return true;
                }
            }
            return false;
        });
}

// Works in three passes: take what the cache holds, fetch the rest together, then judge the
// answers in list order. listedEuis and answers share one index, which is the device's position in
// ChirpStack's page.
std::optional<ListedPage<SensorItem>> SensorsManager::getSensorsPage(std::uint32_t offset,
                                                                     std::uint32_t limit,
                                                                     const RegisterFilter& filter,
                                                                     bool strict) {
    const auto& devices = chirpStack_.getDeviceApi();
    // getDevices takes the limit first and the offset second, the reverse of this method's own
    // parameters.
    const auto listed = devices.getDevices(limit, offset);
    if (!listed) {
        logger_->error("A problem occurred when tried to list devices from ChirpStack.");
        return std::nullopt;
    }
    ListedPage<SensorItem> page;
    // An empty page is a valid answer and differs from nullopt, which stands for a failed listing.
    if (listed->total_count() == 0 || listed->result_size() == 0) {
        return page;
    }
    // The next page starts after what ChirpStack listed, whether or not each device could be read.
    page.listed = static_cast<std::size_t>(listed->result_size());
    // Only the devices not kept since their last change are read, concurrently; all are judged in list
    // order. A strict page names every device it cannot read before it fails, so that the log holds them.
    std::vector<std::string> listedEuis;
    listedEuis.reserve(page.listed);
    // Sized up front so that slots can be filled by index in two rounds. With A, B and C listed
    // and only B cached, B goes to slot 1, unread becomes {A, C} and unreadAt {0, 2}; the second
    // fetched answer then lands in slot 2.
    std::vector<std::pair<std::optional<api::GetDeviceResponse>, grpc::StatusCode>> answers(page.listed);
    std::vector<std::string> unread;
    std::vector<std::size_t> unreadAt;
    for (const auto& entry : listed->result()) {
        if (auto kept = listedDevices_.find(entry)) {
            // listedEuis grows at the end of the loop body, so its size here is still the index of
            // the current entry. Moving that push_back up would shift each slot by one.
            answers[listedEuis.size()] = {std::move(kept), grpc::StatusCode::OK};
        } else {
            unreadAt.push_back(listedEuis.size());
            unread.push_back(entry.dev_eui());
        }
        listedEuis.push_back(entry.dev_eui());
    }
    // The answers are matched to unreadAt by position, so they must come back in the order of the
    // DevEUIs asked for, and no more of them than were asked.
    auto fetched = devices.getEachDevice(unread);
    for (std::size_t i = 0; i < fetched.size(); ++i) {
        // The answer has to be cached before the move below takes the response away. Failed reads
        // are not cached, so the device is asked for again on the next listing.
        if (fetched[i].second == grpc::StatusCode::OK && fetched[i].first) {
            listedDevices_.keep(*fetched[i].first);
        }
        answers[unreadAt[i]] = std::move(fetched[i]);
    }
    std::vector<std::shared_ptr<SensorItem>> kept;
    std::vector<std::string> devEuis;
    bool unreadable = false;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const std::string& devEui = listedEuis[i];
        const auto& [response, status] = answers[i];
        std::shared_ptr<SensorItem> item;
        // The response is tested as well as the status because a slot that was never filled holds
        // a zero status, which gRPC defines as OK, and no response.
        if (status != grpc::StatusCode::OK || !response) {
            logger_->error() << "A problem occurred when tried to get device with devEui: " << devEui
                             << ", we skip it.";
        } else if (!response->has_device()) {
            logger_->warn() << "deviceList contains a device that cannot be retrieved: " << devEui;
        } else if (!(item = SensorItem::FromChirpStack(*response, *logger_))) {
            logger_->warn() << "deviceList contains a device that cannot be converted to SensorItem: "
                            << devEui;
        }
        // The three failures above all leave item null, so this is the one place that decides what
        // happens to an unreadable device.
        if (!item) {
            unreadable = true;
            continue;
        }
        // Taken from the item and not from the list, so that the register query uses the same form
        // of the DevEUI that fillSensorsConfig later looks up.
        devEuis.push_back(item->getDevEui().getData());
        kept.push_back(std::move(item));
    }
    if (strict && unreadable) {
        return std::nullopt;
    }
    if (!fillSensorsConfig(kept, devEuis, filter, strict)) {
        logger_->error("A problem occurred when tried to get registers for devices.");
        return std::nullopt;
    }
    page.items.assign(kept.begin(), kept.end());
    return page;
}

// Reads the registers of all the sensors in one query, groups them by DevEUI and hands each group
// to its sensor. The two lists are not matched by index: a sensor whose DevEUI is missing from
// devEuis just gets nothing.
bool SensorsManager::fillSensorsConfig(const std::vector<std::shared_ptr<SensorItem>>& sensors,
                                       const std::vector<std::string>& devEuis, const RegisterFilter& filter,
                                       bool strict) {
    if (!filter) {
        return true;
    }
    const auto registers = bridge_.getRegistersService().getRegisters(devEuis, *filter);
    if (!registers) {
        logger_->warn("A problem occurred when tried to get registers values for sensors.");
        // Without strict, the failed read counts as success and the sensors stay as they were.
        return !strict;
    }
    std::map<std::string, SensorConfig> byDevEui;
    for (const auto& reg : *registers) {
        byDevEui[reg->getDevEui()].push_back(reg);
    }
    for (const auto& sensor : sensors) {
        const auto found = byDevEui.find(sensor->getDevEui().getData());
        if (found != byDevEui.end()) {
            // The group is given away here, so each DevEUI is expected once in sensors; a second
            // item with the same one could find the group already emptied. A sensor without rows
            // keeps the config it had.
            sensor->setConfig(std::move(found->second));
        }
    }
    return true;
}

// Unlike fillSensorsConfig, a failed read is reported whatever the caller wants, and a read that
// finds no rows replaces the sensor's config with an empty one.
bool SensorsManager::getSensorConfig(SensorItem& sensor, const RegisterFilter& filter) {
    if (!filter) {
        return true;
    }
    const std::string& devEui = sensor.getDevEui().getData();
    const auto registers = bridge_.getRegistersService().getRegisters({devEui}, *filter);
    if (!registers) {
        logger_->warn() << "A problem occurred when tried to get registers values for sensor: " << devEui;
        return false;
    }
    sensor.setConfig(SensorConfig(registers->begin(), registers->end()));
    return true;
}

// Wraps the values in a temporary item so that they can go through updateSensorConfig, which uses
// the item's DevEUI for its log line only. The registers must therefore already carry the DevEUI
// they belong to; the argument does not readdress them.
bool SensorsManager::writeConfigValues(const std::string& devEui, const SensorConfig& values) {
    const auto eui = DevEuiType::Validate(devEui);
    if (!eui) {
        return false;
    }
    return updateSensorConfig(SensorItem(*eui, ProfileId(), SensorLocation(), *eui, values));
}

bool SensorsManager::updateSensorConfig(const SensorItem& sensor) {
    const SensorConfig& config = sensor.getConfig();
    // Nothing to store counts as success, so a sensor without configuration values never reaches
    // the register store.
    if (config.empty()) {
        return true;
    }
    bridge::core::SharedRegisterModelList models;
    for (const auto& reg : config) {
        // The store gets copies, so nothing it does to the list's registers can show in the
        // caller's sensor, which is const here.
        models.push_back(std::make_shared<bridge::model::RegisterModel>(*reg));
    }
    std::vector<std::int64_t> changedIds;
    // A downlink that did not go out waits in the store with the values (downlinksPending).
    if (!bridge_.getRegistersService().updateRegsByKey(models, changedIds).stored) {
        logger_->warn() << "A problem occurred when tried to update registers values for sensor: "
                        << sensor.getDevEui().getData();
        return false;
    }
    return true;
}

std::optional<std::vector<bridge::core::BridgeDownlinkWorker::Pending>> SensorsManager::pendingDownlinks(
    const std::vector<std::string>& devEuis) const {
    return bridge::core::BridgeDownlinkWorker::PendingIn(
        GlobalManager::GetInstance().getBridgeCoreManager().getBridgeDbManager(), devEuis);
}

std::set<std::string> SensorsManager::downlinksPending(const std::vector<std::string>& devEuis) const {
    const auto pending = pendingDownlinks(devEuis);
    if (!pending) {
        // If the read fails for {a, b}, the answer is {a, b}. For a request that names sensors, an
        // empty set therefore means that the store was read and none of them waits.
        return {devEuis.begin(), devEuis.end()};
    }
    std::set<std::string> waiting;
    for (const auto& row : *pending) {
        waiting.insert(row.devEui);
    }
    return waiting;
}

// Reads the device, then its keys, then its registers. The first two are required; the registers
// are not, and without them the sensor is still returned as Found.
std::pair<std::shared_ptr<const SensorData>, LookupStatus> SensorsManager::getSensor(
    const DevEuiType& devEui) {
    const std::string& eui = devEui.getData();
    const auto& devices = chirpStack_.getDeviceApi();
    const auto [response, status] = devices.getDevice(eui);
    // An unknown id is told apart from a failed call before the general error test: it is logged
    // through the tallied logger, so repeated lookups of wrong ids do not fill the log, and the
    // caller gets NotFound instead of Error.
    if (status == grpc::StatusCode::NOT_FOUND) {
        mistakes_.tell("unknown sensor", foundation::LogLevel::WARN,
                       "device deveui '" + eui + "' cannot be retrieved.");
        return {nullptr, LookupStatus::NotFound};
    }
    if (status != grpc::StatusCode::OK || !response) {
        logger_->error() << "A problem occurred when tried to get device with devEui: " << eui
                         << ", we cannot get its details.";
        return {nullptr, LookupStatus::Error};
    }
    if (!response->has_device()) {
        logger_->warn() << "device deveui '" << eui << "' cannot be retrieved from the response";
        return {nullptr, LookupStatus::NotFound};
    }
    const auto keys = devices.getDeviceKeys(eui);
    // The key read gives no status here, only an optional, so keys that do not exist and a read
    // that brought nothing both end as NotFound.
    if (!HasKeys(keys)) {
        logger_->warn() << "device deveui '" << eui
                        << "' deviceKey cannot be retrieved. 'OTAA is not active.'";
        return {nullptr, LookupStatus::NotFound};
    }
    std::shared_ptr<SensorData> sensor = SensorData::GetSensorAppKey(*response, *keys, *logger_);
    if (!sensor) {
        logger_->warn() << "device deveui '" << eui << "' cannot be parsed.";
        return {nullptr, LookupStatus::Error};
    }
    // in_place builds a filter that is present but empty, which selects every register. A default
    // RegisterFilter would be absent and attach none.
    if (!getSensorConfig(*sensor, RegisterFilter(std::in_place))) {
        logger_->warn() << "A problem occurred when tried to get registers for device: " << eui
                        << ". We return the sensor details without registers.";
    }
    return {std::move(sensor), LookupStatus::Found};
}

std::string SensorsManager::setAsideNote() const {
    // A few named, the count of the others: the note stays short whatever the undo set aside.
    constexpr std::size_t kNamed = 10;
    const auto devEuis = journal_.setAsideDevEuis();
    if (devEuis.empty()) {
        return {};
    }
    std::string named;
    for (std::size_t i = 0; i < devEuis.size() && i < kNamed; ++i) {
        named += (i == 0 ? "" : ", ") + devEuis[i];
    }
    // With 13 DevEUIs the first ten are named and " and 3 more" follows; with exactly ten there is
    // no such ending.
    if (devEuis.size() > kNamed) {
        named += " and " + std::to_string(devEuis.size() - kNamed) + " more";
    }
    return "Sensors that an interrupted sensors import could not put back are set aside (their copies are "
           "kept in " +
           journal_.setAsidePath() + "): " + named;
}

// Only tries the locks, so the calling thread never waits behind an import or a write. writeOrder_
// is asked for exclusively, which fails while even one single-sensor write shares it. importMutex_
// is taken first, and both are held until the mending returns.
bool SensorsManager::mendInterruptedChanges() {
    const std::unique_lock importing(importMutex_, std::try_to_lock);
    if (!importing.owns_lock()) {
        return false;
    }
    const std::unique_lock writes(writeOrder_, std::try_to_lock);
    if (!writes.owns_lock()) {
        return false;
    }
    return finishInterruptedChanges();
}

// Takes neither importMutex_ nor writeOrder_ itself, so the caller has to keep other sensor
// changes away, as mendInterruptedChanges does. With no backup, or one that cannot be read,
// replaced stays empty and no sensor is left out.
bool SensorsManager::finishInterruptedChanges() {
    std::set<std::string> replaced;
    if (journal_.backup().exists()) {
        if (const auto backup = journal_.backup().read(*logger_)) {
            for (const auto& sensor : backup->sensors) {
                replaced.insert(sensor.device.dev_eui());
            }
            // The file's DevEUIs count too, since the replace may have created those sensors and
            // its undo has to deal with them.
            replaced.insert(backup->fileDevEuis.begin(), backup->fileDevEuis.end());
        }
    }
    const bool mended = bridge_.getDevicesService().finishInterruptedChanges(replaced);
    // finishDeletions stands on the left of && so that it runs even when the bridge could not mend
    // everything. It comes after the bridge's mending because a sensor made whole there may be one
    // whose deletion was asked for.
    return finishDeletions(replaced) && mended;
}

std::vector<std::string> SensorsManager::keptSensorsOfProfile(const std::string& profileId) const {
    std::vector<std::string> devEuis;
    if (!journal_.backup().exists()) {
        return devEuis;
    }
    if (const auto backup = journal_.backup().read(*logger_)) {
        for (const auto& sensor : backup->sensors) {
            // A plain text comparison with the id as ChirpStack gave it, so profileId must be
            // spelt the same way, letter case included.
            if (sensor.device.device_profile_id() == profileId) {
                devEuis.push_back(sensor.device.dev_eui());
            }
        }
    }
    return devEuis;
}

// The input must hold no null pointers. Unless strict, the result can be shorter than the input,
// so the two must not be matched by index.
std::optional<SensorDataItems> SensorsManager::getSensorsData(const SensorItems& sensors, bool strict) {
    SensorDataItems result;
    std::vector<std::string> devEuis;
    devEuis.reserve(sensors.size());
    for (const auto& sensor : sensors) {
        devEuis.push_back(sensor->getDevEui().getData());
    }
    // Read concurrently, judged in list order; a strict call names every sensor it misses before it fails.
    // A sensor ChirpStack holds without keys (a creation or deletion stopped half way) is no reason to
    // fail: it comes without its AppKey, shown as broken.
    const auto answers = chirpStack_.getDeviceApi().lookUpEachDeviceKeys(devEuis);
    bool missing = false;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const auto& [keys, code] = answers[i];
        if (!keys) {
            if (code == grpc::StatusCode::NOT_FOUND) {
                logger_->warn() << "Sensor " << devEuis[i]
                                << " has no keys in ChirpStack: it is listed without its AppKey";
                // Skips the missing flag on purpose: a sensor known to have no keys stays in the
                // list even for a strict call, unlike one whose keys could not be read.
                result.push_back(std::make_shared<SensorData>(*sensors[i], AppKeyType::Absent()));
                continue;
            }
            logger_->warn() << "device deveui '" << devEuis[i]
                            << "' deviceKey cannot be retrieved. 'OTAA is not active.'";
            missing = true;
            continue;
        }
        // GetSensorAppKey expects the whole answer message, so the bare keys are wrapped in one.
        api::GetDeviceKeysResponse response;
        *response.mutable_device_keys() = *keys;
        if (auto data = SensorData::GetSensorAppKey(*sensors[i], response, *logger_)) {
            result.push_back(std::move(data));
        } else {
            missing = true;
        }
    }
    if (strict && missing) {
        return std::nullopt;
    }
    return result;
}

// Goes through the full getSensor, so a sensor without keys has no type here and gives NotFound,
// although its device does name a profile.
std::pair<std::optional<SensorType::Type>, LookupStatus> SensorsManager::getSensorProfileType(
    const DevEuiType& devEui) {
    const auto [sensor, status] = getSensor(devEui);
    if (status != LookupStatus::Found) {
        return {std::nullopt, status};
    }
    if (!sensor) {
        logger_->error() << "Got a null sensor for devEui: " << devEui.getData()
                         << ", we cannot get the sensor profile type.";
        return {std::nullopt, LookupStatus::Error};
    }
    const auto [profile, profileStatus] = profiles_.getSensorProfileItem(sensor->getProfileId());
    if (profileStatus != LookupStatus::Found) {
        return {std::nullopt, profileStatus};
    }
    if (!profile) {
        logger_->error() << "Got a null profile for profileId: " << sensor->getProfileId().getData()
                         << ", we cannot get the sensor profile type.";
        return {std::nullopt, LookupStatus::Error};
    }
    return {profile->getType().getType(), LookupStatus::Found};
}

// The checks run before anything is created: limit, profile, index, then DevEUI. When several
// would fail, the caller learns of the first one only.
std::pair<std::shared_ptr<const SensorData>, SensorCreationStatus> SensorsManager::createSensor(
    const SensorData& sensor, std::int32_t globalIndex, bool useGlobalIndex) {
    const std::string& eui = sensor.getDevEui().getData();
    const std::string& profileId = sensor.getProfileId().getData();
    const auto& devices = chirpStack_.getDeviceApi();
    // Counting and creating are two steps: requests at the same moment can all pass a count of 499.
    const auto count = devices.getDevicesCount();
    if (!count) {
        logger_->warn("Could not retrieve sensor count.");
        return {nullptr, SensorCreationStatus::Failed};
    }
    // A count of 499 still lets one more in and 500 refuses it, so the limit itself can be reached
    // but not passed by requests that come one after another.
    if (*count >= kMaxSensors) {
        logger_->trace("Max sensor limit reached, we can't add a new one");
        return {nullptr, SensorCreationStatus::LimitReached};
    }
    const auto profile = chirpStackBridge_.getDeviceProfile(profileId);
    if (!profile) {
        logger_->warn() << "deviceProfile id '" << profileId << "' cannot be retrieved.";
        return {nullptr, SensorCreationStatus::InvalidProfile};
    }
    std::optional<std::int32_t> indexInBrand;
    if (useGlobalIndex) {
        const bool ownBrand = !bridge::core::ChirpStackBridgeManager::isThirdPartyProfile(*profile);
        // The profile decides which brand's range the global index is measured against, which is
        // why the profile has to be read first. An index outside that range gives no value, and
        // the creation ends as Failed.
        indexInBrand = bridge::model::fromGlobalDeviceIndex(globalIndex, ownBrand);
        if (!indexInBrand) {
            logger_->warn() << "Sensor global index " << globalIndex
                            << " is out of the range of the brand of profile " << profileId << ", sensor "
                            << eui << " is not created";
            return {nullptr, SensorCreationStatus::Failed};
        }
    }
    const auto exists = devices.deviceExists(eui);
    // deviceExists has three outcomes: an empty optional means that the question failed. It must
    // be tested before the value is read, or a failed call could pass for an answer.
    if (!exists) {
        logger_->error() << "A problem occurred when tried to know if device with devEui: " << eui
                         << ", exist. Therefore, we cannot create the sensor.";
        return {nullptr, SensorCreationStatus::Failed};
    }
    if (*exists) {
        logger_->trace() << "Sensor with DevEUI " << eui << " already exists.";
        return {nullptr, SensorCreationStatus::Exists};
    }
    api::Device device;
    api::DeviceKeys keys;
    sensor.ToChirpStack(device, keys, chirpStack_.getApplicationId());
    bridge::core::SharedRegisterModelList initial;
    for (const auto& reg : sensor.getConfig()) {
        initial.push_back(std::make_shared<bridge::model::RegisterModel>(*reg));
    }
    const BridgeStatus status = bridge_.createDevice(device, keys, *profile, initial, indexInBrand);
    // In both cases the device exists from here on, so the status must stay one of the two created
    // ones, even when the sensor cannot be read back.
    if (status == BridgeStatus::Success || status == BridgeStatus::DeviceCreatedDownlinkFailed) {
        auto [created, lookup] = getSensor(sensor.getDevEui());
        const SensorCreationStatus done = status == BridgeStatus::Success
                                              ? SensorCreationStatus::Created
                                              : SensorCreationStatus::CreatedWithoutDownlink;
        if (lookup != LookupStatus::Found || !created) {
            logger_->error() << "Sensor " << eui << " is created, but it cannot be read back now";
            return {nullptr, done};
        }
        return {std::move(created), done};
    }
    logger_->trace() << "Failed to create sensor, bridge status: " << status;
    if (status == BridgeStatus::AlreadyExists) {
        return {nullptr, SensorCreationStatus::Exists};
    }
    // The bridge's status does not say whether the profile was at fault, so the profiles are
    // listed again. If it is no longer among them, for example because it was deleted after the
    // check above, the answer is InvalidProfile; if it is still there, the cause lies elsewhere
    // and the answer is Failed.
    const auto all = profiles_.getAllSensorsProfiles(std::nullopt, false);
    if (!all) {
        logger_->warn("Unable to get sensor profiles to know the sensor creation error.");
        return {nullptr, SensorCreationStatus::Failed};
    }
    for (const auto& known : *all) {
        if (known && ProfileId(known->getId()).getData() == profileId) {
            return {nullptr, SensorCreationStatus::Failed};
        }
    }
    logger_->trace() << "Invalid profile id: " << profileId;
    return {nullptr, SensorCreationStatus::InvalidProfile};
}

// The device and keys go first, and the registers are written only if the bridge accepted them. A
// failed register write does not fail the update: the sensor read back then shows the values the
// store still holds.
std::shared_ptr<const SensorData> SensorsManager::updateSensor(const SensorData& sensor) {
    api::Device device;
    api::DeviceKeys keys;
    sensor.ToChirpStack(device, keys, chirpStack_.getApplicationId());
    if (!bridge_.updateDevice(device, keys)) {
        return nullptr;
    }
    const std::string& eui = sensor.getDevEui().getData();
    if (!updateSensorConfig(sensor)) {
        logger_->warn() << "A problem occurred when tried to update registers for device: " << eui
                        << ". We return the sensor details without updated registers.";
    }
    auto [updated, status] = getSensor(sensor.getDevEui());
    if (status != LookupStatus::Found) {
        // The change has already been made at this point; null says only that the sensor could not
        // be read back.
        return nullptr;
    }
    // A name from a structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(updated);
}

BridgeStatus SensorsManager::deleteSensor(const DevEuiType& devEui, bool* finishedLater) {
    const std::string& eui = devEui.getData();
    // The bridge also clears the rows of a device that ChirpStack no longer knows (what an earlier
    // deletion that stopped half way left), and calls that a success. Only a sensor with neither a
    // device nor rows was not there.
    const auto inChirpStack = chirpStack_.getDeviceApi().deviceExists(eui);
    const auto hasRows = bridgeDevices().deviceExists(eui);
    const BridgeStatus status = bridge_.deleteDevice(eui);
    // Both questions were asked before the deletion, since afterwards even a sensor just removed
    // would look absent. NotFound needs two definite answers of no; if either question failed, the
    // bridge's Success stands.
    if (status == BridgeStatus::Success && inChirpStack && !*inChirpStack && hasRows && !*hasRows) {
        return BridgeStatus::NotFound;
    }
    if (status == BridgeStatus::Success) {
        eventLog_.onSensorRemoved(eui);
        const std::lock_guard lock(deletionsMutex_);
        // An earlier attempt may have left this DevEUI in the set; without the erase, the
        // background would delete a sensor created later under the same DevEUI.
        deletionsToFinish_.erase(eui);
    } else if (bridge_.getDevicesService().deletionLeftToMend(eui)) {
        // What the bridge's mend keeps whole (ChirpStack kept the keys) is deleted again by
        // finishDeletions: the operator asked for it gone.
        logger_->warn() << "The deletion of sensor " << eui
                        << " stopped half way, it is finished in the background";
        const std::lock_guard lock(deletionsMutex_);
        deletionsToFinish_.insert(eui);
        // The flag is only ever raised here, so the caller must start it at false. The status
        // returned is still the bridge's failure.
        if (finishedLater != nullptr) {
            *finishedLater = true;
        }
    }
    return status;
}

bool SensorsManager::finishDeletions(const std::set<std::string>& replaced) {
    std::set<std::string> asked;
    {
        const std::lock_guard lock(deletionsMutex_);
        // Works on a copy so that the mutex is not held during the bridge calls and deleteSensor
        // can add to the set meanwhile. What it adds waits for the next run and does not count in
        // this result.
        asked = deletionsToFinish_;
    }
    bool done = true;
    for (const auto& devEui : asked) {
        // A sensor of a replace's backup is its undo's to give back first.
        if (replaced.count(devEui) != 0) {
            done = false;
            continue;
        }
        // A device ChirpStack does not know and rows that are gone count as deleted.
        if (bridge_.deleteDevice(devEui) != BridgeStatus::Success) {
            // One deletion that fails does not stop the others; its DevEUI stays in the set for
            // the next run.
            done = false;
            continue;
        }
        eventLog_.onSensorRemoved(devEui);
        logger_->info() << "The deletion of sensor " << devEui << " that stopped half way is finished.";
        const std::lock_guard lock(deletionsMutex_);
        deletionsToFinish_.erase(devEui);
    }
    return done;
}

const bridge::db::BridgeDbDevicesService& SensorsManager::bridgeDevices() const {
    // Looked up through the global manager at each call, so the bridge core has to be set up
    // before a sensor is deleted.
    return GlobalManager::GetInstance().getBridgeCoreManager().getBridgeDbManager().devicesService();
}

}  // namespace qim::panel
