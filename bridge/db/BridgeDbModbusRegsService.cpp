/*
 * Stores the Modbus description of registers in SQLite, reads registers back as Modbus models, and
 * turns words written by a client into new register values. Database work runs in lambdas handed
 * to the protect service, and an empty or false result reports failure. Reads by address can fill
 * gaps with default models, so a caller may match the result to its request by position. A client
 * write looks up each word's row, checks that it may be written, merges the word into the current
 * value and hands the result to the registers service. All of that happens inside the caller's
 * transaction, which must be rolled back when the result is empty.
 */
#include "bridge/db/BridgeDbModbusRegsService.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <unordered_map>

#include "bridge/db/BridgeDbSql.h"
#include "bridge/db/RegisterFilterQueries.h"
#include "bridge/model/ModbusNumericType.h"
#include "bridge/model/RegisterValue.h"
#include "bridge/model/WordIndex.h"

namespace qim::bridge::db {

namespace {

using ModbusList = std::vector<model::ModbusRegModel>;

}  // namespace

// The protect service and the registers service are kept by reference, so both must outlive this
// object.
BridgeDbModbusRegsService::BridgeDbModbusRegsService(const foundation::SqliteProtectService& protect,
                                                     const BridgeDbRegsService& regs,
                                                     const foundation::AbsLogger& parent)
    : logger_(parent.createSubLogger("regs/modbus", 0)), protect_(protect), regs_(regs) {}

// The unnamed transaction is not read here. Asking for it makes the caller show that one is open,
// so that the regs row and its Modbus row can stand or fall together.
bool BridgeDbModbusRegsService::insertRow(const BridgeDbTransaction&, std::int64_t regId,
                                          const model::ModbusRegDescription& description) const {
    return protect_.protectQuery(
        [&](SQLite::Database& db) {
            const auto prepared = protect_.prepared(db, sql::kInsertModbusRow);
            SQLite::Statement& insert = *prepared;
            insert.bind(sql::Param(sql::kRegId), static_cast<int64_t>(regId));
            insert.bind(sql::Param(sql::kModbusRegAddr), static_cast<int>(description.getModbusRegAddr()));
            insert.bind(sql::Param(sql::kWordIndex), model::WordIndex::ToDbValue(description.getWordIndex()));
            insert.bind(sql::Param(sql::kNumericType), description.getNumericType().number());
            // A float widens to a double without loss, so the factor that setRegisterValuesByAddr
            // narrows back to float is the one bound here.
            insert.bind(sql::Param(sql::kFactor), static_cast<double>(description.getFactor()));
            insert.exec();
            return true;
        },
        "insertRow", false);
}

std::optional<ModbusList> BridgeDbModbusRegsService::getRegModels(
    const std::vector<std::string>& devEuis, const std::vector<model::RegisterFilterKey>& keys) const {
    return protect_.protect<ModbusList>(
        [&](SQLite::Database& db) -> std::optional<ModbusList> {
            // The SQL text depends on the filters given, so the statement is made for this call
            // instead of coming from protect_.prepared. Text and parameters belong to the same
            // build and must be bound as a pair.
            const BuiltQuery built = buildModbusRegistersQuery(devEuis, keys);
            SQLite::Statement query(db, built.text);
            bindParams(query, built.params);
            ModbusList out;
            while (query.executeStep()) {
                model::ModbusRegModel::AppendFromDbQuery(out, query, false, *logger_);
            }
            return out;
        },
        "getRegModels", false);
}

// Shared query behind both lookups. A value listed twice in the IN list still yields its rows
// once, and rows come in column order, not in request order, so this result must not be matched to
// the request by position.
std::optional<ModbusList> BridgeDbModbusRegsService::getRegsByColumn(Column column,
                                                                     const std::vector<std::int64_t>& values,
                                                                     bool fallbackToDefault) const {
    return protect_.protect<ModbusList>(
        [&](SQLite::Database& db) -> std::optional<ModbusList> {
            ModbusList out;
            // No values means an empty list, which is a success, unlike the empty optional of a
            // failed request. It also keeps an IN list without placeholders out of the SQL.
            if (values.empty()) {
                return out;
            }
            out.reserve(values.size());
            logger_->trace() << " columnIdList.size(): " << values.size();
            // Just one of two fixed column names enters the SQL text. The values themselves are
            // bound as parameters.
            const std::string& name = column == Column::RegisterId ? sql::kRegsId : sql::kModbusAddr;
            SQLite::Statement query(db, sql::kModbusRegistersHead + " WHERE " + name + " IN ( " +
                                            joinPlaceholders(values.size()) + " )" + sql::kModbusColumnOrder +
                                            ";");
            // SQLite numbers parameters from 1, so values[0] goes to parameter 1 and values[2] to
            // parameter 3.
            for (std::size_t i = 0; i < values.size(); ++i) {
                query.bind(static_cast<int>(i + 1), static_cast<int64_t>(values[i]));
            }
            while (query.executeStep()) {
                model::ModbusRegModel::AppendFromDbQuery(out, query, fallbackToDefault, *logger_);
            }
            return out;
        },
        "getRegsByColumn", false);
}

std::optional<ModbusList> BridgeDbModbusRegsService::getRegsByColumn(
    Column column, const std::vector<std::uint16_t>& addresses, bool fallbackToDefault) const {
    // Widened to 64 bits so that the call below picks the other overload, which runs the query.
    // Passing the 16-bit list on would call this same method again.
    const std::vector<std::int64_t> wide(addresses.begin(), addresses.end());
    auto rows = getRegsByColumn(column, wide, fallbackToDefault);
    // Without the fallback the caller gets the rows as found: gaps stay gaps, and an address with
    // two registers has two entries.
    if (!rows || !fallbackToDefault) {
        return rows;
    }
    // Each requested address takes its own first row, whatever the others found: matching by position
    // would let one missing or doubled address shift every model after it.
    std::unordered_map<std::uint16_t, std::size_t> firstRowOfAddress;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        // emplace leaves an existing entry alone, so an address held by several rows keeps the
        // index of its first one.
        firstRowOfAddress.emplace((*rows)[i].getModbusRegAddr(), i);
    }
    // Counted per requested entry, so an absent address that was asked for twice counts twice.
    std::size_t missing = 0;
    for (const auto address : addresses) {
        missing += firstRowOfAddress.count(address) == 0 ? 1 : 0;
    }
    // Shortcut for the plain case: when each row already sits at the position of its address, the
    // list is returned without copying. A request for 20, 10 finds rows 10, 20 and fails the order
    // check, so it is rebuilt below.
    if (missing == 0 && rows->size() == addresses.size()) {
        bool inOrder = true;
        for (std::size_t i = 0; i < addresses.size() && inOrder; ++i) {
            inOrder = (*rows)[i].getModbusRegAddr() == addresses[i];
        }
        if (inOrder) {
            return rows;
        }
    }
    // The row count alone proves nothing. A request for 10, 11, 12 may find rows at 10, 10, 12:
    // three rows for three addresses, yet 11 is missing. The result is then the first row of 10, a
    // default for 11, and the row of 12. A list that is complete but out of order is rebuilt
    // without a warning.
    if (rows->size() != addresses.size() || missing > 0) {
        logger_->warn() << "getRegsByColumn: only found " << rows->size() << " rows for " << addresses.size()
                        << " requested addresses, filling missing with default models";
    }
    ModbusList out;
    out.reserve(addresses.size());
    for (const auto address : addresses) {
        auto found = firstRowOfAddress.find(address);
        if (found != firstRowOfAddress.end()) {
            // Copied, not moved, because an address requested twice takes the same row again.
            out.push_back((*rows)[found->second]);
        } else {
            logger_->trace() << "getRegsByColumn: filling missing address " << address;
            out.push_back(model::ModbusRegModel::CreateDefault(address));
        }
    }
    return out;
}

