/*
 * Reads and writes the register rows of devices for uplinks, downlinks and client writes. Database
 * work runs in lambdas handed to the protect service, and changes ask for the caller's
 * transaction. DevEUIs are normalized before they are bound or used as a key, so differently
 * written forms meet the same rows. On the uplink path, the read within a transaction first asks a
 * kept view of the device's registers and queries the table when that view does not serve.
 * writeUplinkValues then writes the values and reports the stored ones to the same view, so the
 * two have to stay in step.
 */
#include "bridge/db/BridgeDbRegsService.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <sstream>
#include <type_traits>
#include <variant>

#include "bridge/db/BridgeDbSql.h"
#include "bridge/db/RegisterFilterQueries.h"
#include "bridge/model/DevEui.h"

namespace qim::bridge::db {

namespace {

using RegList = std::vector<model::RegisterModel>;

// Text for log lines. A double is printed with the stream's default six significant digits, so
// 1234567.0 reads 1.23457e+06. The result must not be used to store or compare values.
std::string dbValueText(const model::RegisterDbValue& value) {
    std::ostringstream out;
    std::visit([&](const auto& v) { out << v; }, value);
    return out.str();
}

// Steps through all rows, keeping the registers that can be read (the row reader logs the others).
RegList readRegisters(SQLite::Statement& query, const foundation::AbsLogger& logger) {
    // May end up shorter than the number of rows, so callers cannot take its size for a row count.
    RegList out;
    while (query.executeStep()) {
        // A row that makes no register is left out; the row reader has logged why.
        if (auto reg = model::RegisterModel::FromDbQuery(query, logger)) {
            out.push_back(std::move(*reg));
        }
    }
    return out;
}

}  // namespace

// Binds the value as the type it holds now, so a number reaches SQLite as a number and a text as a
// text.
void bindDbValue(SQLite::Statement& statement, const std::string& name, const model::RegisterDbValue& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Decided at compile time, since the lambda is built once for each type in the variant
            // and the cast to int would not compile for a text.
            if constexpr (std::is_same_v<T, std::int32_t>) {
                statement.bind(name, static_cast<int>(v));
            } else {
                statement.bind(name, v);  // a text or a double
            }
        },
        value);
}

BridgeDbRegsService::BridgeDbRegsService(const foundation::SqliteProtectService& protect,
                                         const foundation::AbsLogger& parent)
    : logger_(parent.createSubLogger("regs", 0)), protect_(protect) {}

// Binds the columns taken from the model itself. The access mode is not part of the model, so
// insertRegister has to bind it as well before the statement runs.
void BridgeDbRegsService::bindRegisterModel(SQLite::Statement& insert, const model::RegisterModel& reg) {
    insert.bind(sql::Param(sql::kDevEui), model::NormalizedDevEui(reg.getDevEui()));
    insert.bind(sql::Param(sql::kCodecKey), reg.getCodecKey());
    insert.bind(sql::Param(sql::kIsMetadata), reg.getIsMetadata() ? 1 : 0);
    insert.bind(sql::Param(sql::kIsConfig), reg.getIsConfig() ? 1 : 0);
    // The type number is stored beside the value because the value column alone does not tell a
    // reader how to turn it back into a register value.
    insert.bind(sql::Param(sql::kValueType), reg.getValue().getType().number());
    bindDbValue(insert, sql::Param(sql::kValue), reg.getValue().toDbValue());
    insert.bind(sql::Param(sql::kName), reg.getName());
    insert.bind(sql::Param(sql::kUnit), static_cast<int>(reg.getUnit().getCode()));
    if (const auto& uuid = reg.getLatestDownlinkUuid()) {
        insert.bind(sql::Param(sql::kLatestDownlinkUuid), *uuid);
    } else {
        // Binding a name without a value stores NULL, which keeps a register without a downlink
        // apart from one with an empty id.
        insert.bind(sql::Param(sql::kLatestDownlinkUuid));
    }
}

