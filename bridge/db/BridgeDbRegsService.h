#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>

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

// Keeps the regs table: inserts a device's registers, reads them in the shapes the bridge needs, writes
// new values reporting the ids that really changed, records downlink ids and removes a device's
// registers. Every operation is one protected request named after it; an empty result or false means
// that request failed (logged by the protect service). `inTransaction` true gives the operation a
// transaction of its own; callers grouping requests in one transaction pass false.
class BridgeDbRegsService : public foundation::AbsManager {
public:
    BridgeDbRegsService(const foundation::SqliteProtectService& protect, const foundation::AbsLogger& parent);
    ~BridgeDbRegsService() override = default;

    bool init() override { return true; }

    // The new row's id.
    std::optional<std::int64_t> insertRegister(const model::RegisterModel& reg, bool inTransaction) const;
    // Appends to changedIds the id of every register whose stored value differed; the result counts them.
    std::optional<int> updateRegistersValue(const std::vector<RegisterValueUpdate>& updates,
                                            std::vector<std::int64_t>& changedIds, bool inTransaction) const;
    bool updateRegisterValue(std::int64_t id, const model::RegisterDbValue& value,
                             std::vector<std::int64_t>& changedIds, bool inTransaction) const;

    // The registers of the given devices restricted to the given keys, by ascending id; with neither
    // list every register.
    std::optional<std::vector<model::RegisterModel>> getRegisters(
        const std::vector<std::string>& devEuis, const std::vector<model::RegisterFilterKey>& keys) const;
    // Registers of any device sharing codec key and both flags with one of the given registers.
    std::optional<std::vector<model::RegisterModel>> getRegsByRegKey(
        const std::vector<model::RegisterModel>& regs) const;
    std::optional<std::vector<model::RegisterModel>> getRegsLinkedToDeveui(
        const std::string& devEui, const std::string& statement) const;
    std::optional<std::vector<model::RegisterModel>> getUplinkRegsLinkedToDeveui(
        const std::string& devEui) const;
    std::optional<std::vector<model::RegisterModel>> getConfigRegsLinkedToDeveui(
        const std::string& devEui) const;
    std::optional<DevEuiRegIdsMap> mapIdsByDevEui(const std::vector<std::int64_t>& ids,
                                                  bool inTransaction) const;

    bool updateDownlinkUuidFromDevEui(const std::string& downlinkId, const std::string& devEui,
                                      bool inTransaction) const;
    // column is a column of regs chosen by the program ("id"), never outside input.
    bool updateDownlinkUuidFromRegColum(const std::string& downlinkId, const std::string& column,
                                        const std::vector<std::int64_t>& values, bool inTransaction) const;
    bool removeRegs(const std::string& devEui, bool inTransaction) const;

    // Binds every column of a register into the prepared insert of table regs (not its id).
    static void bindRegisterModel(SQLite::Statement& insert, const model::RegisterModel& reg);

private:
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const foundation::SqliteProtectService& protect_;
};

// Binds a storage value by its kind: an integer, a real or a text.
void bindDbValue(SQLite::Statement& statement, const std::string& name, const model::RegisterDbValue& value);

}  // namespace qim::bridge::db
