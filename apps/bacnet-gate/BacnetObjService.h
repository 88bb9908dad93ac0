#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/model/BacnetRegModel.h"
#include "bridge/model/RegisterValue.h"
#include "foundation/base/NotCopiableNotMovable.h"
#include "foundation/logger/LogTally.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace bacnet {
enum class WriteOutcome : std::uint8_t;
}
namespace qim::foundation {
class RestartableTimer;
}
namespace qim::bridge::db {
class BridgeDbManager;
class BridgeDbDevicesService;
class BridgeDbBacnetRegsService;
}  // namespace qim::bridge::db
namespace qim::bridge::core {
class BridgeDownlinkWorker;
class BridgeEventManager;
class BridgeRegistersService;
}  // namespace qim::bridge::core

namespace qim::bacnetgate {

class AbsBacnetRegObj;
class BacnetManager;
class BacnetVirtualDeviceObj;

// Keeps the BACnet side of the registers in step with the bridge database: owns every register
// object and virtual device, creates them for the view mode, refreshes them on "bridge/regs/updated"
// and by the minute for time-dependent registers, drops a deleted sensor's, and turns a client's write
// of an output or value object into a stored register value whose configuration downlink goes out
// from the bridge core's downlink worker (never under the stack mutex). Every member is touched with
// the stack mutex held.
class BacnetObjService : public foundation::NotCopiableNotMovable {
public:
    using SharedRegObj = std::shared_ptr<AbsBacnetRegObj>;
    using SharedVirtualDevice = std::shared_ptr<BacnetVirtualDeviceObj>;

    // The worker carries the downlinks of client writes; without one every write is refused.
    BacnetObjService(BacnetManager& manager, const bridge::db::BridgeDbManager& db,
                     const bridge::core::BridgeRegistersService& registers,
                     bridge::core::BridgeEventManager& events, bridge::core::BridgeDownlinkWorker* worker);
    // Stops the refresh timer, then drops every object and virtual device under the stack mutex.
    ~BacnetObjService() override;

    // The property hiders, the write callbacks and the subscriptions; false when a hider could not be
    // installed or a subscription failed (ERROR line).
    bool init();

    // Object mode: in the gateway device, instance = the register's global object index.
    bool createObjectInGateway(const bridge::model::BacnetRegModel& model);
    // Device mode: in the sensor's virtual device, instance = the register's index in the device.
    bool createObjectInDevice(const bridge::model::BacnetRegModel& model);
    bool createObject(bool inDevice, std::uint32_t instance, const bridge::model::BacnetRegModel& model);

    // The per-type creators (false with an ERROR line: invalid DevEUI, no virtual device yet, or the
    // class's Create failed).
    bool createAiObject(bool inDevice, std::uint32_t instance, const bridge::model::BacnetRegModel& model);
    bool createAoObject(bool inDevice, std::uint32_t instance, const bridge::model::BacnetRegModel& model);
    bool createAvObject(bool inDevice, std::uint32_t instance, const bridge::model::BacnetRegModel& model);
    bool createBiObject(bool inDevice, std::uint32_t instance, const bridge::model::BacnetRegModel& model);
    bool createBoObject(bool inDevice, std::uint32_t instance, const bridge::model::BacnetRegModel& model);
    bool createBvObject(bool inDevice, std::uint32_t instance, const bridge::model::BacnetRegModel& model);
    bool createAccObject(bool inDevice, std::uint32_t instance, const bridge::model::BacnetRegModel& model);
    bool createCsvObject(bool inDevice, std::uint32_t instance, const bridge::model::BacnetRegModel& model);

    // The new device's stack index; none (ERROR line) when the DevEUI has one already, another device
    // (the gateway included) answers as the instance, or no slot could be filled.
    std::optional<std::uint16_t> createVirtualDevice(const std::string& devEui, std::uint16_t virtualNetwork,
                                                     std::uint32_t instance, const std::string& name,
                                                     const std::string& location,
                                                     const std::string& modelName,
                                                     std::uint16_t vendorIdentifier,
                                                     const std::string& vendorName);
    std::optional<SharedVirtualDevice> getVirtualDevice(const std::string& devEui);
    std::optional<std::uint16_t> getVirtualDeviceStackIndex(const std::string& devEui);
    // 0 outside a device; the DevEUI's virtual device's index, or none (ERROR line) without one.
    std::optional<std::uint16_t> getStackDeviceIndex(bool inDevice, const std::string& devEui);
    // "<register name> #<global index>"; the register name alone (ERROR line) without a global index.
    std::string makeObjectName(const bridge::model::BacnetRegModel& model) const;

