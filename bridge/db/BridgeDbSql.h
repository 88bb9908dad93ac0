#pragma once

#include <string>

// The SQL of the bridge register store: column and parameter names, table aliases and every fixed
// statement, shared by its services. Values from outside the program are always bound, never pasted.
namespace qim::bridge::db::sql {

// Columns.
inline const std::string kId = "id";
inline const std::string kDevEui = "dev_eui";
inline const std::string kIsTavrin = "is_tavrin";
inline const std::string kDevIdxInBrand = "dev_idx_in_brand";
inline const std::string kRssi = "rssi";
inline const std::string kSnr = "snr";
inline const std::string kLastSeen = "last_seen";
inline const std::string kCodecKey = "codec_key";
inline const std::string kIsMetadata = "is_metadata";
inline const std::string kIsConfig = "is_config";
inline const std::string kValueType = "value_type";
inline const std::string kValue = "value";
inline const std::string kName = "name";
inline const std::string kUnit = "unit";
inline const std::string kLatestDownlinkUuid = "latest_downlink_uuid";
inline const std::string kAccessMode = "access_mode";
// Whether the register's sensor still waits for the access modes of its profile (a column of queries).
inline const std::string kAccessPending = "access_pending";
inline const std::string kRegId = "reg_id";
inline const std::string kModbusRegAddr = "modbus_reg_addr";
inline const std::string kFactor = "factor";
inline const std::string kNumericType = "numeric_type";
inline const std::string kWordIndex = "word_index";
inline const std::string kObjectType = "object_type";
inline const std::string kObjectIndexInDevice = "object_index_in_device";
inline const std::string kObjectIndexGlobal = "object_index_global";

// Qualified names used by the joins.
inline const std::string kRegsId = "r.id";
inline const std::string kModbusAddr = "mr.modbus_reg_addr";

// The columns of a register row that every reader of registers takes, each after alias ("r." in the
// joins); the tables of the two protocols add their own.
inline std::string RegisterColumns(const std::string& alias) {
    std::string out;
    for (const char* column :
         {"id", "dev_eui", "codec_key", "is_metadata", "is_config", "value_type", "value", "name", "unit"}) {
        out += (out.empty() ? "" : ", ") + alias + column;
    }
    return out;
}

// Parameters: "$" and the column name, plus three of their own.
inline std::string Param(const std::string& column) { return "$" + column; }
inline const std::string kNewValueParam = "$new_value";
inline const std::string kLowerAddressParam = "$lower_address";
inline const std::string kUpperAddressParam = "$upper_address";

// Table devices.
inline const std::string kCountDevices = "SELECT COUNT(*) FROM devices";
inline const std::string kWhereDevEui = " WHERE dev_eui = $dev_eui;";
inline const std::string kActiveTail = " WHERE last_seen IS NOT NULL AND last_seen >= $now - 3600;";
inline const std::string kAddDevice =
    "INSERT INTO devices (dev_eui, is_tavrin, dev_idx_in_brand) VALUES ($dev_eui, $is_tavrin, "
    "$dev_idx_in_brand);";
inline const std::string kDeviceExists = kCountDevices + kWhereDevEui;
inline const std::string kIsDeviceIndexUsedInBrand =
    "SELECT COUNT(*) FROM devices WHERE is_tavrin = $is_tavrin AND dev_idx_in_brand = $dev_idx_in_brand;";
inline const std::string kNextDeviceIndexForBrand =
    "SELECT COALESCE((SELECT MIN(t.candidate) FROM (SELECT 0 AS candidate UNION ALL SELECT dev_idx_in_brand "
    "+ 1 "
    "FROM devices WHERE is_tavrin = $is_tavrin) t WHERE t.candidate NOT IN (SELECT dev_idx_in_brand FROM "
    "devices "
    "WHERE is_tavrin = $is_tavrin)), 0);";
// By which of rssi (2) and snr (1) the uplink carries: a statistic it lacks keeps its stored value.
inline const std::string kUpdateDeviceStats[4] = {
    "UPDATE devices SET last_seen = $last_seen" + kWhereDevEui,
    "UPDATE devices SET snr = $snr, last_seen = $last_seen" + kWhereDevEui,
    "UPDATE devices SET rssi = $rssi, last_seen = $last_seen" + kWhereDevEui,
    "UPDATE devices SET rssi = $rssi, snr = $snr, last_seen = $last_seen" + kWhereDevEui,
};
inline const std::string kRemoveDevice = "DELETE FROM devices WHERE dev_eui = $dev_eui;";
inline const std::string kAllDevicesEui =
    "SELECT dev_eui FROM devices ORDER BY is_tavrin DESC, dev_idx_in_brand ASC;";
inline const std::string kIsTavrinAndDevIdxInBrand =
    "SELECT is_tavrin, dev_idx_in_brand FROM devices WHERE dev_eui = $dev_eui;";
inline const std::string kDeviceStats = "SELECT rssi, snr, last_seen FROM devices WHERE dev_eui = $dev_eui;";
inline const std::string kAllIsTavrinAndDevIdxInBrand =
    "SELECT dev_eui, is_tavrin, dev_idx_in_brand FROM devices;";
inline const std::string kActiveDevicesCount = kCountDevices + kActiveTail;
inline const std::string kActiveDevicesAvgRssi = "SELECT AVG(rssi) FROM devices" + kActiveTail;
inline const std::string kActiveDevicesAvgSnr = "SELECT AVG(snr) FROM devices" + kActiveTail;

// Table regs. The insert gives back the new row's id itself: looking it up again by columns could
// find another row.
inline const std::string kInsertRegister =
    "INSERT INTO regs (dev_eui, codec_key, is_metadata, is_config, value_type, value, name, unit, "
    "latest_downlink_uuid, access_mode) VALUES ($dev_eui, $codec_key, $is_metadata, $is_config, $value_type, "
    "$value, $name, $unit, $latest_downlink_uuid, $access_mode) RETURNING id;";
// IS NOT, not <>: a stored NULL must take the new value, and "NULL <> x" is never true.
inline const std::string kUpdateRegisterValue =
    "UPDATE regs SET value = $new_value WHERE id = $id AND value IS NOT $new_value;";
// For a value the caller has compared already.
inline const std::string kWriteRegisterValue = "UPDATE regs SET value = $new_value WHERE id = $id;";
// Moves with every commit of another connection to the file, never with this connection's own.
inline const std::string kDataVersion = "PRAGMA data_version;";
inline const std::string kRegistersHead =
    "SELECT " + RegisterColumns("") + ", latest_downlink_uuid FROM regs";
inline const std::string kRegistersOrder = " ORDER BY id ASC";
inline const std::string kAllRegisters = kRegistersHead + kRegistersOrder + ";";
inline const std::string kUplinkRegsOfDevice =
    kRegistersHead + " WHERE dev_eui = $dev_eui AND is_config = 0" + kRegistersOrder + ";";
inline const std::string kConfigRegsOfDevice =
    kRegistersHead + " WHERE dev_eui = $dev_eui AND is_config = 1" + kRegistersOrder + ";";
inline const std::string kMapIdsByDevEuiHead = "SELECT id, dev_eui FROM regs WHERE id";
inline const std::string kUpdateDownlinkUuidFromDevEui =
    "UPDATE regs SET latest_downlink_uuid = $latest_downlink_uuid WHERE dev_eui = $dev_eui;";
// Followed by the IN list of the ids.
inline const std::string kUpdateDownlinkUuidOfIdsHead =
    "UPDATE regs SET latest_downlink_uuid = $latest_downlink_uuid WHERE id";
inline const std::string kRemoveRegs = "DELETE FROM regs WHERE dev_eui = $dev_eui;";

// Table modbus_regs.
inline const std::string kInsertModbusRow =
    "INSERT INTO modbus_regs (reg_id, modbus_reg_addr, factor, numeric_type, word_index) VALUES ($reg_id, "
    "$modbus_reg_addr, $factor, $numeric_type, $word_index);";
inline const std::string kModbusRegistersHead = "SELECT " + RegisterColumns("r.") +
                                                ", mr.modbus_reg_addr, mr.factor, mr.numeric_type, "
                                                "mr.word_index, r.latest_downlink_uuid FROM regs r JOIN "
                                                "modbus_regs mr ON mr.reg_id = r.id";
inline const std::string kModbusRegistersOrder = " ORDER BY mr.modbus_reg_addr ASC";
// Rows of a column query come back by address (then id), so that a reader that takes them in request
// order never depends on the engine's choice of plan.
inline const std::string kModbusColumnOrder = " ORDER BY mr.modbus_reg_addr ASC, r.id ASC";
// What a Modbus reply needs of the registers in an address range, by address, then id.
inline const std::string kModbusAddrRange =
    "SELECT r.id, r.codec_key, r.is_metadata, r.value_type, r.value, mr.modbus_reg_addr, mr.factor, "
    "mr.numeric_type, mr.word_index FROM modbus_regs mr JOIN regs r ON r.id = mr.reg_id WHERE "
    "mr.modbus_reg_addr >= $lower_address AND mr.modbus_reg_addr <= $upper_address ORDER BY "
    "mr.modbus_reg_addr ASC, r.id ASC;";
inline const std::string kThirdPartyAddrs =
    "SELECT mr.modbus_reg_addr FROM modbus_regs mr WHERE mr.modbus_reg_addr >= $lower_address AND "
    "mr.modbus_reg_addr <= $upper_address ORDER BY mr.modbus_reg_addr ASC;";
inline const std::string kModbusAddressLookup =
    "SELECT r.dev_eui, r.id, r.codec_key, r.is_metadata, r.is_config, r.access_mode, r.value, r.value_type, "
    "EXISTS (SELECT 1 FROM access_mode_backfill_pending p WHERE p.dev_eui = r.dev_eui) AS access_pending, "
    "mr.numeric_type, "
    "mr.word_index, "
    "mr.factor FROM regs r JOIN modbus_regs mr ON mr.reg_id = r.id WHERE mr.modbus_reg_addr = "
    "$modbus_reg_addr "
    "ORDER BY r.id ASC;";

// Table bacnet_regs.
inline const std::string kInsertBacnetRow =
    "INSERT INTO bacnet_regs (reg_id, object_type, object_index_in_device, object_index_global, word_index) "
    "VALUES "
    "($reg_id, $object_type, $object_index_in_device, $object_index_global, $word_index);";
inline const std::string kBacnetRegistersHead =
    "SELECT " + RegisterColumns("r.") +
    ", r.latest_downlink_uuid, br.object_type, br.object_index_in_device, br.object_index_global, "
    "br.word_index FROM regs r JOIN bacnet_regs br ON br.reg_id = r.id";
inline const std::string kBacnetDevEuiCondition = "r.dev_eui = $dev_eui";
inline const std::string kBacnetOrder =
    " ORDER BY r.dev_eui ASC, br.object_type ASC, br.object_index_in_device ASC ;";
inline const std::string kDevEuisWithoutBacnetRegs =
    "SELECT DISTINCT r.dev_eui FROM regs r WHERE r.dev_eui NOT IN (SELECT DISTINCT r.dev_eui FROM regs r "
    "JOIN "
    "bacnet_regs br ON br.reg_id = r.id);";

// Whether any device waits for what its registers predate (BACnet objects, access modes).
inline const std::string kAnyBackfillPending =
    "SELECT EXISTS (SELECT 1 FROM bacnet_backfill_pending) OR EXISTS (SELECT 1 FROM "
    "access_mode_backfill_pending);";
// Devices whose registers predate their BACnet objects and still wait for them.
inline const std::string kPendingBackfillDevEuis =
    "SELECT dev_eui FROM bacnet_backfill_pending ORDER BY dev_eui;";
inline const std::string kIsBackfillPending =
    "SELECT COUNT(*) FROM bacnet_backfill_pending WHERE dev_eui = $dev_eui;";
inline const std::string kRemoveBackfillPending =
    "DELETE FROM bacnet_backfill_pending WHERE dev_eui = $dev_eui;";
inline const std::string kPendingAccessDevEuis =
    "SELECT dev_eui FROM access_mode_backfill_pending ORDER BY dev_eui;";
inline const std::string kIsAccessPending =
    "SELECT COUNT(*) FROM access_mode_backfill_pending WHERE dev_eui = $dev_eui;";
inline const std::string kRemoveAccessPending =
    "DELETE FROM access_mode_backfill_pending WHERE dev_eui = $dev_eui;";
// What a client's write of a register may do: whether it is a configuration register, its access mode,
// and whether its sensor still waits for its access modes.
inline const std::string kClientWriteAccess =
    "SELECT r.is_config, r.access_mode, EXISTS (SELECT 1 FROM access_mode_backfill_pending p WHERE "
    "p.dev_eui = r.dev_eui) AS access_pending FROM regs r WHERE r.id = $id;";
inline const std::string kSetAccessMode =
    "UPDATE regs SET access_mode = $access_mode WHERE id = $id AND dev_eui = $dev_eui;";
inline const std::string kRegisterExists = "SELECT COUNT(*) FROM regs WHERE id = $id AND dev_eui = $dev_eui;";

}  // namespace qim::bridge::db::sql