std::optional<std::int64_t> BridgeDbRegsService::insertRegister(const BridgeDbTransaction&,
                                                                const model::RegisterModel& reg,
                                                                model::AccessMode access) const {
    return protect_.protect<std::int64_t>(
        [&](SQLite::Database& db) -> std::optional<std::int64_t> {
            const auto prepared = protect_.prepared(db, sql::kInsertRegister);
            SQLite::Statement& insert = *prepared;
            bindRegisterModel(insert, reg);
            insert.bind(sql::Param(sql::kAccessMode), access.number());
            // The insert hands back a row with the new id in its first column. No row means that
            // there is no id to return, and the request counts as failed.
            if (!insert.executeStep()) {
                logger_->warn() << "Failed to find inserted register with name " << reg.getName()
                                << " for device " << reg.getDevEui();
                return std::nullopt;
            }
            // Copied out before the next step, because a column can be read just while its row is
            // current.
            const std::int64_t id = insert.getColumn(0).getInt64();
            // Steps the statement to its end, so that it is not left open on its row after the id
            // has been taken.
            while (insert.executeStep()) {
            }
            return id;
        },
        "insertRegister", false);
}

// Stores the values and tells which rows the statement touched. An id whose row is left alone is
// no failure: the result is then 0, not empty. An SQLite error ends the loop at once, unlike in
// writeUplinkValues, and ids added before it stay in changedIds.
std::optional<int> BridgeDbRegsService::updateRegistersValue(const BridgeDbTransaction&,
                                                             const std::vector<RegisterValueUpdate>& updates,
                                                             std::vector<std::int64_t>& changedIds) const {
    return protect_.protect<int>(
        [&](SQLite::Database& db) -> std::optional<int> {
            const auto prepared = protect_.prepared(db, sql::kUpdateRegisterValue);
            SQLite::Statement& update = *prepared;
            int count = 0;
            for (const auto& [id, value] : updates) {
                // The same statement runs for each update, so it is rewound and the previous value
                // and id are dropped first.
                update.reset();
                update.clearBindings();
                bindDbValue(update, sql::kNewValueParam, value);
                update.bind(sql::Param(sql::kId), static_cast<int64_t>(id));
                // exec returns the number of rows changed, and this alone decides whether an id is
                // reported. Three updates of which one touches no row give a count of 2 and two
                // ids.
                if (update.exec() > 0) {
                    changedIds.push_back(id);
                    ++count;
                    logger_->trace() << "Updated register id " << id << " to value " << dbValueText(value);
                }
            }
            return count;
        },
        "updateRegistersValue", false);
}

// True says that the request ran, not that a value changed. Callers that need to know look at
// changedIds, as setRegisterValuesByAddr does to skip a value stored already.
bool BridgeDbRegsService::updateRegisterValue(const BridgeDbTransaction& tx, std::int64_t id,
                                              const model::RegisterDbValue& value,
                                              std::vector<std::int64_t>& changedIds) const {
    return updateRegistersValue(tx, {RegisterValueUpdate{id, value}}, changedIds).has_value();
}

// Uses the same statement as the uplink path and reports no changed ids. The row count is not
// looked at, so an id without a row also gives true.
bool BridgeDbRegsService::writeRegisterValue(const BridgeDbTransaction&, std::int64_t id,
                                             const model::RegisterDbValue& value) const {
    return protect_.protectQuery(
        [&](SQLite::Database& db) {
            const auto update = protect_.prepared(db, sql::kWriteRegisterValue);
            bindDbValue(*update, sql::kNewValueParam, value);
            update->bind(sql::Param(sql::kId), static_cast<int64_t>(id));
            update->exec();
            return true;
        },
        "writeRegisterValue", false);
}