std::optional<ModbusList> BridgeDbModbusRegsService::getRegsByIds(const std::vector<std::int64_t>& ids,
                                                                  bool fallbackToDefault) const {
    // The filling of gaps by position belongs to the address overload, so an id without a row has
    // no entry here. The flag goes no further than the row reader.
    return getRegsByColumn(Column::RegisterId, ids, fallbackToDefault);
}

std::optional<ModbusList> BridgeDbModbusRegsService::getRegsByModbusAddrs(
    const std::vector<std::uint16_t>& addresses, bool fallbackToDefault) const {
    return getRegsByColumn(Column::ModbusAddress, addresses, fallbackToDefault);
}

std::optional<ModbusList> BridgeDbModbusRegsService::getRegistersByAddrRange(std::uint16_t first,
                                                                             std::uint16_t count) const {
    // Computed in 32 bits because the end is exclusive and may be 65536, which 16 bits cannot
    // hold. From 65535 a count of 1 gives 65536 and passes, while a count of 2 gives 65537 and is
    // refused.
    const std::uint32_t end = std::uint32_t{first} + count;
    if (end > 65536U) {
        logger_->warn() << "Modbus address range from " << first << " for " << count
                        << " registers runs past 65535";
        return std::nullopt;
    }
    return protect_.protect<ModbusList>(
        [&](SQLite::Database& db) -> std::optional<ModbusList> {
            ModbusList out;
            out.reserve(count);
            // Must come before the bounds are bound: with a count of 0, end - 1 lies below first,
            // and for first 0 the unsigned subtraction would wrap around.
            if (count == 0) {
                return out;
            }
            const auto query = protect_.prepared(db, sql::kModbusAddrRange);
            query->bind(sql::kLowerAddressParam, static_cast<int>(first));
            // The upper bound is the last address itself: first 100 and count 4 give end 104 and
            // bind 100 and 103.
            query->bind(sql::kUpperAddressParam, static_cast<int>(end - 1));
            // The next address still to be served. The list holds one model for each address from
            // first up to next - 1, which relies on the query returning rows by ascending address.
            std::uint32_t next = first;
            while (query->executeStep()) {
                const auto address =
                    static_cast<std::uint32_t>(query->getColumn(sql::kModbusRegAddr.c_str()).getInt());
                // A second register at an address already served: the first one answers for it.
                if (address < next) {
                    continue;
                }
                // Fills the gap before this row. With first 100, count 4 and rows at 101, 101,
                // 103, the first row adds a default for 100 and then itself, the second is
                // skipped, and the third adds a default for 102 and then itself.
                for (; next < address; ++next) {
                    out.push_back(model::ModbusRegModel::CreateDefault(static_cast<std::uint16_t>(next)));
                }
                const auto value = model::RegisterValue::FromDbColumn(
                    query->getColumn(sql::kValue.c_str()),
                    query->getColumn(sql::kValueType.c_str()).getInt64(), *logger_);
                const auto description = model::ModbusRegDescription::FromDbQuery(*query, *logger_);
                if (value && description) {
                    out.emplace_back(
                        model::RegisterModel(query->getColumn(sql::kId.c_str()).getInt64(), "",
                                             query->getColumn(sql::kCodecKey.c_str()).getString(),
                                             query->getColumn(sql::kIsMetadata.c_str()).getInt() != 0, false,
                                             *value, "", model::RegisterValueUnit(), std::nullopt),
                        *description);
                } else {
                    // An unreadable row still takes its place in the list. Leaving it out would
                    // shift the models after it to wrong addresses in a reply.
                    logger_->warn() << "getRegistersByAddrRange: unreadable row at addr " << address
                                    << ", falling back to default model";
                    out.push_back(model::ModbusRegModel::CreateDefault(static_cast<std::uint16_t>(address)));
                }
                ++next;
            }
            // Defaults for the addresses after the last row, or for the whole range when no row
            // was found.
            for (; next < end; ++next) {
                out.push_back(model::ModbusRegModel::CreateDefault(static_cast<std::uint16_t>(next)));
            }
            return out;
        },
        "getRegistersByAddrRange", false);
}

