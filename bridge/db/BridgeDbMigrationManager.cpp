#include "bridge/db/BridgeDbMigrationManager.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge/db/BridgeDbManager.h"
#include "bridge/db/BridgeDbSql.h"
#include "foundation/sys/SystemCriticalSection.h"

namespace qim::bridge::db {

namespace {

using DevEuiList = std::vector<std::string>;

std::optional<DevEuiList> readPendingDevices(const foundation::SqliteProtectService& protect,
                                             const std::string& text) {
    return protect.protect<DevEuiList>(
        [&](SQLite::Database& db) -> std::optional<DevEuiList> {
            SQLite::Statement query(db, text);
            DevEuiList out;
            while (query.executeStep()) {
                out.push_back(query.getColumn(0).getString());
            }
            return out;
        },
        "getBackfillPendingDevices", false);
}

// Counts rows of a one-number query bound to one DevEUI (and an id when given).
std::int64_t countOf(SQLite::Database& db, const std::string& text, const std::string& devEui,
                     std::optional<std::int64_t> id = std::nullopt) {
    SQLite::Statement query(db, text);
    query.bind(sql::Param(sql::kDevEui), devEui);
    if (id) {
        query.bind(sql::Param(sql::kId), static_cast<int64_t>(*id));
    }
    query.executeStep();
    return query.getColumn(0).getInt64();
}

bool removePending(SQLite::Database& db, const std::string& devEui,
                   const std::string& text = sql::kRemoveBackfillPending) {
    SQLite::Statement remove(db, text);
    remove.bind(sql::Param(sql::kDevEui), devEui);
    remove.exec();
    return true;
}

}  // namespace

// One kind of work the store lists for devices whose registers an older version stored: how its list
// is read and left, how its lines name it, and what a device's answer is and how it is stored.
struct BridgeDbMigrationManager::Kind {
    const std::string& pendingList;
    const std::string& isPending;
    const std::string& removePending;
    const char* what;       // "BACnet registers"
    const char* starting;   // "Creating the BACnet registers": the first line, with the count of devices
    const char* done;       // "created": the last line of a pass that served them all
    const char* failed;     // the line of a device that failed, before its DevEUI
    const char* source;     // "BACnet register source": who did not answer
    const char* operation;  // the name of each device's transaction
    // Asks the source about one device with registers, outside any transaction; the answer stays with
    // the kind for store.
    std::function<DeviceBacnetRows::Status(const std::string& devEui,
                                           const std::vector<model::RegisterModel>& registers)>
        ask;
    // Writes the last answer of ask (nothing when the device has no registers) inside the device's
    // transaction, before the device leaves the list.
    std::function<bool(const BridgeDbTransaction& tx, SQLite::Database& connection,
                       const std::string& devEui)>
        store;
};

BridgeDbMigrationManager::BridgeDbMigrationManager(const logger::LoggerManager& loggers,
                                                   logger::LogTally::Clock clock)
    : logger_(loggers.createSubLogger("bridge/migration", 0)),
      unavailable_(kReminderInterval, std::move(clock)) {}

bool BridgeDbMigrationManager::init(IBacnetBackfillSource& source) {
    if (!init()) {
        return false;
    }
    source_ = &source;
    return true;
}

bool BridgeDbMigrationManager::onPostMigration(int version) {
    if (version != kBacnetObjectsVersion) {
        return true;
    }
    if (source_ == nullptr) {
        logger_->error()
            << "Bridge manager not bound, cannot backfill BACnet registers for this version step";
        return false;
    }
    return true;
}

bool BridgeDbMigrationManager::backfillPendingDevices(const BridgeDbManager& db) {
    // A store that did not open was told so; there is nothing to make now.
    if (!db.isOpen()) {
        return true;
    }
    const auto& protect = db.protectService();
    const auto anyPending = protect.protect<bool>(
        [&](SQLite::Database& connection) -> std::optional<bool> {
            return connection.execAndGet(sql::kAnyBackfillPending).getInt() != 0;
        },
        "getBackfillPendingDevices", false);
    if (!anyPending) {
        return false;
    }
    if (!*anyPending) {
        return true;
    }
    // One program at a time asks the network server for the same devices; the lock ends with its
    // holder, so the work of a program that died is taken over at the next try of another.
    foundation::SystemCriticalSection claim((db.name() + "-backfill").c_str(), *logger_);
    if (!claim.tryLock()) {
        logger_->debug() << "Another program creates what the older registers lack; tried again later";
        return false;
    }
    const Pass objects = backfillBacnetObjects(db);
    // A network server that did not answer for the one list is not waited out again for the other.
    if (objects == Pass::SourceUnavailable) {
        return false;
    }
    const Pass modes = backfillAccessModes(db);
    return objects == Pass::Done && modes == Pass::Done;
}

std::optional<DevEuiList> BridgeDbMigrationManager::devicesWaitingForBacnetObjects(
    const BridgeDbManager& db) const {
    if (!db.isOpen()) {
        return DevEuiList{};
    }
    auto listed = readPendingDevices(db.protectService(), sql::kPendingBackfillDevEuis);
    if (!listed) {
        logger_->error() << "Failed to list devices without BACnet registers";
    }
    return listed;
}

BridgeDbMigrationManager::Pass BridgeDbMigrationManager::backfill(const BridgeDbManager& db, Kind& kind) {
    const auto& protect = db.protectService();
    auto listed = readPendingDevices(protect, kind.pendingList);
    if (!listed) {
        logger_->error() << "Failed to list devices without " << kind.what;
        return Pass::Failed;
    }
    DevEuiList pending;
    std::size_t left = 0;
    for (auto& devEui : *listed) {
        if (failed_.count(devEui) != 0) {
            ++left;
        } else {
            pending.push_back(std::move(devEui));
        }
    }
    if (pending.empty()) {
        return Pass::Done;
    }
    if (source_ == nullptr) {
        logger_->error() << "Bridge manager not bound, cannot make the " << kind.what << " of "
                         << pending.size() << " device(s)";
        return Pass::Failed;
    }
    if (announced_.insert(kind.operation).second) {
        logger_->info() << kind.starting << " of " << pending.size()
                        << " device(s) whose registers predate them";
    }
    const auto fail = [&](const std::string& devEui) {
        logger_->error() << kind.failed << devEui;
        failed_.insert(devEui);
        ++left;
    };
    std::size_t served = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const std::string& devEui = pending[i];
        auto registers = db.regsService().getRegisters({devEui}, {});
        if (!registers) {
            fail(devEui);
            continue;
        }
        const auto status =
            registers->empty() ? DeviceBacnetRows::Status::Rows : kind.ask(devEui, *registers);
        if (status == DeviceBacnetRows::Status::SourceUnavailable) {
            if (const std::uint64_t tries = unavailable_.count(); tries != 0) {
                auto line = logger_->warn();
                line << kind.source << " unavailable, " << pending.size() - i + left
                     << " device(s) wait for their " << kind.what << "; asked again in the background";
                if (tries > 1) {
                    line << " (" << tries << " tries failed since the last such line)";
                }
            }
            return Pass::SourceUnavailable;
        }
        if (status == DeviceBacnetRows::Status::DeviceFailed) {
            fail(devEui);
            continue;
        }
        const bool stored = db.protectMultipleRequest(
            [&](const BridgeDbTransaction& tx) {
                return protect.protectQuery(
                    [&](SQLite::Database& connection) {
                        // Another program may have served this device since the list was read.
                        if (countOf(connection, kind.isPending, devEui) == 0) {
                            return true;
                        }
                        if (!kind.store(tx, connection, devEui)) {
                            return false;
                        }
                        return removePending(connection, devEui, kind.removePending);
                    },
                    kind.operation, false);
            },
            kind.operation);
        if (!stored) {
            fail(devEui);
            continue;
        }
        ++served;
    }
    if (left > 0) {
        logger_->warn() << left << " device(s) wait for their " << kind.what << " until the next start";
    } else if (served > 0) {
        logger_->info() << "The " << kind.what << " of " << served
                        << " device(s) whose registers predate them are " << kind.done;
    }
    return Pass::Done;
}