std::optional<RegList> BridgeDbRegsService::getRegisters(
    const std::vector<std::string>& devEuis, const std::vector<model::RegisterFilterKey>& keys) const {
    return protect_.protect<RegList>(
        [&](SQLite::Database& db) -> std::optional<RegList> {
            // Text and parameters come from one build and depend on the filters, so the statement
            // is made for this call.
            const BuiltQuery built = buildRegistersQuery(devEuis, keys);
            SQLite::Statement query(db, built.text);
            bindParams(query, built.params);
            return readRegisters(query, *logger_);
        },
        "getRegisters", false);
}

// Looks up the stored rows that belong to the keys of the given models. Unknown keys and
// unreadable rows leave no entry, so the result must not be matched to regs by position.
std::optional<RegList> BridgeDbRegsService::getRegsByRegKey(
    const std::vector<model::RegisterModel>& regs) const {
    return protect_.protect<RegList>(
        [&](SQLite::Database& db) -> std::optional<RegList> {
            const BuiltQuery built = buildRegistersByKeyQuery(regs);
            SQLite::Statement query(db, built.text);
            bindParams(query, built.params);
            return readRegisters(query, *logger_);
        },
        "getRegsByRegKey", false);
}

// Reads the table directly. The overload that takes a transaction is the one that uses the kept
// view.
std::optional<RegList> BridgeDbRegsService::getUplinkRegsLinkedToDeveui(const std::string& devEui) const {
    return regsOfDevice(devEui, false);
}

// Marks the state of the store as this connection sees it. The change total counts the rows
// inserted, updated or deleted through the connection, so a write of its own gives a different
// stamp, and the address of the database object keeps two connections apart.
StoreStamp BridgeDbRegsService::stampOf(SQLite::Database& db) const {
    const auto version = protect_.prepared(db, sql::kDataVersion);
    version->executeStep();
    return StoreStamp{&db, version->getColumn(0).getInt64(), db.getTotalChanges()};
}

std::optional<RegList> BridgeDbRegsService::getUplinkRegsLinkedToDeveui(const BridgeDbTransaction& tx,
                                                                        const std::string& devEui) const {
    return protect_.protect<RegList>(
        [&](SQLite::Database& db) -> std::optional<RegList> {
            const std::string normalized = model::NormalizedDevEui(devEui);
            try {
                RegList regs;
                // The stamp is taken anew for each request and passed with the transaction's
                // serial, so the view can judge whether what it holds still applies. On true, regs
                // has been filled and no query is needed.
                if (uplinkView_.find(stampOf(db), tx.serial(), normalized, regs)) {
                    return regs;
                }
                const auto query = protect_.prepared(db, sql::kUplinkRegsOfDevice);
                query->bind(sql::Param(sql::kDevEui), normalized);
                regs = readRegisters(*query, *logger_);
                // Gets neither stamp nor serial, so it belongs directly after the find that was
                // given them. Rows the reader left out are missing from the view too.
                uplinkView_.keep(normalized, regs);
                return regs;
            } catch (const SQLite::Exception& e) {
                // The uplink's one line: which sensor, and why.
                logger_->error() << "Failed to query uplink registers for device " << normalized << ": "
                                 << e.what();
                // Caught here so that the log line can name the device. The caller sees the same
                // empty result as for other failures.
                return std::nullopt;
            }
        },
        "getUplinkRegsLinkedToDeveui", false);
}

