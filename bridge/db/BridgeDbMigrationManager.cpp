#include "bridge/db/BridgeDbMigrationManager.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <string>
#include <vector>

#include "bridge/db/BridgeDbManager.h"
#include "bridge/db/BridgeDbSql.h"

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

BridgeDbMigrationManager::BridgeDbMigrationManager(const logger::LoggerManager& loggers)
    : logger_(loggers.createSubLogger("bridge/migration", 0)) {}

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
    sourceUnavailable_ = false;
    const bool objects = backfillBacnetObjects(db);
    // A network server that did not answer for the one list is not waited out again for the other.
    if (sourceUnavailable_) {
        return false;
    }
    return backfillAccessModes(db) && objects;
}

bool BridgeDbMigrationManager::backfillBacnetObjects(const BridgeDbManager& db) {
    const auto& protect = db.protectService();
    auto pending = readPendingDevices(protect, sql::kPendingBackfillDevEuis);
    if (!pending) {
        logger_->error() << "Failed to list devices without BACnet registers";
        return false;
    }
    if (pending->empty()) {
        return true;
    }
    if (source_ == nullptr) {
        logger_->error() << "Bridge manager not bound, cannot backfill BACnet registers of "
                         << pending->size() << " device(s)";
        return false;
    }
    logger_->info() << "Creating the BACnet registers of " << pending->size()
                    << " device(s) whose registers predate them";
    std::size_t left = 0;
    for (std::size_t i = 0; i < pending->size(); ++i) {
        const std::string& devEui = (*pending)[i];
        auto place = db.devicesService().getIsTavrinAndDevIdxInBrand(devEui);
        auto registers = db.regsService().getRegisters({devEui}, {});
        if (!place || !registers) {
            logger_->error() << "Failed to backfill BACnet registers for device " << devEui;
            ++left;
            continue;
        }
        DeviceBacnetRows answer;
        if (!registers->empty()) {
            // Asked before any transaction opens: the answer may take as long as the network server needs.
            answer = source_->getDeviceBacnetRows(devEui, place->first, place->second, *registers);
            if (answer.status == DeviceBacnetRows::Status::SourceUnavailable) {
                logger_->warn() << "BACnet register source unavailable, " << pending->size() - i
                                << " device(s) wait for their BACnet registers until the next start";
                sourceUnavailable_ = true;
                return false;
            }
            if (answer.status == DeviceBacnetRows::Status::DeviceFailed) {
                logger_->error() << "Failed to backfill BACnet registers for device " << devEui;
                ++left;
                continue;
            }
        } else {
            answer.status = DeviceBacnetRows::Status::Rows;
        }
        const bool stored = db.protectMultipleRequest(
            [&](const BridgeDbTransaction& tx) {
                return protect.protectQuery(
                    [&](SQLite::Database& connection) {
                        // Another program may have served this device since the list was read.
                        if (countOf(connection, sql::kIsBackfillPending, devEui) == 0) {
                            return true;
                        }
                        for (const auto& row : answer.rows) {
                            // A register removed meanwhile gets no object.
                            if (countOf(connection, sql::kRegisterExists, devEui, row.regId) == 0) {
                                continue;
                            }
                            if (!db.bacnetRegsService().insertRow(tx, row.regId, row.description)) {
                                return false;
                            }
                        }
                        return removePending(connection, devEui);
                    },
                    "backfillBacnetRegisters", false);
            },
            "backfillBacnetRegisters");
        if (!stored) {
            logger_->error() << "Failed to backfill BACnet registers for device " << devEui;
            ++left;
            continue;
        }
        logger_->debug() << "Backfilled " << answer.rows.size() << " BACnet register(s) for device "
                         << devEui;
    }
    if (left > 0) {
        logger_->warn() << left << " device(s) wait for their BACnet registers until the next start";
        return false;
    }
    return true;
}

bool BridgeDbMigrationManager::backfillAccessModes(const BridgeDbManager& db) {
    const auto& protect = db.protectService();
    auto pending = readPendingDevices(protect, sql::kPendingAccessDevEuis);
    if (!pending) {
        logger_->error() << "Failed to list devices without access modes";
        return false;
    }
    if (pending->empty()) {
        return true;
    }
    if (source_ == nullptr) {
        logger_->error() << "Bridge manager not bound, cannot set the access modes of " << pending->size()
                         << " device(s)";
        return false;
    }
    logger_->info() << "Setting the access modes of " << pending->size()
                    << " device(s) whose registers predate them";
    std::size_t left = 0;
    for (std::size_t i = 0; i < pending->size(); ++i) {
        const std::string& devEui = (*pending)[i];
        auto registers = db.regsService().getRegisters({devEui}, {});
        if (!registers) {
            logger_->error() << "Failed to set the access modes of device " << devEui;
            ++left;
            continue;
        }
        DeviceAccessModes answer;
        answer.status = DeviceBacnetRows::Status::Rows;
        if (!registers->empty()) {
            // Asked before any transaction opens: the answer may take as long as the network server needs.
            answer = source_->getDeviceAccessModes(devEui, *registers);
            if (answer.status == DeviceBacnetRows::Status::SourceUnavailable) {
                logger_->warn() << "Access mode source unavailable, " << pending->size() - i
                                << " device(s) wait for their access modes until the next start";
                return false;
            }
            if (answer.status == DeviceBacnetRows::Status::DeviceFailed) {
                logger_->error() << "Failed to set the access modes of device " << devEui;
                ++left;
                continue;
            }
        }
        const bool stored = db.protectMultipleRequest(
            [&](const BridgeDbTransaction&) {
                return protect.protectQuery(
                    [&](SQLite::Database& connection) {
                        // Another program may have served this device since the list was read.
                        if (countOf(connection, sql::kIsAccessPending, devEui) == 0) {
                            return true;
                        }
                        SQLite::Statement set(connection, sql::kSetAccessMode);
                        for (const auto& [regId, mode] : answer.modes) {
                            set.reset();
                            set.bind(sql::Param(sql::kAccessMode), mode.number());
                            set.bind(sql::Param(sql::kId), static_cast<int64_t>(regId));
                            set.bind(sql::Param(sql::kDevEui), devEui);
                            set.exec();
                        }
                        return removePending(connection, devEui, sql::kRemoveAccessPending);
                    },
                    "backfillAccessModes", false);
            },
            "backfillAccessModes");
        if (!stored) {
            logger_->error() << "Failed to set the access modes of device " << devEui;
            ++left;
            continue;
        }
        logger_->debug() << "Set the access modes of " << answer.modes.size() << " register(s) of device "
                         << devEui;
    }
    if (left > 0) {
        logger_->warn() << left << " device(s) wait for their access modes until the next start";
        return false;
    }
    return true;
}

}  // namespace qim::bridge::db
