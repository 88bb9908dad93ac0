#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "bridge/db/BridgeDbTransaction.h"
#include "bridge/db/UplinkRegsView.h"
#include "bridge/model/AccessMode.h"
#include "bridge/model/RegisterFilterKey.h"
#include "bridge/model/RegisterModel.h"
#include "bridge/model/RegisterValue.h"
#include "foundation/base/AbsManager.h"
#include "foundation/db/SqliteProtectService.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::db {

// A register id with its new value in storage form.
using RegisterValueUpdate = std::pair<std::int64_t, model::RegisterDbValue>;
// A DevEUI to the ids of that device's registers.
using DevEuiRegIdsMap = std::map<std::string, std::vector<std::int64_t>>;

// What a client's write may do to one register.
enum class ClientWriteAccess {
    Allowed,           // a configuration register whose mapping field gives write access ("R/W")
    NotConfiguration,  // an uplink or metadata register
    ReadOnly,          // a configuration register whose field is declared "R"
    AccessUnknown,     // a configuration register of a sensor stored by an older version that still
                       // waits for the access modes of its profile
    NoRegister,        // no register has the id
};

// Keeps the regs table: inserts a device's registers, reads them in the shapes the bridge needs, writes
// new values reporting the ids that really changed, records downlink ids and removes a device's
// registers. Every operation is one protected request named after it; an empty result or false means
// that request failed (logged by the protect service). Writes run inside the caller's transaction
// (BridgeDbManager::protectMultipleRequest), reads in none.
class BridgeDbRegsService : public foundation::AbsManager {
public:
    BridgeDbRegsService(const foundation::SqliteProtectService& protect, const foundation::AbsLogger& parent);
    ~BridgeDbRegsService() override = default;

    bool init() override { return true; }

    // The new row's id. access: the access mode of the register's mapping field; a client writes only
    // a configuration register whose field is "R/W".
    std::optional<std::int64_t> insertRegister(const BridgeDbTransaction& tx, const model::RegisterModel& reg,
                                               model::AccessMode access = model::AccessMode::R) const;
    // Appends to changedIds the id of every register whose stored value differed; the result counts them.
    std::optional<int> updateRegistersValue(const BridgeDbTransaction& tx,
                                            const std::vector<RegisterValueUpdate>& updates,
                                            std::vector<std::int64_t>& changedIds) const;
    bool updateRegisterValue(const BridgeDbTransaction& tx, std::int64_t id,
                             const model::RegisterDbValue& value,
                             std::vector<std::int64_t>& changedIds) const;
    // Writes a value that the caller has already found to differ from the stored one, comparing with
    // the register as it read it in the same transaction (the uplink intake, writes by key). The one
    // statement is prepared once per connection.
    bool writeRegisterValue(const BridgeDbTransaction& tx, std::int64_t id,
                            const model::RegisterDbValue& value) const;

    // The registers of the given devices restricted to the given keys, by ascending id; with neither
    // list every register.
    std::optional<std::vector<model::RegisterModel>> getRegisters(
        const std::vector<std::string>& devEuis, const std::vector<model::RegisterFilterKey>& keys) const;
    // Registers of any device sharing codec key and both flags with one of the given registers.
    std::optional<std::vector<model::RegisterModel>> getRegsByRegKey(
        const std::vector<model::RegisterModel>& regs) const;
    // The device's uplink and metadata registers (not its configuration ones), by ascending id.
    std::optional<std::vector<model::RegisterModel>> getUplinkRegsLinkedToDeveui(
        const std::string& devEui) const;
    // The same read for the uplink intake, inside its transaction: taken from what the intake last read
    // and wrote of the sensor while nothing else has written the file since, else read from the file.
    // Empty on a database error, with the one line "Failed to query uplink registers for device
    // <DevEUI>: <reason>".
    std::optional<std::vector<model::RegisterModel>> getUplinkRegsLinkedToDeveui(
        const BridgeDbTransaction& tx, const std::string& devEui) const;
    // The uplink's changed values of the sensor, each written by the one prepared statement; a register
    // whose write fails is logged and skipped, the others are written and their ids appended to
    // changedIds. Empty when a failed write ended the transaction (SQLite rolls back by itself on some
    // errors): the request must then fail. Call it last for each uplink of the intake's request, also
    // with no values; once the request has committed, hand the last result to confirmUplinkValues so
    // that the next uplink can rely on it.
    std::optional<std::uint64_t> writeUplinkValues(const BridgeDbTransaction& tx, const std::string& devEui,
                                                   const std::vector<RegisterValueUpdate>& updates,
                                                   std::vector<std::int64_t>& changedIds) const;
    void confirmUplinkValues(std::uint64_t written) const { uplinkView_.confirmWritten(written); }
    std::optional<std::vector<model::RegisterModel>> getConfigRegsLinkedToDeveui(
        const std::string& devEui) const;
    std::optional<DevEuiRegIdsMap> mapIdsByDevEui(const std::vector<std::int64_t>& ids) const;
    // What a client's write of the register may do.
    std::optional<ClientWriteAccess> getClientWriteAccess(std::int64_t id) const;

    bool updateDownlinkUuidFromDevEui(const BridgeDbTransaction& tx, const std::string& downlinkId,
                                      const std::string& devEui) const;
    // The registers with the given ids; an empty list changes nothing.
    bool updateDownlinkUuidFromIds(const BridgeDbTransaction& tx, const std::string& downlinkId,
                                   const std::vector<std::int64_t>& ids) const;
    bool removeRegs(const BridgeDbTransaction& tx, const std::string& devEui) const;

    // Binds every column of a register into the prepared insert of table regs (not its id).
    static void bindRegisterModel(SQLite::Statement& insert, const model::RegisterModel& reg);

private:
    std::optional<std::vector<model::RegisterModel>> regsOfDevice(const std::string& devEui,
                                                                  bool config) const;

    StoreStamp stampOf(SQLite::Database& db) const;

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const foundation::SqliteProtectService& protect_;
    mutable UplinkRegsView uplinkView_;
};

// Binds a storage value by its kind: an integer, a real or a text.
void bindDbValue(SQLite::Statement& statement, const std::string& name, const model::RegisterDbValue& value);

}  // namespace qim::bridge::db