// Writes the values of one uplink. A register that fails is logged and left out while the
// transaction lives, but the whole call fails once the transaction has ended. Ids are added to
// changedIds as they are written, so some may be there even when the result is empty.
std::optional<std::uint64_t> BridgeDbRegsService::writeUplinkValues(
    const BridgeDbTransaction& tx, const std::string& devEui, const std::vector<RegisterValueUpdate>& updates,
    std::vector<std::int64_t>& changedIds) const {
    return protect_.protect<std::uint64_t>(
        [&](SQLite::Database& db) -> std::optional<std::uint64_t> {
            // SQLite ends a transaction by itself on some errors (a full disk, an I/O error, a trigger's
            // ROLLBACK); writes after that would land outside it, one by one.
            const auto transactionEnded = [&db] { return sqlite3_get_autocommit(db.getHandle()) != 0; };
            // SQLite reports autocommit mode whenever no transaction is open, so a non-zero answer
            // here means that the caller's transaction is gone.
            if (transactionEnded()) {
                logger_->error() << "Uplink values of device " << devEui
                                 << " not written: the transaction has ended";
                return std::nullopt;
            }
            std::vector<RegisterValueUpdate> written;
            written.reserve(updates.size());
            if (!updates.empty()) {
                const auto update = protect_.prepared(db, sql::kWriteRegisterValue);
                for (const auto& [id, value] : updates) {
                    try {
                        update->reset();
                        bindDbValue(*update, sql::kNewValueParam, value);
                        update->bind(sql::Param(sql::kId), static_cast<int64_t>(id));
                        update->exec();
                    } catch (const SQLite::Exception& e) {
                        logger_->error() << "Failed to update register with id " << id << ": " << e.what();
                        // Asked again after each error, since the failed statement may itself have
                        // ended the transaction. Going on would commit the remaining values one at
                        // a time, beyond the reach of a rollback.
                        if (transactionEnded()) {
                            return std::nullopt;
                        }
                        continue;
                    }
                    written.emplace_back(id, value);
                    // Added without looking at the row count, so writing the value already stored
                    // also lists the id. updateRegistersValue lists an id just when a row was
                    // changed.
                    changedIds.push_back(id);
                }
            }
            // The view learns just the values that were stored, under the same normalized DevEUI
            // that the read used as its key. The change total is taken after the loop and so
            // includes these writes. With no updates the view is still told, with an empty list.
            return uplinkView_.written(tx.serial(), model::NormalizedDevEui(devEui), written,
                                       db.getTotalChanges());
        },
        "writeUplinkValues", false);
}

std::optional<RegList> BridgeDbRegsService::getConfigRegsLinkedToDeveui(const std::string& devEui) const {
    return regsOfDevice(devEui, true);
}

// Common body of the two public reads, where the flag picks the statement. The label given to the
// protect service names the public method and not this helper.
std::optional<RegList> BridgeDbRegsService::regsOfDevice(const std::string& devEui, bool config) const {
    return protect_.protect<RegList>(
        [&](SQLite::Database& db) -> std::optional<RegList> {
            const auto query =
                protect_.prepared(db, config ? sql::kConfigRegsOfDevice : sql::kUplinkRegsOfDevice);
            query->bind(sql::Param(sql::kDevEui), model::NormalizedDevEui(devEui));
            return readRegisters(*query, *logger_);
        },
        config ? "getConfigRegsLinkedToDeveui" : "getUplinkRegsLinkedToDeveui", false);
}

// An id without a row is an answer of its own, NoRegister, while an empty result means that the
// request failed.
std::optional<ClientWriteAccess> BridgeDbRegsService::getClientWriteAccess(std::int64_t id) const {
    return protect_.protect<ClientWriteAccess>(
        [&](SQLite::Database& db) -> std::optional<ClientWriteAccess> {
            const auto query = protect_.prepared(db, sql::kClientWriteAccess);
            query->bind(sql::Param(sql::kId), static_cast<int64_t>(id));
            if (!query->executeStep()) {
                return ClientWriteAccess::NoRegister;
            }
            ClientWriteAccess access = ClientWriteAccess::Allowed;
            // The order of the checks decides the answer and matches setRegisterValuesByAddr:
            // configuration flag, pending flag, access mode. A configuration register marked RW
            // but still pending gives AccessUnknown, not Allowed.
            if (query->getColumn(0).getInt() == 0) {
                access = ClientWriteAccess::NotConfiguration;
            } else if (query->getColumn(2).getInt() != 0) {
                access = ClientWriteAccess::AccessUnknown;
            } else if (query->getColumn(1).getInt() != model::AccessMode::RW) {
                access = ClientWriteAccess::ReadOnly;
            }
            return access;
        },
        "getClientWriteAccess", false);
}