    // Handler of "bridge/regs/updated": writes each named register's value into its objects. A list
    // longer than one message comes as full messages and a last one: each of them is a part of one
    // refresh, which a burst of notifications under way takes in (any other update goes before it).
    void refreshRegisters(const std::vector<std::int64_t>& ids);
    // Every object's value read again from the store, as a part of a refresh: when the bus comes back
    // after it was lost, the updates announced meanwhile may not have reached this program.
    void catchUp();
    void refreshPeriodicRegisters();
    void optAddToPeriodicRefresh(const bridge::model::BacnetRegModel& model);
    // Handler of "bridge/sensors/deleted".
    void onSensorsDeleted(const std::vector<std::string>& devEuis);
    // Drops the sensor's objects and virtual device; false (ERROR line) for a DevEUI that is not 16
    // hexadecimal digits, and then nothing changes.
    bool deleteSensorItems(const std::string& devEui);
    // A client's write reached through a module's write callback: stored within a short busy timeout
    // and its downlink handed to the worker; Failed (ERROR line) without a context or a worker, or when
    // the value could not be stored, and Denied (a tallied WARN line) for a configuration register that
    // takes no client's write (its field declared "R", or its sensor stored by an older version still
    // waiting for the access modes of its profile); then nothing goes downlink. A value equal to the stored
    // one takes priority 16 again at once, relinquishing the client's slot; a changed one takes the
    // commandable objects' priority 16 and Relinquish_Default at once. So a relinquish of the client's
    // priority, or of every priority, sends the sensor the register's latest value, which is stored
    // already and sends nothing.
    bacnet::WriteOutcome onStackWrite(const AbsBacnetRegObj* context, std::uint32_t instance,
                                      const bridge::model::RegisterDbValue& value);

    // What one refresh read from the store: the objects' new values, and how many client writes had
    // been stored when it read them.
    struct RefreshBatch {
        struct Value {
            std::int64_t id;
            bridge::model::RegisterDbValue value;
            std::string name;
        };
        std::vector<Value> values;
        std::uint64_t writesSeen = 0;
        // A part of a refresh (see refreshRegisters); the periodic refresh is one too.
        bool refreshPart = false;
    };
    // The halves of refreshRegisters, apart for tests. The read runs without the stack mutex (none
    // when the store could not be read, ERROR line); the apply writes each value into the objects of
    // its name, unless a client's write of the register was stored after the read: the update of that
    // write brings the newer value.
    std::optional<RefreshBatch> readRefresh(const std::vector<std::int64_t>& ids);
    void applyRefresh(const RefreshBatch& batch);

    // For diagnostics and tests.
    std::vector<SharedRegObj> objectsOfRegister(std::int64_t registerId);
    // Whether an object of the register with this instance is served.
    bool hasObject(std::int64_t registerId, std::uint32_t instance);
    std::vector<std::int64_t> periodicRegisterIds();
    // The refresh timer's interval while it is armed; none when there is no timer or it is stopped.
    std::optional<unsigned> refreshIntervalMs();
    const foundation::AbsLogger& logger() const { return *logger_; }

private:
    template <class T>
    bool createRegObject(bool inDevice, std::uint32_t instance, const bridge::model::BacnetRegModel& model);
    bacnet::WriteOutcome storeWrittenValue(
        const std::vector<std::pair<std::int64_t, bridge::model::RegisterDbValue>>& updates);
    void refresh(const std::vector<std::int64_t>& ids, bool refreshPart);
    // Runs the COV rounds that the changes made due, as far as the notifications' pace allows now;
    // the loop sends the rest of a burst at its pace. Nothing once the manager is stopped.
    void notifySubscribers();
    // With the stack mutex held, after an update that is no part of a refresh set an object of the
    // device: the device's notifications go before a burst's rest, also those of a value a part of a
    // refresh had brought before.
    void promoteDevice(std::uint16_t index);

    BacnetManager& manager_;
    const bridge::db::BridgeDbManager& db_;
    const bridge::db::BridgeDbDevicesService& devices_;
    const bridge::db::BridgeDbBacnetRegsService& bacnetRegs_;
    const bridge::core::BridgeRegistersService& registers_;
    bridge::core::BridgeEventManager& events_;
    bridge::core::BridgeDownlinkWorker* worker_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::map<std::string, SharedVirtualDevice> virtualDevices_;
    // A sensor's global index never changes while it exists; every update of its registers needs it.
    mutable std::map<std::string, int> globalIndexes_;
    // A manager started again keeps the subscriptions it made the first time.
    bool subscribed_ = false;
    // The bus's return, told to catchUp; 0 before init subscribed it.
    std::uint64_t reconnected_ = 0;
    std::map<std::int64_t, std::vector<SharedRegObj>> regObjects_;
    std::vector<std::int64_t> periodic_;
    // Client writes stored so far, and per register the count when its last one was stored.
    std::uint64_t writesStored_ = 0;
    // Client writes refused for the register's access.
    logger::LogTally deniedWrites_;
    std::map<std::int64_t, std::uint64_t> lastWrite_;
    // One refresh at a time (bridge events and the periodic timer), so that values read from the store
    // outside the stack mutex reach the objects in the order they were read.
    std::mutex refreshMutex_;
    // Whether the last "bridge/regs/updated" was a full message: the one after it ends its list.
    bool lastUpdateFull_ = false;
    std::unique_ptr<foundation::RestartableTimer> refreshTimer_;
    unsigned refreshIntervalMs_ = 0;
    bool refreshArmed_ = false;
};

}  // namespace qim::bacnetgate
