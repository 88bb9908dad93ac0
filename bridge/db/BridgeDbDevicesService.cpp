/*
 * Keeps the devices table: adds and removes devices, records their latest radio values and answers
 * queries about them. A device's place is a brand flag plus an index within that brand. addDevice
 * settles the index with the help of the existence, next-index and index-used queries, and the
 * free functions at the end turn a stored place into a global index or a BACnet device instance.
 * Writes ask for a transaction, reads do not. A DevEUI passed in goes through NormalizedDevEui
 * before it is bound, so that writes and lookups compare the same form.
 */
#include "bridge/db/BridgeDbDevicesService.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include "bridge/db/BridgeDbSql.h"
#include "bridge/model/DevEui.h"
#include "bridge/model/DeviceIndex.h"

namespace qim::bridge::db {

namespace {

// The brand flag as the table holds it: 1 for the own brand, 0 for the rest. The readers below
// take exactly 1 as true, so both sides have to change together.
int isTavrinNumber(model::DeviceType type) { return type.isOwnBrand() ? 1 : 0; }

}  // namespace

BridgeDbDevicesService::BridgeDbDevicesService(const foundation::SqliteProtectService& protect,
                                               const foundation::AbsLogger& parent)
    : logger_(parent.createSubLogger("device", 0)), protect_(protect) {}

// Returns the index the device was stored with, or nothing if it was refused or a request failed.
// The checks come before the insert, and the required transaction is there so that they and the
// insert belong together. They are protected requests started from within this one, so protect has
// to accept nested calls.
std::optional<int> BridgeDbDevicesService::addDevice(const BridgeDbTransaction&, const std::string& devEui,
                                                     model::DeviceType type,
                                                     std::optional<int> requestedIndex) const {
    return protect_.protect<int>(
        [&](SQLite::Database& db) -> std::optional<int> {
            auto exists = deviceExists(devEui);
            // No answer is different from "does not exist": if the check itself failed, nothing is
            // added.
            if (!exists) {
                return std::nullopt;
            }
            if (*exists) {
                logger_->warn() << "Device " << devEui << " already exists, cannot add";
                return std::nullopt;
            }
            int index = 0;
            if (requestedIndex) {
                if (!model::checkDeviceIndexInBrand(*requestedIndex, *logger_)) {
                    logger_->warn() << "Device index " << *requestedIndex << " refused, cannot add "
                                    << devEui;
                    return std::nullopt;
                }
                auto used = isDeviceIndexUsedInBrand(type, *requestedIndex);
                // An empty answer means the check failed and true means the index is taken; both
                // refuse the device. Only a definite false lets the requested index through.
                if (!used || *used) {
                    logger_->warn() << "Device index " << *requestedIndex
                                    << " is already used in its brand (or cannot be checked), cannot add "
                                    << devEui;
                    return std::nullopt;
                }
                index = *requestedIndex;
            } else {
                auto next = getNextDeviceIndexForBrand(type);
                if (!next) {
                    logger_->warn() << "Failed to get next device index for device: " << devEui;
                    return std::nullopt;
                }
                // The proposed index has not been checked for range yet. One outside the range
                // ends the add here instead of being stored.
                if (!model::checkDeviceIndexInBrand(*next, *logger_)) {
                    logger_->warn() << "All " << model::kMaxDevicesPerBrand
                                    << " device indexes of its brand are used, cannot add " << devEui;
                    return std::nullopt;
                }
                index = *next;
            }
            SQLite::Statement insert(db, sql::kAddDevice);
            insert.bind(sql::Param(sql::kDevEui), model::NormalizedDevEui(devEui));
            insert.bind(sql::Param(sql::kIsTavrin), isTavrinNumber(type));
            insert.bind(sql::Param(sql::kDevIdxInBrand), index);
            // exec returns the number of rows changed, so an index is handed back only when
            // exactly one row was written.
            if (insert.exec() != 1) {
                logger_->warn() << "Failed to insert device record for device: " << devEui;
                return std::nullopt;
            }
            logger_->debug() << "Device " << devEui << " added successfully with index " << index;
            return index;
        },
        "addDevice", false);
}

// The text is picked by which values are present: neither gives entry 0, SNR alone 1, RSSI alone
// 2, both 0 + 2 + 1 = 3. The entries of kUpdateDeviceStats must stay in that order, because the
// binds below depend on the same two conditions.
bool BridgeDbDevicesService::updateDeviceStats(const BridgeDbTransaction&, const std::string& devEui,
                                               std::optional<int> rssi, std::optional<int> snr,
                                               std::int64_t lastSeen) const {
    // One of four fixed texts, each prepared once: the uplink intake runs it for every uplink.
    const std::string& text = sql::kUpdateDeviceStats[(rssi ? 2 : 0) + (snr ? 1 : 0)];
    return protect_.protectQuery(
        [&](SQLite::Database& db) {
            try {
                const auto prepared = protect_.prepared(db, text);
                SQLite::Statement& update = *prepared;
                update.bind(sql::Param(sql::kDevEui), model::NormalizedDevEui(devEui));
                // Bound only when present: SQLiteCpp throws on a parameter name that the chosen
                // text does not contain.
                if (rssi) {
                    update.bind(sql::Param(sql::kRssi), *rssi);
                }
                if (snr) {
                    update.bind(sql::Param(sql::kSnr), *snr);
                }
                update.bind(sql::Param(sql::kLastSeen), static_cast<int64_t>(lastSeen));
                // An unknown device is only logged and the method still returns true; false is
                // left for a failed request.
                if (update.exec() == 0) {
                    logger_->warn() << "Device " << devEui << " not found, cannot update statistics";
                }
                return true;
            } catch (const SQLite::Exception& e) {
                // The uplink goes on without them: a warning, the failure's one line.
                logger_->warn() << "Failed to update device statistics, for device: " << devEui << ": "
                                << e.what();
                return false;
            }
        },
        "updateDeviceStats", false);
}

// Returns true even if no device had this DevEUI, since the number of deleted rows goes only to
// the trace log. A caller that needs to know the difference has to ask deviceExists beforehand.
bool BridgeDbDevicesService::removeDevice(const BridgeDbTransaction&, const std::string& devEui) const {
    return protect_.protectQuery(
        [&](SQLite::Database& db) {
            SQLite::Statement remove(db, sql::kRemoveDevice);
            remove.bind(sql::Param(sql::kDevEui), model::NormalizedDevEui(devEui));
            const int deleted = remove.exec();
            logger_->trace() << "Device " << devEui << " removed successfully "
                             << "(deleted " << deleted << " device record)";
            return true;
        },
        "removeDevice", false);
}

std::optional<bool> BridgeDbDevicesService::deviceExists(const std::string& devEui) const {
    return protect_.protect<bool>(
        [&](SQLite::Database& db) -> std::optional<bool> {
            SQLite::Statement query(db, sql::kDeviceExists);
            query.bind(sql::Param(sql::kDevEui), model::NormalizedDevEui(devEui));
            // The result of the step is not checked, so the statement has to yield a row in any
            // case, as a count does: getColumn throws when there is none.
            query.executeStep();
            return query.getColumn(0).getInt64() > 0;
        },
        "deviceExists", false);
}

// Only proposes an index and reserves nothing. Until the insert is done a second call can give the
// same number, so the two belong in one transaction, and the range check is left to addDevice.
std::optional<int> BridgeDbDevicesService::getNextDeviceIndexForBrand(model::DeviceType type) const {
    return protect_.protect<int>(
        [&](SQLite::Database& db) -> std::optional<int> {
            SQLite::Statement query(db, sql::kNextDeviceIndexForBrand);
            query.bind(sql::Param(sql::kIsTavrin), isTavrinNumber(type));
            query.executeStep();
            return query.getColumn(0).getInt();
        },
        "getNextDeviceIndexForBrand", false);
}

// The index is looked up together with the brand flag, so the same number in the other brand does
// not count as used.
std::optional<bool> BridgeDbDevicesService::isDeviceIndexUsedInBrand(model::DeviceType type,
                                                                     int index) const {
    return protect_.protect<bool>(
        [&](SQLite::Database& db) -> std::optional<bool> {
            SQLite::Statement query(db, sql::kIsDeviceIndexUsedInBrand);
            query.bind(sql::Param(sql::kIsTavrin), isTavrinNumber(type));
            query.bind(sql::Param(sql::kDevIdxInBrand), index);
            query.executeStep();
            return query.getColumn(0).getInt64() > 0;
        },
        "isDeviceIndexUsedInBrand", false);
}

// The pair holds the brand flag first and the index second. An empty result stands for an unknown
// device as well as for a failed request; the warning below marks the first case.
std::optional<DevicePlace> BridgeDbDevicesService::getIsTavrinAndDevIdxInBrand(
    const std::string& devEui) const {
    return protect_.protect<DevicePlace>(
        [&](SQLite::Database& db) -> std::optional<DevicePlace> {
            SQLite::Statement query(db, sql::kIsTavrinAndDevIdxInBrand);
            query.bind(sql::Param(sql::kDevEui), model::NormalizedDevEui(devEui));
            if (!query.executeStep()) {
                logger_->warn() << "Device " << devEui << " not found in devices table";
                return std::nullopt;
            }
            return DevicePlace{query.getColumn(sql::kIsTavrin.c_str()).getInt() == 1,
                               query.getColumn(sql::kDevIdxInBrand.c_str()).getInt()};
        },
        "getIsTavrinAndDevIdxInBrand", false);
}

// An unknown device is no failure here: it gives a default DeviceStats, the same as a device whose
// three columns are all NULL. An empty result therefore means that the request failed.
std::optional<DeviceStats> BridgeDbDevicesService::getDeviceStats(const std::string& devEui) const {
    return protect_.protect<DeviceStats>(
        [&](SQLite::Database& db) -> std::optional<DeviceStats> {
            SQLite::Statement query(db, sql::kDeviceStats);
            query.bind(sql::Param(sql::kDevEui), model::NormalizedDevEui(devEui));
            DeviceStats stats;
            if (query.executeStep()) {
                const auto column = [&](const std::string& name) { return query.getColumn(name.c_str()); };
                // NULL is tested first because getInt would turn it into 0, which would pass for a
                // measured value.
                if (!column(sql::kRssi).isNull()) stats.rssi = column(sql::kRssi).getInt();
                if (!column(sql::kSnr).isNull()) stats.snr = column(sql::kSnr).getInt();
                if (!column(sql::kLastSeen).isNull()) stats.lastSeen = column(sql::kLastSeen).getInt64();
            }
            return stats;
        },
        "getDeviceStats", false);
}

// One query for all devices, keyed by the DevEUI as stored. addDevice stores it normalized, so
// look up keys in that form.
std::optional<std::unordered_map<std::string, DevicePlace>>
BridgeDbDevicesService::getAllIsTavrinAndDevIdxInBrand() const {
    using Map = std::unordered_map<std::string, DevicePlace>;
    return protect_.protect<Map>(
        [&](SQLite::Database& db) -> std::optional<Map> {
            SQLite::Statement query(db, sql::kAllIsTavrinAndDevIdxInBrand);
            Map out;
            while (query.executeStep()) {
                out[query.getColumn(sql::kDevEui.c_str()).getString()] =
                    DevicePlace{query.getColumn(sql::kIsTavrin.c_str()).getInt() == 1,
                                query.getColumn(sql::kDevIdxInBrand.c_str()).getInt()};
            }
            return out;
        },
        "getAllIsTavrinAndDevIdxInBrand", false);
}

std::optional<std::vector<std::string>> BridgeDbDevicesService::getAllDevicesEui() const {
    using List = std::vector<std::string>;
    return protect_.protect<List>(
        [&](SQLite::Database& db) -> std::optional<List> {
            SQLite::Statement query(db, sql::kAllDevicesEui);
            List out;
            while (query.executeStep()) {
                out.push_back(query.getColumn(0).getString());
            }
            return out;
        },
        "getAllDeviceEuis", false);
}

std::optional<int> BridgeDbDevicesService::getActiveDevicesCount(Seconds now) const {
    return selectIntValue(sql::kActiveDevicesCount, "getActiveDevicesCount", now);
}

// An average of 0 is ambiguous, as it also comes back when no device is active;
// getActiveDevicesCount tells the two apart. Fractions are dropped, so -97.6 becomes -97.
std::optional<int> BridgeDbDevicesService::getActiveDevicesAvgRssi(Seconds now) const {
    return selectIntValue(sql::kActiveDevicesAvgRssi, "getActiveDevicesAvgRssi", now);
}

std::optional<int> BridgeDbDevicesService::getActiveDevicesAvgSnr(Seconds now) const {
    return selectIntValue(sql::kActiveDevicesAvgSnr, "getActiveDevicesAvgSnr", now);
}

// The hour is counted back from our clock's "now", bound as a value: SQLite's own 'now' is a 32-bit time
// on 32-bit platforms.
std::optional<int> BridgeDbDevicesService::selectIntValue(const std::string& statement,
                                                          const std::string& name, Seconds now) const {
    // Shared by the three figures above. The statement has to contain the $now parameter and yield
    // a row, otherwise SQLiteCpp throws. The time is bound as a plain count of now's own unit
    // since the epoch.
    return protect_.protect<int>(
        [&](SQLite::Database& db) -> std::optional<int> {
            SQLite::Statement query(db, statement);
            query.bind("$now", static_cast<std::int64_t>(now.time_since_epoch().count()));
            query.executeStep();
            // A NULL (AVG over no row) reads as 0 and a real is cut toward zero by the engine.
            return query.getColumn(0).getInt();
        },
        name, false);
}

// Empty when the device is unknown or the request failed.
std::optional<int> getGlobalDeviceIndex(const BridgeDbDevicesService& devices, const std::string& devEui) {
    auto place = devices.getIsTavrinAndDevIdxInBrand(devEui);
    if (!place) {
        return std::nullopt;
    }
    // This call takes the index first and the flag second, the reverse of the pair's order and of
    // computeBacnetDeviceInstance below. bool and int convert to each other silently, so a swap
    // could go unnoticed by the compiler.
    return model::toGlobalDeviceIndex(place->second, place->first);
}

// Gets all places in one request rather than one per device. An empty table gives an empty map, a
// failed request gives no map at all.
std::optional<std::unordered_map<std::string, int>> getAllGlobalDeviceIndexes(
    const BridgeDbDevicesService& devices) {
    auto places = devices.getAllIsTavrinAndDevIdxInBrand();
    if (!places) {
        return std::nullopt;
    }
    std::unordered_map<std::string, int> out;
    for (const auto& [devEui, place] : *places) {
        out[devEui] = model::toGlobalDeviceIndex(place.second, place.first);
    }
    return out;
}

// The instance is computed from the stored place and conf at each call and is not saved here, so
// it follows both of them. An unknown device gives an empty result instead of a number.
std::optional<std::uint32_t> getBacnetDeviceInstance(const std::string& devEui,
                                                     const BridgeDbDevicesService& devices,
                                                     const foundation::ConfManager& conf) {
    auto place = devices.getIsTavrinAndDevIdxInBrand(devEui);
    if (!place) {
        return std::nullopt;
    }
    return model::computeBacnetDeviceInstance(place->first, place->second, conf);
}

}  // namespace qim::bridge::db