std::optional<DevEuiRegIdsMap> BridgeDbRegsService::mapIdsByDevEui(
    const std::vector<std::int64_t>& ids) const {
    return protect_.protect<DevEuiRegIdsMap>(
        [&](SQLite::Database& db) -> std::optional<DevEuiRegIdsMap> {
            // The number of placeholders follows the number of ids, so the SQL differs from call
            // to call and is prepared here.
            SQLite::Statement query(db, sql::kMapIdsByDevEuiHead + buildInPlaceholders(ids.size()));
            for (std::size_t i = 0; i < ids.size(); ++i) {
                query.bind(static_cast<int>(i + 1), static_cast<int64_t>(ids[i]));
            }
            DevEuiRegIdsMap out;
            while (query.executeStep()) {
                // The first id of a device creates its list. Ids without a row appear nowhere in
                // the map, so the caller may get back fewer ids than it passed.
                out[query.getColumn(sql::kDevEui.c_str()).getString()].push_back(
                    query.getColumn(sql::kId.c_str()).getInt64());
            }
            return out;
        },
        "mapIdsByDevEui", false);
}

// Finding no register is logged but still counts as success, so the caller cannot tell from the
// result whether the downlink id was stored.
bool BridgeDbRegsService::updateDownlinkUuidFromDevEui(const BridgeDbTransaction&,
                                                       const std::string& downlinkId,
                                                       const std::string& devEui) const {
    return protect_.protectQuery(
        [&](SQLite::Database& db) {
            SQLite::Statement update(db, sql::kUpdateDownlinkUuidFromDevEui);
            update.bind(sql::Param(sql::kLatestDownlinkUuid), downlinkId);
            update.bind(sql::Param(sql::kDevEui), model::NormalizedDevEui(devEui));
            if (update.exec() == 0) {
                logger_->warn() << "No register found downlink UUID not updated";
            }
            return true;
        },
        "updateDownlinkUuidFromDevEui", false);
}

bool BridgeDbRegsService::updateDownlinkUuidFromIds(const BridgeDbTransaction&, const std::string& downlinkId,
                                                    const std::vector<std::int64_t>& values) const {
    return protect_.protectQuery(
        [&](SQLite::Database& db) {
            SQLite::Statement update(db,
                                     sql::kUpdateDownlinkUuidOfIdsHead + buildInPlaceholders(values.size()));
            // The downlink id takes parameter 1, so the register ids start at 2: ids 7 and 9 go to
            // parameters 2 and 3. A further parameter in the head of the statement would shift
            // them all.
            update.bind(1, downlinkId);
            for (std::size_t i = 0; i < values.size(); ++i) {
                update.bind(static_cast<int>(i + 2), static_cast<int64_t>(values[i]));
            }
            if (update.exec() == 0) {
                logger_->warn() << "No register found downlink UUID not updated";
            }
            return true;
        },
        "updateDownlinkUuidFromIds", false);
}

// Also true when the device had no registers. Deleted rows raise the connection's change total, so
// a stamp taken afterwards differs from one taken before.
bool BridgeDbRegsService::removeRegs(const BridgeDbTransaction&, const std::string& devEui) const {
    return protect_.protectQuery(
        [&](SQLite::Database& db) {
            SQLite::Statement remove(db, sql::kRemoveRegs);
            remove.bind(sql::Param(sql::kDevEui), model::NormalizedDevEui(devEui));
            const int deleted = remove.exec();
            logger_->trace() << "The registers linked to device: " << devEui << " removed successfully "
                             << "(deleted " << deleted << " registers record)";
            return true;
        },
        "removeRegs", false);
}

}  // namespace qim::bridge::db