std::optional<std::vector<std::uint16_t>> BridgeDbModbusRegsService::getThirdPartyAddrs() const {
    using List = std::vector<std::uint16_t>;
    return protect_.protect<List>(
        [&](SQLite::Database& db) -> std::optional<List> {
            SQLite::Statement query(db, sql::kThirdPartyAddrs);
            query.bind(sql::kLowerAddressParam, static_cast<int>(kThirdPartyFirstAddress));
            query.bind(sql::kUpperAddressParam, static_cast<int>(kThirdPartyLastAddress));
            List out;
            while (query.executeStep()) {
                // The bounds given to the query end at 25500, so the cast to 16 bits loses
                // nothing.
                out.push_back(
                    static_cast<std::uint16_t>(query.getColumn(sql::kModbusRegAddr.c_str()).getInt()));
            }
            return out;
        },
        "getThirdPartyAddrs", false);
}

std::optional<int> BridgeDbModbusRegsService::setRegisterValuesByAddr(
    const BridgeDbTransaction& tx, const std::vector<ModbusAddressRegValuePair>& writes,
    DevEuiRegIdsMap& devEuiRegIds, ModbusWriteRefusal* refusal, std::uint16_t* refusedAddress) const {
    // Reports a refusal through whichever out parameters were given and returns the empty result
    // that ends the whole write.
    const auto refuse = [&](ModbusWriteRefusal why, std::uint16_t address) -> std::optional<int> {
        if (refusal != nullptr) {
            *refusal = why;
        }
        if (refusedAddress != nullptr) {
            *refusedAddress = address;
        }
        return std::nullopt;
    };
    // Cleared first, so that an empty result with None left in place means a fault of the store
    // and not a refusal. The refused address is not cleared and has a meaning just when a refusal
    // is set.
    if (refusal != nullptr) {
        *refusal = ModbusWriteRefusal::None;
    }
    return protect_.protect<int>(
        [&](SQLite::Database& db) -> std::optional<int> {
            const auto prepared = protect_.prepared(db, sql::kModbusAddressLookup);
            SQLite::Statement& lookup = *prepared;
            int count = 0;
            for (const auto& write : writes) {
                // One statement serves all words, so it is rewound and its old address dropped
                // before the next is bound.
                lookup.reset();
                lookup.clearBindings();
                lookup.bind(sql::Param(sql::kModbusRegAddr), static_cast<int>(write.address));
                if (!lookup.executeStep()) {
                    logger_->debug() << "No device found for Modbus register address " << write.address;
                    return refuse(ModbusWriteRefusal::NoRegister, write.address);
                }
                if (lookup.getColumn(sql::kIsConfig.c_str()).getInt() == 0) {
                    lookup.reset();
                    logger_->debug() << "Modbus register address " << write.address
                                     << " holds no configuration field: a client may not write it";
                    return refuse(ModbusWriteRefusal::ReadOnly, write.address);
                }
                // Asked before the access mode: while the mode is pending, the stored one must not
                // decide, or the client would be told read-only instead of unknown.
                if (lookup.getColumn(sql::kAccessPending.c_str()).getInt() != 0) {
                    lookup.reset();
                    logger_->debug() << "Modbus register address " << write.address
                                     << " holds a configuration field whose access mode is not known yet";
                    return refuse(ModbusWriteRefusal::AccessUnknown, write.address);
                }
                if (lookup.getColumn(sql::kAccessMode.c_str()).getInt() != model::AccessMode::RW) {
                    lookup.reset();
                    logger_->debug() << "Modbus register address " << write.address
                                     << " holds a configuration field its mapping makes read-only";
                    return refuse(ModbusWriteRefusal::ReadOnly, write.address);
                }
                const std::string devEui = lookup.getColumn(sql::kDevEui.c_str()).getString();
                const std::int64_t id = lookup.getColumn(sql::kId.c_str()).getInt64();
                const int valueType = lookup.getColumn(sql::kValueType.c_str()).getInt();
                // Read again for each word, after the earlier words were stored. A second word for
                // the same register therefore builds on the value the first one left, not on the
                // value from before the request.
                auto current = model::RegisterValue::FromDbColumn(lookup.getColumn(sql::kValue.c_str()),
                                                                  valueType, *logger_);
                if (!current) {
                    logger_->error() << "Failed to parse current register value for Modbus address "
                                     << write.address;
                    return std::nullopt;
                }
                const auto factor = static_cast<float>(lookup.getColumn(sql::kFactor.c_str()).getDouble());
                const int numericNumber = lookup.getColumn(sql::kNumericType.c_str()).getInt();
                auto numericType = model::ModbusNumericType::FromDbValue(numericNumber, *logger_);
                if (!numericType) {
                    logger_->error() << "Invalid numeric_type " << numericNumber << " for Modbus address "
                                     << write.address;
                    return std::nullopt;
                }
                const int wordNumber = lookup.getColumn(sql::kWordIndex.c_str()).getInt();
                // The row is read: release the cursor before this request writes.
                lookup.reset();
                auto wordIndex = model::WordIndex::FromDbValue(wordNumber, *logger_);
                if (!wordIndex) {
                    logger_->error() << "Invalid word_index " << wordNumber << " for Modbus address "
                                     << write.address;
                    return std::nullopt;
                }
                auto next = model::ModbusRegModel::ApplyIncomingModbusWord(
                    *current, write.value, *wordIndex, factor, *numericType, std::to_string(write.address),
                    *logger_);
                // A word that gives no new value fails the whole write for a text register. For
                // other types it is passed over, and the remaining words go on.
                if (!next) {
                    if (valueType == model::ValueType::STRING) {
                        return std::nullopt;
                    }
                    continue;
                }
                const double number = next->asDouble();
                // Fresh for each word, so that an empty list below speaks of this word alone.
                std::vector<std::int64_t> changed;
                // Enters the protect service again from inside a protected request, on the same
                // transaction, so that service has to allow nested requests.
                if (!regs_.updateRegisterValue(tx, id, model::RegisterDbValue{number}, changed)) {
                    logger_->error() << "Failed to update register at Modbus address " << write.address
                                     << " for device " << devEui;
                    return std::nullopt;
                }
                if (changed.empty()) {
                    // The value stored already: the sensor has it or gets it with its waiting downlink.
                    continue;
                }
                count += static_cast<int>(changed.size());
                // Entries made before a later word fails stay in the map, so the caller must not
                // act on it when the result is empty.
                devEuiRegIds[devEui].push_back(id);
                logger_->trace() << "Updated register at Modbus address " << write.address
                                 << " to real value " << number << " for device " << devEui;
            }
            if (count != 0) {
                logger_->debug() << "Updated " << count << " register(s) across " << devEuiRegIds.size()
                                 << " device(s) via Modbus write";
            }
            return count;
        },
        "setRegisterValuesByAddr", false);
}

}  // namespace qim::bridge::db
