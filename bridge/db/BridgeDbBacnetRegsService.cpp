/*
 * Stores the BACnet objects of registers and reads them back, running its statements inside
 * requests of the shared protect service. The reads by device and by register id differ only in
 * their WHERE clause: each builds its text and hands it to readRegisters, which turns rows into
 * models. The insert takes a transaction, so the caller has to open one first, and it needs the id
 * of the register that the object belongs to.
 */
#include "bridge/db/BridgeDbBacnetRegsService.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "bridge/db/BridgeDbSql.h"
#include "bridge/model/DevEui.h"
#include "bridge/model/WordIndex.h"

namespace qim::bridge::db {

namespace {

using BacnetList = std::vector<model::BacnetRegModel>;

// Writes the ids as an IN list: {3, 7, 12} becomes "3, 7, 12". No ids give an empty string, a case
// that getRegsBySharedIds returns on before it gets here.
std::string joinIds(const std::vector<std::int64_t>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += std::to_string(ids[i]);
    }
    return out;
}

}  // namespace

// The protect service is held by reference and must outlive this object.
BridgeDbBacnetRegsService::BridgeDbBacnetRegsService(const foundation::SqliteProtectService& protect,
                                                     const foundation::AbsLogger& parent)
    : logger_(parent.createSubLogger("regs/bacnet", 0)), protect_(protect) {}

// The transaction is not read: asking for it makes the caller hold one. True means that the insert
// ran without an exception.
bool BridgeDbBacnetRegsService::insertRow(const BridgeDbTransaction&, std::int64_t regId,
                                          const model::BacnetRegDescription& description) const {
    return protect_.protectQuery(
        [&](SQLite::Database& db) {
            const auto prepared = protect_.prepared(db, sql::kInsertBacnetRow);
            SQLite::Statement& insert = *prepared;
            insert.bind(sql::Param(sql::kRegId), static_cast<int64_t>(regId));
            insert.bind(sql::Param(sql::kObjectType), description.getObjectType().number());
            insert.bind(sql::Param(sql::kObjectIndexInDevice),
                        static_cast<uint32_t>(description.getObjectIndexInDevice()));
            insert.bind(sql::Param(sql::kObjectIndexGlobal),
                        static_cast<uint32_t>(description.getObjectIndexGlobal()));
            if (const auto& word = description.getWordIndex()) {
                insert.bind(sql::Param(sql::kWordIndex), model::WordIndex::ToDbValue(*word));
            } else {
                // A bind without a value sets NULL. It is done explicitly because SQLite keeps
                // bound values across a reset, so a reused statement could otherwise carry over
                // the previous register's word index.
                insert.bind(sql::Param(sql::kWordIndex));
            }
            insert.exec();
            return true;
        },
        "insertRow", false);
}

// The statement must contain the DevEUI parameter exactly when devEui is given. SQLiteCpp throws
// on binding a name that the text lacks, and a parameter left unbound counts as NULL, which equals
// no row.
std::optional<BacnetList> BridgeDbBacnetRegsService::readRegisters(const std::string& statement,
                                                                   const std::optional<std::string>& devEui,
                                                                   const std::string& name) const {
    return protect_.protect<BacnetList>(
        [&](SQLite::Database& db) -> std::optional<BacnetList> {
            SQLite::Statement query(db, statement);
            if (devEui) {
                query.bind(sql::Param(sql::kDevEui), model::NormalizedDevEui(*devEui));
            }
            BacnetList out;
            while (query.executeStep()) {
                if (!model::BacnetRegModel::AppendFromDbQuery(out, query, *logger_)) {
                    logger_->error() << "Failed to append BacnetRegModel from DB query row";
                }
            }
            return out;
        },
        name, false);
}

std::optional<BacnetList> BridgeDbBacnetRegsService::getRegisters(
    const std::optional<std::string>& devEui) const {
    const std::string statement =
        devEui ? sql::kBacnetRegistersHead + " WHERE " + sql::kBacnetDevEuiCondition + sql::kBacnetOrder
               : sql::kBacnetRegistersHead + sql::kBacnetOrder;
    return readRegisters(statement, devEui, "getRegisters");
}

// Rows come in the query's own order, not in that of ids. An id given twice does not double its
// rows, and an unknown id adds none.
std::optional<BacnetList> BridgeDbBacnetRegsService::getRegsBySharedIds(
    const std::vector<std::int64_t>& ids) const {
    if (ids.empty()) {
        return BacnetList{};
    }
    // The ids are the program's own 64-bit integers, written in decimal.
    const std::string statement = sql::kBacnetRegistersHead + " WHERE " + sql::kRegsId + " IN ( " +
                                  joinIds(ids) + " )" + sql::kBacnetOrder;
    return readRegisters(statement, std::nullopt, "getRegsBySharedIds");
}

std::optional<std::vector<std::string>> BridgeDbBacnetRegsService::getDevEuisWithoutBacnetRegs() const {
    using List = std::vector<std::string>;
    return protect_.protect<List>(
        [&](SQLite::Database& db) -> std::optional<List> {
            SQLite::Statement query(db, sql::kDevEuisWithoutBacnetRegs);
            List out;
            while (query.executeStep()) {
                out.push_back(query.getColumn(0).getString());
            }
            return out;
        },
        "getDevEuisWithoutBacnetRegs", false);
}

}  // namespace qim::bridge::db
