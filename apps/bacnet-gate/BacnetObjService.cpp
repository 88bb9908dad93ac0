/*
 * Keeps the BACnet stack's objects in step with the bridge's register store, in both directions.
 * Bridge events, a broker reconnect and a timer end in refresh(), which reads the store, applies
 * the values to the objects and then sends the change notifications. A client's write comes from
 * the library through plain callbacks, is stored in one transaction and then goes to the downlink
 * worker. The maps of objects, devices and names are shared by these paths and guarded by the
 * manager's recursive stack mutex. A refresh takes refreshMutex_ first and the stack mutex second,
 * so code holding the stack mutex must not start one.
 */
#include "apps/bacnet-gate/BacnetObjService.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <set>

#include "apps/bacnet-gate/AbsObjPropHider.h"
#include "apps/bacnet-gate/BacnetLoopService.h"
#include "apps/bacnet-gate/BacnetManager.h"
#include "apps/bacnet-gate/BacnetRegObjects.h"
#include "apps/bacnet-gate/BacnetVirtualDeviceObj.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "apps/bacnet-gate/IBacnetManagerHolder.h"
#include "bacnet/stack/object/Routing.h"
#include "bacnet/stack/object/ValueObjects.h"
#include "bacnet/stack/service/Cov.h"
#include "bridge/core/BridgeDownlinkWorker.h"
#include "bridge/core/BridgeEventManager.h"
#include "bridge/core/BridgeRegistersService.h"
#include "bridge/db/BridgeDbManager.h"
#include "foundation/thread/RestartableTimer.h"
#include "foundation/util/TimeUtil.h"

