#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/core/BridgeStatus.h"
#include "bridge/db/BridgeDbManager.h"
#include "bridge/db/BridgeDbRegsService.h"
#include "bridge/db/IBacnetBackfillSource.h"
#include "bridge/model/Mapping.h"
#include "bridge/model/RegisterFilterKey.h"
#include "bridge/model/RegisterModel.h"
#include "bridge/model/RegisterValue.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace api {
class DeviceProfile;
}

namespace qim::bridge::core {

class BridgeDownlinkService;
class BridgeDownlinkWorker;
class ChirpStackBridgeManager;

using SharedRegisterModel = std::shared_ptr<model::RegisterModel>;
using SharedRegisterModelList = std::vector<SharedRegisterModel>;
// BACnet object type number -> the sensor's global object index base (1000 x its global device index).
using BacnetObjectIndexBases = std::map<uint16_t, int32_t>;

// What a register write achieved: whether the values are stored, and whether the configuration
// downlinks they call for were enqueued. Values stay stored when a downlink fails.
struct RegsUpdateResult {
    bool stored = false;
    BridgeStatus downlinkStatus = BridgeStatus::Success;
    // The sensors whose configuration downlink did not go out (sent without the downlink worker).
    std::vector<std::string> downlinkFailedDevEuis;
    // With the downlink worker: the sensors whose configuration downlink still waits after its first try
    // (kept pending in the store and sent once ChirpStack takes it).
    std::vector<std::string> downlinkPending;

    bool ok() const { return stored && downlinkStatus == BridgeStatus::Success && downlinkPending.empty(); }
};

// The write side of the register store: register writes by id (BACnet, Modbus) and by key (web), each
// one transaction followed by the configuration downlinks of the sensors concerned; the single-register
// update of the uplink intake; the register rows of a new sensor with their Modbus addresses and BACnet
// objects; and the BACnet objects of sensors stored before the store kept them.
class BridgeRegistersService : public foundation::AbsManager {
public:
    static constexpr uint16_t kOwnBrandBlockSize = 25;
    static constexpr uint16_t kThirdPartyFirstAddress = 13001;
    static constexpr uint16_t kThirdPartyLastAddress = 25500;
    static constexpr int32_t kBacnetObjectsPerDevice = 1000;

    // Both references must outlive the service.
    BridgeRegistersService(const foundation::AbsLogger& parentLogger, const db::BridgeDbManager& db,
                           BridgeDownlinkService& downlink);
    ~BridgeRegistersService() override = default;

    bool init() override { return true; }

    // From then on the writes by id and by key record their downlinks in the store, in the write's
    // transaction, and leave them to the worker (which must outlive the service); they wait for its first
    // try. Without it they send them themselves, after the transaction.
    void setDownlinkWorker(BridgeDownlinkWorker* worker) { worker_ = worker; }

    // Writes the value when its storage form differs from the register's (as read earlier in the same
    // transaction: the one comparison) and then appends the register's id to changedIds. True when
    // nothing had to be written or the write succeeded.
    bool applyRegisterValue(const db::BridgeDbTransaction& tx, const model::RegisterValue& value,
                            const model::RegisterModel& reg, std::vector<int64_t>& changedIds) const;
    // The comparison alone: the storage form to write, or nothing when it equals the register's (both
    // logged at DEBUG). The uplink intake collects these and writes them together.
    std::optional<model::RegisterDbValue> changedDbValue(const model::RegisterValue& value,
                                                         const model::RegisterModel& reg) const;

    // Inside tx: stores the values and tells, per sensor, which of the given registers changed (a sensor
    // whose values stayed the same is not named). Nothing on a store error, which has its line.
    std::optional<db::DevEuiRegIdsMap> storeRegsById(
        const db::BridgeDbTransaction& tx, const std::vector<db::RegisterValueUpdate>& updates) const;
    // Stores the values in one transaction, then sends the configuration downlink of each sensor whose
    // values changed.
    RegsUpdateResult updateRegsById(const std::vector<db::RegisterValueUpdate>& updates) const;
    // Stores the models' values onto the registers of the same key in one transaction (changedIds gets
    // the ids whose value changed), then sends the configuration downlinks of the sensors whose values
    // changed; a value equal to the stored one sends nothing.
    RegsUpdateResult updateRegsByKey(const SharedRegisterModelList& models,
                                     std::vector<int64_t>& changedIds) const;
    std::optional<SharedRegisterModelList> getRegisters(
        const std::vector<std::string>& devEuis, const std::vector<model::RegisterFilterKey>& keys) const;