BridgeDbMigrationManager::Pass BridgeDbMigrationManager::backfillBacnetObjects(const BridgeDbManager& db) {
    DeviceBacnetRows answer;
    Kind kind{sql::kPendingBackfillDevEuis,
              sql::kIsBackfillPending,
              sql::kRemoveBackfillPending,
              "BACnet registers",
              "Creating the BACnet registers",
              "created",
              "Failed to backfill BACnet registers for device ",
              "BACnet register source",
              "backfillBacnetRegisters",
              {},
              {}};
    kind.ask = [&](const std::string& devEui, const std::vector<model::RegisterModel>& registers) {
        answer = {};
        const auto place = db.devicesService().getIsTavrinAndDevIdxInBrand(devEui);
        if (!place) {
            return DeviceBacnetRows::Status::DeviceFailed;
        }
        // Asked before any transaction opens: the answer may take as long as the network server needs.
        answer = source_->getDeviceBacnetRows(devEui, place->first, place->second, registers);
        return answer.status;
    };
    kind.store = [&](const BridgeDbTransaction& tx, SQLite::Database& connection, const std::string& devEui) {
        for (const auto& row : answer.rows) {
            // A register removed meanwhile gets no object.
            if (countOf(connection, sql::kRegisterExists, devEui, row.regId) == 0) {
                continue;
            }
            if (!db.bacnetRegsService().insertRow(tx, row.regId, row.description)) {
                return false;
            }
        }
        answer = {};
        return true;
    };
    return backfill(db, kind);
}

BridgeDbMigrationManager::Pass BridgeDbMigrationManager::backfillAccessModes(const BridgeDbManager& db) {
    DeviceAccessModes answer;
    Kind kind{sql::kPendingAccessDevEuis,
              sql::kIsAccessPending,
              sql::kRemoveAccessPending,
              "access modes",
              "Setting the access modes",
              "set",
              "Failed to set the access modes of device ",
              "Access mode source",
              "backfillAccessModes",
              {},
              {}};
    kind.ask = [&](const std::string& devEui, const std::vector<model::RegisterModel>& registers) {
        // Asked before any transaction opens: the answer may take as long as the network server needs.
        answer = source_->getDeviceAccessModes(devEui, registers);
        return answer.status;
    };
    kind.store = [&](const BridgeDbTransaction&, SQLite::Database& connection, const std::string& devEui) {
        SQLite::Statement set(connection, sql::kSetAccessMode);
        for (const auto& [regId, mode] : answer.modes) {
            set.reset();
            set.bind(sql::Param(sql::kAccessMode), mode.number());
            set.bind(sql::Param(sql::kId), static_cast<int64_t>(regId));
            set.bind(sql::Param(sql::kDevEui), devEui);
            set.exec();
        }
        answer = {};
        return true;
    };
    return backfill(db, kind);
}

}  // namespace qim::bridge::db