namespace qim::bacnetgate {

namespace {

using bridge::model::BacnetRegModel;
using bridge::model::RegisterDbValue;

constexpr unsigned kMinuteMs = 60000;
// How long a client's write waits for another program's hold on the store before it is refused.
constexpr int kWriteBusyTimeoutMs = 300;
// A refused write is the client's: one line per kind at most this often.
constexpr std::chrono::seconds kRefusalLogInterval{10};

// The library's write callbacks are plain functions: they reach the running program's object service.
// A write that was not stored is refused, so the library withdraws it and answers the client's Error.
bacnet::WriteOutcome passWrite(void* context, std::uint32_t instance, const RegisterDbValue& value) {
    // The manager is looked up again at each write, so a callback that arrives with no manager or
    // no object service is answered with Failed instead of reaching a dead object.
    BacnetManager* manager = RunningBacnetManager();
    if (manager == nullptr || manager->objService() == nullptr) {
        return bacnet::WriteOutcome::Failed;
    }
    // A static_cast from void* is right when the pointer stored as the object's context was an
    // AbsBacnetRegObj*; a pointer to a derived class stored as it is could have another address. A
    // null context passes through here and is refused in onStackWrite.
    return manager->objService()->onStackWrite(static_cast<const AbsBacnetRegObj*>(context), instance, value);
}

bacnet::WriteOutcome analogOutputWritten(std::uint32_t instance, float, float value) {
    // The cast settles the type handed on in RegisterDbValue: a double for the analog objects, a
    // 32-bit integer for the binary ones. The stack's float 21.5 becomes the double 21.5.
    return passWrite(bacnet::Analog_Output_Context_Get(instance), instance, static_cast<double>(value));
}
bacnet::WriteOutcome analogValueWritten(std::uint32_t instance, float, float value) {
    return passWrite(bacnet::Analog_Value_Context_Get(instance), instance, static_cast<double>(value));
}
bacnet::WriteOutcome binaryOutputWritten(std::uint32_t instance, bacnet::BACNET_BINARY_PV,
                                         bacnet::BACNET_BINARY_PV value) {
    // BINARY_ACTIVE becomes 1 and any other state 0, so no third value can reach the store.
    return passWrite(bacnet::Binary_Output_Context_Get(instance), instance,
                     static_cast<std::int32_t>(value == bacnet::BINARY_ACTIVE ? 1 : 0));
}
bacnet::WriteOutcome binaryValueWritten(std::uint32_t instance, bacnet::BACNET_BINARY_PV,
                                        bacnet::BACNET_BINARY_PV value) {
    return passWrite(bacnet::Binary_Value_Context_Get(instance), instance,
                     static_cast<std::int32_t>(value == bacnet::BINARY_ACTIVE ? 1 : 0));
}

// The value a client sees now: the time-dependent registers show their age, not their stored time.
BacnetRegModel servedModel(const BacnetRegModel& model, const foundation::AbsLogger& logger) {
    // Works on a copy, so the caller's model keeps its stored value and just the copy carries the
    // value computed for this moment.
    BacnetRegModel served = model;
    served.setValue(model.servedValue(foundation::TimeUtil::Now(), logger));
    return served;
}

}  // namespace

// The worker may be null: objects are then still created and refreshed, but onStackWrite refuses
// the clients' writes. The destructor still uses the manager and the event manager, so both must
// outlive this service.
BacnetObjService::BacnetObjService(BacnetManager& manager, const bridge::db::BridgeDbManager& db,
                                   const bridge::core::BridgeRegistersService& registers,
                                   bridge::core::BridgeEventManager& events,
                                   bridge::core::BridgeDownlinkWorker* worker)
    : manager_(manager),
      db_(db),
      devices_(db.devicesService()),
      bacnetRegs_(db.bacnetRegsService()),
      registers_(registers),
      events_(events),
      worker_(worker),
      logger_(manager.logger().createSubLogger("obj", 0)),
      deniedWrites_(kRefusalLogInterval) {}

BacnetObjService::~BacnetObjService() {
    // Before the stack mutex: a catch-up running now holds it, and it ends before this returns.
    if (reconnected_ != 0) {
        events_.unsubscribeReconnected(reconnected_);
    }
    // No periodic pass may run while the objects go.
    refreshTimer_.reset();
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    // Register objects go before the virtual devices, because they were created on the stack
    // indexes that those devices hold.
    regObjects_.clear();
    periodic_.clear();
    virtualDevices_.clear();
}

bool BacnetObjService::init() {
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    // The three results are kept apart and joined at the end, so one failed install neither skips
    // the other two nor prevents the subscriptions below; it just makes init return false.
    const bool bi = BiPropHider::Install(*logger_);
    const bool bo = BoPropHider::Install(*logger_);
    const bool bv = BvPropHider::Install(*logger_);
    {
        DeviceIndexGuard guard(manager_, 0);
        if (guard) {
            bacnet::Analog_Output_Write_Present_Value_Callback_Set(&analogOutputWritten);
            bacnet::Analog_Value_Write_Present_Value_Callback_Set(&analogValueWritten);
            bacnet::Binary_Output_Write_Present_Value_Callback_Set(&binaryOutputWritten);
            bacnet::Binary_Value_Write_Present_Value_Callback_Set(&binaryValueWritten);
        }
    }
    // Once the flag is set, a further init call installs the hiders and callbacks again but adds
    // no second set of event handlers.
    if (!subscribed_) {
        const auto updated = events_.subscribeRegistersUpdate(
            [this](const std::vector<std::int64_t>& ids) { refreshRegisters(ids); });
        const auto deleted = events_.subscribeSensorsDeletedEvent(
            [this](const std::vector<std::string>& devEuis) { onSensorsDeleted(devEuis); });
        if (!updated || !deleted) {
            logger_->error() << "Failed to subscribe to bridge events";
            return false;
        }
        // The handle is kept for the destructor, which takes 0 to mean that there is nothing to
        // unsubscribe.
        reconnected_ = events_.subscribeReconnected([this] { catchUp(); });
        subscribed_ = true;
    }
    return bi && bo && bv;
}

// The instance number is the register's global index, since the gateway device holds the objects
// of many sensors side by side and their in-device indexes could collide.
bool BacnetObjService::createObjectInGateway(const BacnetRegModel& model) {
    return createObject(false, static_cast<std::uint32_t>(model.getObjectIndexGlobal()), model);
}

// Needs createVirtualDevice for the same sensor first: the object's stack index is looked up in
// virtualDevices_, and without an entry the object is not created.
bool BacnetObjService::createObjectInDevice(const BacnetRegModel& model) {
    return createObject(true, static_cast<std::uint32_t>(model.getObjectIndexInDevice()), model);
}

// Holds the stack mutex over the whole creation; the functions below lock it again, which the
// recursive type allows. The object starts with the served value, while the original model goes to
// the periodic list, which needs just its id and refresh rate.
bool BacnetObjService::createObject(bool inDevice, std::uint32_t instance, const BacnetRegModel& model) {
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    using Type = bridge::model::BacnetObjectType;
    const BacnetRegModel served = servedModel(model, *logger_);
    bool created = false;
    switch (model.getObjectType().value()) {
        case Type::ANALOG_INPUT:
            created = createAiObject(inDevice, instance, served);
            break;
        case Type::ANALOG_OUTPUT:
            created = createAoObject(inDevice, instance, served);
            break;
        case Type::ANALOG_VALUE:
            created = createAvObject(inDevice, instance, served);
            break;
        case Type::BINARY_INPUT:
            created = createBiObject(inDevice, instance, served);
            break;
        case Type::BINARY_OUTPUT:
            created = createBoObject(inDevice, instance, served);
            break;
        case Type::BINARY_VALUE:
            created = createBvObject(inDevice, instance, served);
            break;
        case Type::ACCUMULATOR:
            created = createAccObject(inDevice, instance, served);
            break;
        case Type::CHARACTERSTRING_VALUE:
            created = createCsvObject(inDevice, instance, served);
            break;
        default:
            if (model.getObjectType().number() == 65535) {
                logger_->error() << "BACnet object type "
                                 << "unknown"
                                 << " creation not yet implemented";
            } else {
                logger_->error() << "Unknown object type " << model.getObjectType().number()
                                 << ", can't create register-related BACnet object";
            }
            return false;
    }
    // Done after success alone, so a register whose object could not be made does not start the
    // timer or stay in its list.
    if (created) {
        optAddToPeriodicRefresh(model);
    }
    return created;
}

// Common path of the typed create functions: T supplies the class name for the log and the Create
// call. It checks the DevEui, finds the stack index, creates the object and files it under the
// register's id; each failure is logged and returns false before regObjects_ is touched. It takes
// no lock for that map itself and relies on createObject holding the stack mutex.
template <class T>
bool BacnetObjService::createRegObject(bool inDevice, std::uint32_t instance, const BacnetRegModel& model) {
    const std::string& devEuiText = model.getDevEui();
    const auto fail = [&](const char* suffix) {
        logger_->error() << "Failed to create " << T::ClassName() << " " << instance << " for device "
                         << devEuiText << suffix;
        return false;
    };
    const auto devEui = parseDevEui(devEuiText);
    if (!devEui) {
        return fail(": invalid DevEui");
    }
    const auto index = getStackDeviceIndex(inDevice, devEuiText);
    if (!index) {
        return fail(": virtual device likely not created yet");
    }
    auto object =
        T::Create(*devEui, model.getId(), *index, instance, model, makeObjectName(model), manager_, *logger_);
    if (!object) {
        return fail("");
    }
    // One register can have several objects, for example one in the gateway and one in a virtual
    // device, so they are collected in a list. Duplicates are not looked for here; hasObject tells
    // whether an instance is already present.
    regObjects_[model.getId()].push_back(std::shared_ptr<AbsBacnetRegObj>(std::move(object)));
    return true;
}

bool BacnetObjService::createAiObject(bool inDevice, std::uint32_t instance, const BacnetRegModel& model) {
    return createRegObject<BacnetAiObj>(inDevice, instance, model);
}
bool BacnetObjService::createAoObject(bool inDevice, std::uint32_t instance, const BacnetRegModel& model) {
    return createRegObject<BacnetAoObj>(inDevice, instance, model);
}
bool BacnetObjService::createAvObject(bool inDevice, std::uint32_t instance, const BacnetRegModel& model) {
    return createRegObject<BacnetAvObj>(inDevice, instance, model);
}
bool BacnetObjService::createBiObject(bool inDevice, std::uint32_t instance, const BacnetRegModel& model) {
    return createRegObject<BacnetBiObj>(inDevice, instance, model);
}
bool BacnetObjService::createBoObject(bool inDevice, std::uint32_t instance, const BacnetRegModel& model) {
    return createRegObject<BacnetBoObj>(inDevice, instance, model);
}
bool BacnetObjService::createBvObject(bool inDevice, std::uint32_t instance, const BacnetRegModel& model) {
    return createRegObject<BacnetBvObj>(inDevice, instance, model);
}
bool BacnetObjService::createAccObject(bool inDevice, std::uint32_t instance, const BacnetRegModel& model) {
    return createRegObject<BacnetAccObj>(inDevice, instance, model);
}
bool BacnetObjService::createCsvObject(bool inDevice, std::uint32_t instance, const BacnetRegModel& model) {
    return createRegObject<BacnetCsvObj>(inDevice, instance, model);
}

// Returns the stack index of the new device, or nothing when the sensor already has one, when the
// instance number is taken or when the creation fails. Callers must tell an empty result from the
// number 0 and test the optional, not its value.
std::optional<std::uint16_t> BacnetObjService::createVirtualDevice(
    const std::string& devEui, std::uint16_t virtualNetwork, std::uint32_t instance, const std::string& name,
    const std::string& location, const std::string& modelName, std::uint16_t vendorIdentifier,
    const std::string& vendorName) {
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    if (virtualDevices_.count(devEui) != 0) {
        logger_->error() << "Virtual device for device EUI " << devEui
                         << " already exists, can't create another one";
        return std::nullopt;
    }
    // Two devices answering as one instance would make both unreachable to a client.
    for (std::uint16_t i = 0; i < bacnet::Routed_Device_Count(); ++i) {
        const bacnet::DEVICE_OBJECT_DATA* record = bacnet::Get_Routed_Device_Object(i);
        // The search starts at index 0, so the gateway's own instance number is refused too. A
        // freed slot does not count, which lets an instance number be used again after its device
        // has been deleted.
        if (record != nullptr && !bacnet::Routed_Device_Is_Freed(i) && record->object_instance == instance) {
            logger_->error() << "Device instance " << instance << " is in use by stack index " << i
                             << ", can't create a virtual device for device EUI " << devEui;
            return std::nullopt;
        }
    }
    auto device = BacnetVirtualDeviceObj::Create(devEui, virtualNetwork, instance, name, location, modelName,
                                                 vendorIdentifier, vendorName, manager_, *logger_);
    if (!device) {
        logger_->error() << "Failed to create virtual device for device EUI " << devEui;
        return std::nullopt;
    }
    // Read before the next line moves the device into the map, after which the local pointer can
    // no longer be used.
    const std::uint16_t index = device->stackIndex();
    virtualDevices_.emplace(devEui, std::move(device));
    return index;
}

std::optional<BacnetObjService::SharedVirtualDevice> BacnetObjService::getVirtualDevice(
    const std::string& devEui) {
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    const auto it = virtualDevices_.find(devEui);
    if (it == virtualDevices_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::uint16_t> BacnetObjService::getVirtualDeviceStackIndex(const std::string& devEui) {
    const auto device = getVirtualDevice(devEui);
    if (!device) {
        return std::nullopt;
    }
    return (*device)->stackIndex();
}

// Index 0 is the gateway and a valid result, so a failure is reported by an empty optional. For an
// object in a virtual device the index comes from the device created earlier.
std::optional<std::uint16_t> BacnetObjService::getStackDeviceIndex(bool inDevice, const std::string& devEui) {
    if (!inDevice) {
        return 0;
    }
    const auto index = getVirtualDeviceStackIndex(devEui);
    if (!index) {
        logger_->error() << "Failed to compute stack device index for virtual device EUI " << devEui
                         << ": not found in map";
    }
    return index;
}

// Gives the name by which applyRefresh later finds the object, so creation and refresh must both
// build it here. A register "Temperature" of a sensor with global index 7 becomes "Temperature
// #7", which keeps equal registers of different sensors apart. The index is cached per sensor, so
// that a refresh of many registers does not ask the store for each one.
std::string BacnetObjService::makeObjectName(const BacnetRegModel& model) const {
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    auto known = globalIndexes_.find(model.getDevEui());
    if (known == globalIndexes_.end()) {
        const auto global = bridge::db::getGlobalDeviceIndex(devices_, model.getDevEui());
        if (!global) {
            // Nothing is cached on this path, so the next call asks the store again.
            logger_->error() << "Failed to compute sensor global index for device EUI " << model.getDevEui();
            return model.getName();
        }
        known = globalIndexes_.emplace(model.getDevEui(), *global).first;
    }
    return model.getName() + " #" + std::to_string(known->second);
}

// Decides whether an announcement is one message of a longer series: it is when it is filled to
// the limit or follows a filled one. If the limit were 100, messages of 100, 100 and 30 ids would
// all count as parts, the last because its predecessor was full; a following message of 5 ids
// would not.
void BacnetObjService::refreshRegisters(const std::vector<std::int64_t>& ids) {
    bool part = false;
    {
        // The lock covers just the flag and is released before refresh(), which locks the same
        // plain mutex again and would otherwise block itself.
        std::lock_guard<std::mutex> serial(refreshMutex_);
        const bool full = ids.size() >= bridge::core::BridgeEventManager::kMaxRegisterIdsPerMessage;
        part = full || lastUpdateFull_;
        lastUpdateFull_ = full;
    }
    refresh(ids, part);
}

// Announcements made while the broker was away are lost to this program, so it reads all registers
// that have objects instead of finding out which ones changed.
void BacnetObjService::catchUp() {
    std::vector<std::int64_t> ids;
    {
        // Copies the ids and lets go of the stack mutex before refresh() takes refreshMutex_;
        // holding it on would reverse the lock order and could deadlock with a refresh under way.
        std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
        ids.reserve(regObjects_.size());
        for (const auto& [id, objects] : regObjects_) {
            ids.push_back(id);
        }
    }
    logger_->debug() << "The broker is back: reading the values of " << ids.size()
                     << " register(s) again, for the updates announced while it was away";
    refresh(ids, true);
}

void BacnetObjService::refresh(const std::vector<std::int64_t>& ids, bool refreshPart) {
    {
        // Reading and applying form one unit under this lock. Without it, a refresh that read
        // older values could apply them after a newer refresh had finished.
        std::lock_guard<std::mutex> serial(refreshMutex_);
        auto batch = readRefresh(ids);
        // An empty optional means that the store could not be read: the objects keep their values
        // and no notification round is started. A batch without values is not a failure and passes
        // through.
        if (!batch) {
            return;
        }
        batch->refreshPart = refreshPart;
        applyRefresh(*batch);
    }
    // The subscribers of the changed objects are notified now, not over the loop's next passes.
    notifySubscribers();
}

std::optional<BacnetObjService::RefreshBatch> BacnetObjService::readRefresh(
    const std::vector<std::int64_t>& ids) {
    // Only the ids of this program's objects are read, and the store is read without the stack
    // mutex: the loop and the other bridge events do not wait for the file.
    RefreshBatch batch;
    std::vector<std::int64_t> ours;
    {
        std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
        // Several programs may hear the same announcement, so ids without an object here are
        // dropped before the store is asked.
        std::copy_if(ids.begin(), ids.end(), std::back_inserter(ours),
                     [this](std::int64_t id) { return regObjects_.count(id) != 0; });
        // Must be taken before the store is read. A write stored after this point gets a higher
        // number, by which applyRefresh sees that the value read may be older than the written
        // one; taken after the read, the number could hide a write that fell in between.
        batch.writesSeen = writesStored_;
    }
    if (ours.empty()) {
        return batch;
    }
    const auto models = bacnetRegs_.getRegsBySharedIds(ours);
    if (!models) {
        logger_->error() << "Failed to retrieve BACnet register models for updated register IDs";
        return std::nullopt;
    }
    batch.values.reserve(models->size());
    for (const auto& stored : *models) {
        // Time-dependent registers get their age as of this moment, which is why reading an
        // unchanged row again can still give a new value.
        const BacnetRegModel model = servedModel(stored, *logger_);
        auto value = model.getPresentValue(*logger_);
        if (!value) {
            logger_->error() << "Failed to compute BACnet value for register ID " << model.getId();
            // One register that cannot be converted is left out and keeps its object's value; the
            // rest of the batch goes on.
            continue;
        }
        batch.values.push_back(RefreshBatch::Value{model.getId(), std::move(*value), makeObjectName(model)});
    }
    return batch;
}

void BacnetObjService::applyRefresh(const RefreshBatch& batch) {
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    // What a part of a refresh changes joins a burst under way; the flag is the library's, so it is set
    // and cleared under the stack mutex.
    struct RefreshPartScope {
        // The scope is declared after the lock and so destroyed before it: the flag is cleared on
        // each way out while the mutex is still held. Copying is ruled out because a copy's
        // destructor would clear the flag too early.
        explicit RefreshPartScope(bool part) { bacnet::handler_cov_refresh_part_set(part); }
        ~RefreshPartScope() { bacnet::handler_cov_refresh_part_set(false); }
        RefreshPartScope(const RefreshPartScope&) = delete;
        RefreshPartScope& operator=(const RefreshPartScope&) = delete;
    } scope(batch.refreshPart);
    for (const auto& update : batch.values) {
        // Looked up again because the stack mutex was free while the store was read, and a
        // deletion may have run in between.
        const auto entry = regObjects_.find(update.id);
        if (entry == regObjects_.end()) {
            continue;  // its sensor was deleted meanwhile
        }
        const auto written = lastWrite_.find(update.id);
        // With writesSeen = 4, a write stored after the read makes writesStored_ 5 and lastWrite_
        // 5; 5 > 4, so the older value is dropped. The next refresh starts with writesSeen = 5 and
        // is applied, as 5 > 5 is false.
        if (written != lastWrite_.end() && written->second > batch.writesSeen) {
            logger_->debug() << "Register ID " << update.id
                             << " was written after its refresh was read: its own update follows";
            continue;
        }
        bool found = false;
        // The loop goes on after a match, because the gateway's object and the virtual device's
        // object of one register bear the same name and both need the value.
        for (const auto& object : entry->second) {
            if (object->name() != update.name) {
                continue;
            }
            found = true;
            if (!object->updateFromBridge(update.value, manager_)) {
                logger_->error() << "Failed to update BACnet object for register ID " << update.id;
            } else if (!batch.refreshPart) {
                promoteDevice(object->stackDeviceIndex());
            }
        }
        if (!found) {
            // A name that no longer matches, for example after a register was renamed in the
            // store, leaves the object unchanged and is reported here.
            logger_->error() << "No BACnet stack object named " << update.name << " found for register ID "
                             << update.id;
        }
    }
}

void BacnetObjService::promoteDevice(std::uint16_t index) {
    // A part of a refresh that read the store after this update's value was stored has brought the
    // value already: the object shows no change now, and its notification waits in the burst. The
    // update still puts its device ahead of the burst's rest, as any update's change goes.
    DeviceIndexGuard device(manager_, index);
    // The device is selected by the guard first, so that the change is counted for the object's
    // own device and not for whichever one was current.
    if (device) {
        bacnet::handler_cov_object_changed();
    }
}

// Called by refresh() after both of its locks are released, so other threads can read and apply
// values between the refresh and the sending.
void BacnetObjService::notifySubscribers() {
    const BacnetStackCalls& calls = manager_.stackCalls();
    // The call table may have no notification function; changed values are then kept in the
    // objects and nothing is sent from here.
    if (!calls.covRounds) {
        return;
    }
    DeviceIndexGuard guard(manager_, 0);
    // A stopped manager sends nothing more; what changed stays in the objects.
    if (!guard || !manager_.isLoopAlive()) {
        return;
    }
    // What the pace allows goes out now. The rest of a burst follows from the loop, which comes back at
    // the pace while a round is due, so that this thread is free at once for the next update and a
    // change made meanwhile goes before the rest of the burst.
    calls.covRounds(false);
    // Asked after the round above, since that round may already have sent all that was waiting.
    // The loop is woken just when something is left and a loop service exists.
    if (calls.covRoundDue && calls.covRoundDue() && manager_.loopService() != nullptr) {
        manager_.loopService()->wake();
    }
}

void BacnetObjService::refreshPeriodicRegisters() {
    std::vector<std::int64_t> ids;
    {
        std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
        // A copy, so that the stack mutex is free again before refresh() starts and sensors may be
        // added or deleted during the pass.
        ids = periodic_;
    }
    if (!ids.empty()) {
        // Every time-dependent register at once: a refresh.
        refresh(ids, true);
    }
}

// Registers without a refresh rate change through events alone and are not listed here. For the
// others, one shared timer serves the whole list, so a register with a long rate is also refreshed
// at the shortest interval in use.
void BacnetObjService::optAddToPeriodicRefresh(const BacnetRegModel& model) {
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    const auto rate = model.getRefreshRate();
    if (!rate) {
        return;
    }
    // A zero rate would give an interval of 0 ms, and a negative one would turn into a huge number
    // when cast to unsigned.
    if (*rate <= 0) {
        logger_->warn() << "Ignoring non-positive refresh rate for register ID " << model.getId();
        return;
    }
    // A register with objects in both the gateway and a virtual device comes here twice but is
    // listed once.
    if (std::find(periodic_.begin(), periodic_.end(), model.getId()) != periodic_.end()) {
        return;
    }
    periodic_.push_back(model.getId());
    // The rate is in minutes and capped at one day: 5 gives 300000 ms, 2000 is cut to 1440 and
    // gives 86400000 ms. The cap keeps the product within a 32-bit unsigned, which would overflow
    // from 71583 minutes on.
    const auto interval = static_cast<unsigned>(std::min<std::int64_t>(*rate, 60 * 24) * kMinuteMs);
    if (!refreshTimer_) {
        refreshTimer_ = std::make_unique<foundation::RestartableTimer>(
            *logger_, interval, [this] { refreshPeriodicRegisters(); }, true, true);
        refreshIntervalMs_ = interval;
        refreshArmed_ = true;
        return;
    }
    // The shortest interval wins while the timer runs.
    if (refreshArmed_ && refreshIntervalMs_ <= interval) {
        return;
    }
    // A running timer gets here just for a shorter interval: at 300000 ms, a register with rate 1
    // brings it down to 60000. A stopped timer takes the new interval even when it is longer,
    // because the registers that set the old one are gone.
    if (!refreshArmed_ || interval < refreshIntervalMs_) {
        refreshTimer_->setInterval(interval);
        refreshIntervalMs_ = interval;
    }
    // The timer was stopped by deleteSensorItems when its list ran empty; changing the interval
    // alone is not relied on to start it again.
    if (!refreshArmed_) {
        refreshTimer_->restart();
        refreshArmed_ = true;
    }
}

void BacnetObjService::onSensorsDeleted(const std::vector<std::string>& devEuis) {
    // Held across the whole list, so that no client request or refresh sees the announced sensors
    // half removed between two of them.
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    for (const auto& devEui : devEuis) {
        deleteSensorItems(devEui);
    }
}

// Removes what belongs to one sensor: its objects, periodic entries, write marks, virtual device
// and cached index. A sensor with none of these also gives true; false means that the DevEui could
// not be parsed and nothing was touched.
bool BacnetObjService::deleteSensorItems(const std::string& devEui) {
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    logger_->info() << "Deleting " << devEui << " sensor items from BACNet stack";
    // The objects carry the DevEui as bytes, while the maps of devices and indexes are keyed by
    // its text, so both forms are needed.
    const auto bytes = parseDevEui(devEui);
    if (!bytes) {
        logger_->error() << "Failed to delete BACnet objects for device EUI " << devEui << ": invalid DevEui";
        return false;
    }
    bool leftPeriodic = false;
    for (auto it = regObjects_.begin(); it != regObjects_.end();) {
        auto& objects = it->second;
        const auto before = objects.size();
        std::erase_if(objects, [&](const SharedRegObj& object) { return object->devEui() == *bytes; });
        // Registers of other sensors keep their list size and so their place in the periodic
        // refresh.
        if (objects.size() != before) {
            const auto periodic = std::find(periodic_.begin(), periodic_.end(), it->first);
            if (periodic != periodic_.end()) {
                periodic_.erase(periodic);
                leftPeriodic = true;
            }
        }
        if (objects.empty()) {
            lastWrite_.erase(it->first);
            // Erasing invalidates the current iterator, so the loop continues from the one that
            // erase returns.
            it = regObjects_.erase(it);
        } else {
            it = std::next(it);
        }
    }
    // Stopped just when the last periodic register goes. While others remain the interval is left
    // as it is, even if the deleted register was the one that asked for it.
    if (leftPeriodic && periodic_.empty() && refreshTimer_ && refreshArmed_) {
        refreshTimer_->stop();
        refreshArmed_ = false;
    }
    // After the register objects, as these were created on this device's stack index.
    virtualDevices_.erase(devEui);
    // A sensor created again may get another index.
    globalIndexes_.erase(devEui);
    return true;
}

// Turns a client's write, passed on by passWrite, into a store update for the context's register.
// The outcome goes back to the library, which keeps the value or withdraws it.
bacnet::WriteOutcome BacnetObjService::onStackWrite(const AbsBacnetRegObj* context, std::uint32_t instance,
                                                    const RegisterDbValue& value) {
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    if (context == nullptr) {
        logger_->error() << "No register object context found for object instance " << instance;
        return bacnet::WriteOutcome::Failed;
    }
    // Checked before storing: without a worker the value would stand in the store and never be
    // sent to the sensor.
    if (worker_ == nullptr) {
        logger_->error() << "No downlink worker: write of register ID " << context->registerId()
                         << " refused";
        return bacnet::WriteOutcome::Failed;
    }
    return storeWrittenValue({{context->registerId(), value}});
}

// Stores the values, hands the downlink to the worker and brings the objects in line, in that
// order. Returns Kept once the values are stored, Denied when a register does not accept client
// writes and Failed for any other reason. The updates stand or fall together: one refused register
// means that none of them is stored.
bacnet::WriteOutcome BacnetObjService::storeWrittenValue(
    const std::vector<bridge::db::RegisterValueUpdate>& updates) {
    // Only the store's transaction runs here, under the stack mutex and with a short busy timeout of
    // its own, so that another program holding the store stops BACnet service for a moment at most; the
    // downlink goes out from the worker's thread, so a ChirpStack that does not answer never holds the
    // BACnet loop.
    bridge::db::DevEuiRegIdsMap byDevice;
    // Set inside the transaction to tell a refusal from a store failure, since both make the
    // transaction end in false.
    std::optional<std::pair<std::int64_t, bridge::db::ClientWriteAccess>> denied;
    const bool stored = db_.protectMultipleRequest(
        [&](const bridge::db::BridgeDbTransaction& tx) {
            // Checked in the write's transaction: the access modes of an older sensor may come meanwhile.
            for (const auto& [id, value] : updates) {
                const auto access = db_.regsService().getClientWriteAccess(id);
                if (!access) {
                    return false;
                }
                if (*access == bridge::db::ClientWriteAccess::ReadOnly ||
                    *access == bridge::db::ClientWriteAccess::AccessUnknown) {
                    denied.emplace(id, *access);
                    return false;
                }
            }
            auto written = registers_.storeRegsById(tx, updates);
            if (!written) {
                return false;
            }
            byDevice = std::move(*written);
            // Recorded in the same transaction as the values, so a stored value and its pending
            // downlink exist together or not at all.
            return worker_->recordPending(byDevice);
        },
        "updateRegsById", kWriteBusyTimeoutMs);
    // Has to come before the check of stored, which is false here too and would turn the refusal
    // into Failed.
    if (denied) {
        // The client's request, not a fault of the gateway: nothing was stored and nothing is sent.
        if (const std::uint64_t told = deniedWrites_.count(); told != 0) {
            auto line = logger_->warn();
            line
                << "Write refused to the object of register ID " << denied->first
                << (denied->second == bridge::db::ClientWriteAccess::ReadOnly
                        ? ": its configuration field is declared \"R\""
                        : ": the access modes of its sensor (stored by an older version) are not known until "
                          "ChirpStack gives its profile");
            // The count includes the write reported now: 1 adds nothing to the line, 7 tells that
            // six more were refused without a line of their own.
            if (told > 1) {
                line << " (" << told << " writes refused since the last line of this kind)";
            }
        }
        return bacnet::WriteOutcome::Denied;
    }
    if (!stored) {
        logger_->error() << "Failed to update registers values by id";
        return bacnet::WriteOutcome::Failed;
    }
    // Submitted after the transaction has succeeded, so the worker is not given values that were
    // rolled back.
    worker_->submit(byDevice);
    // A refresh that read the store before this write must not put the older value back.
    ++writesStored_;
    // Marks unchanged registers as well: a refresh under way may have read a value older than the
    // one the client has just confirmed.
    for (const auto& [id, value] : updates) {
        lastWrite_[id] = writesStored_;
    }
    // A value that was stored already announces no register update: the client's priority slot is
    // relinquished here, as the update does after any other write.
    std::set<std::int64_t> changed;
    // The result is grouped by device, but the loop below asks by register id; the set joins the
    // groups. For written ids 4 and 9 of which 9 already had its value, it holds just 4.
    for (const auto& [devEui, ids] : byDevice) {
        changed.insert(ids.begin(), ids.end());
    }
    for (const auto& [id, value] : updates) {
        if (changed.count(id) != 0) {
            // The register's latest value is the one a relinquish falls to from now on, before its
            // update comes: a relinquish meanwhile sends the sensor nothing older.
            for (const auto& object : objectsOfRegister(id)) {
                if (!object->keepWrittenValue(value, manager_)) {
                    logger_->error() << "Failed to update BACnet object for register ID " << id;
                }
            }
            continue;
        }
        // No update event will follow for this register, so its objects are updated at once as if
        // one had come.
        for (const auto& object : objectsOfRegister(id)) {
            if (!object->updateFromBridge(value, manager_)) {
                logger_->error() << "Failed to update BACnet object for register ID " << id;
            }
        }
    }
    // Kept even if an object could not be updated above: the value is in the store and the
    // downlink is submitted, so a refusal would tell the client something untrue.
    return bacnet::WriteOutcome::Kept;
}

// Compares the instance number alone, not the device, so a caller has to pass the number that
// belongs to its mode: the global index for the gateway, the in-device index for a virtual device.
bool BacnetObjService::hasObject(std::int64_t registerId, std::uint32_t instance) {
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    const auto found = regObjects_.find(registerId);
    return found != regObjects_.end() &&
           std::any_of(found->second.begin(), found->second.end(),
                       [instance](const SharedRegObj& object) { return object->instance() == instance; });
}

// Returns a copy of the list, empty for an unknown register, so the caller's loop is not disturbed
// when the map changes.
std::vector<BacnetObjService::SharedRegObj> BacnetObjService::objectsOfRegister(std::int64_t registerId) {
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    const auto it = regObjects_.find(registerId);
    return it == regObjects_.end() ? std::vector<SharedRegObj>{} : it->second;
}

std::vector<std::int64_t> BacnetObjService::periodicRegisterIds() {
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    return periodic_;
}

std::optional<unsigned> BacnetObjService::refreshIntervalMs() {
    std::lock_guard<std::recursive_mutex> lock(manager_.stackMutex());
    // The armed flag is tested too, because the last interval stays in its field after the timer
    // has been stopped.
    if (!refreshTimer_ || !refreshArmed_) {
        return std::nullopt;
    }
    return refreshIntervalMs_;
}

}  // namespace qim::bacnetgate