    // The BACnet object types the mapping's fields use, in first-use order (an accumulator brings the
    // analog input of its two halves).
    static std::vector<uint16_t> getBacnetObjectTypes(const std::vector<model::Mapping>& mapping);
    BacnetObjectIndexBases buildObjectIndexBases(bool isOwnBrand, int32_t indexInBrand,
                                                 const std::vector<uint16_t>& objectTypes) const;
    // The register, Modbus and BACnet rows of a new sensor, inside the caller's transaction.
    bool addRegistersForDevice(const db::BridgeDbTransaction& tx, const std::string& devEui,
                               int32_t indexInBrand, const std::vector<model::Mapping>& mapping,
                               const SharedRegisterModelList& initialValues,
                               const BacnetObjectIndexBases& bases) const;
    // The first address of a free third-party block of that many registers; 0 when there is none.
    uint16_t findFreeThirdPartyBlock(uint16_t registerCount) const;

    // The BACnet objects of a stored sensor's registers from its mapping, as a creation would have made
    // them; registers without a field of the mapping get none.
    std::vector<db::RegisterBacnetRow> buildBacnetRows(
        const std::string& devEui, bool isOwnBrand, int32_t indexInBrand,
        const std::vector<model::Mapping>& mapping, const std::vector<model::RegisterModel>& registers) const;
    // The mapping of a sensor's profile, read with the profile's brand; empty when it does not parse.
    std::optional<std::vector<model::Mapping>> mappingOfProfile(const api::DeviceProfile& profile) const;
    // Creates the device's missing BACnet objects; ChirpStack is asked before the transaction opens.
    bool addBacnetRegistersForDevice(const std::string& devEui, ChirpStackBridgeManager& chirpStack) const;
    // addBacnetRegistersForDevice for every device with registers but no BACnet object.
    bool backfillBacnetRegisters(ChirpStackBridgeManager& chirpStack) const;

private:
    // The written sensors' downlinks: through the worker when there is one, else sent here.
    void sendWritten(const db::DevEuiRegIdsMap& written, RegsUpdateResult& result) const;
    bool addBlock(const db::BridgeDbTransaction& tx, const std::string& devEui, int32_t indexInBrand,
                  const model::Mapping& block, const SharedRegisterModelList& initialValues,
                  const BacnetObjectIndexBases& bases, std::map<uint16_t, int32_t>& counters,
                  std::vector<int64_t>& accumulators) const;
    bool addAccumulatorCompanions(const db::BridgeDbTransaction& tx, const std::vector<int64_t>& accumulators,
                                  const BacnetObjectIndexBases& bases,
                                  std::map<uint16_t, int32_t>& counters) const;

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const db::BridgeDbManager& db_;
    BridgeDownlinkService& downlink_;
    BridgeDownlinkWorker* worker_ = nullptr;
};

// The bridge core's answer to the register store's question for the BACnet objects of a sensor stored
// before the store kept them: the sensor's profile from ChirpStack, its mapping, and the objects a
// creation would have made. Called by the store outside its transactions.
class BridgeBacnetBackfillSource : public db::IBacnetBackfillSource {
public:
    BridgeBacnetBackfillSource(const BridgeRegistersService& registers, ChirpStackBridgeManager& chirpStack,
                               const foundation::AbsLogger& logger);

    db::DeviceBacnetRows getDeviceBacnetRows(const std::string& devEui, bool isOwnBrand, int indexInBrand,
                                             const std::vector<model::RegisterModel>& registers) override;
    db::DeviceAccessModes getDeviceAccessModes(const std::string& devEui,
                                               const std::vector<model::RegisterModel>& registers) override;

private:
    // The mapping of the device's profile; empty with the status telling why when it cannot be had.
    std::optional<std::vector<model::Mapping>> mappingOf(const std::string& devEui,
                                                         db::DeviceBacnetRows::Status& status);

    const BridgeRegistersService& registers_;
    ChirpStackBridgeManager& chirpStack_;
    const foundation::AbsLogger& logger_;
};

}  // namespace qim::bridge::core
