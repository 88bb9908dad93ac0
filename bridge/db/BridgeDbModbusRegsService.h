#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/db/BridgeDbRegsService.h"
#include "bridge/db/BridgeDbTransaction.h"
#include "bridge/model/ModbusRegModel.h"
#include "bridge/model/RegisterFilterKey.h"
#include "foundation/base/AbsManager.h"
#include "foundation/db/SqliteProtectService.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::db {

// One word written by a Modbus client.
struct ModbusAddressRegValuePair {
    std::uint16_t address = 0;
    std::uint16_t value = 0;
};

// Why a Modbus write was refused for what the client asked rather than for a fault of the store.
enum class ModbusWriteRefusal {
    None,
    NoRegister,     // an address where no register lives
    ReadOnly,       // an address of an uplink or metadata field, or of a configuration field its mapping
                    // declares "R": only configuration fields with write access are written
    AccessUnknown,  // a configuration field of a sensor stored by an older version whose access modes
                    // are not known yet (its profile has not been had): refused until they are
};

// The Modbus side of the registers (table modbus_regs joined with regs): stores a register's Modbus
// words, reads registers with their Modbus description for the Modbus server and the web back-end,
// lists the taken third-party addresses and turns written words into new register values. An empty
// result or false means the protected request failed, or the reason logged here.
class BridgeDbModbusRegsService : public foundation::AbsManager {
public:
    static constexpr std::uint16_t kThirdPartyFirstAddress = 13001;
    static constexpr std::uint16_t kThirdPartyLastAddress = 25500;

    BridgeDbModbusRegsService(const foundation::SqliteProtectService& protect,
                              const BridgeDbRegsService& regs, const foundation::AbsLogger& parent);
    ~BridgeDbModbusRegsService() override = default;

    bool init() override { return true; }

    bool insertRow(const BridgeDbTransaction& tx, std::int64_t regId,
                   const model::ModbusRegDescription& description) const;
    // Ordered by address.
    std::optional<std::vector<model::ModbusRegModel>> getRegModels(
        const std::vector<std::string>& devEuis, const std::vector<model::RegisterFilterKey>& keys) const;
    // Rows by address, then id.
    std::optional<std::vector<model::ModbusRegModel>> getRegsByIds(const std::vector<std::int64_t>& ids,
                                                                   bool fallbackToDefault) const;
    // With fallbackToDefault exactly one model per requested address, in request order: its first
    // register, or the default model of the address when it has none.
    std::optional<std::vector<model::ModbusRegModel>> getRegsByModbusAddrs(
        const std::vector<std::uint16_t>& addresses, bool fallbackToDefault) const;
    // One model per address of first .. first + count - 1, in address order, for a Modbus read: the
    // first register at each address, or the default model of an address without one (or whose row
    // cannot be read). The models carry what a reply needs (id, codec key, metadata flag, value and
    // Modbus description), not the register's DevEUI, name, unit or downlink id. Empty when the range
    // runs past 65535 (WARN) or the request failed.
    std::optional<std::vector<model::ModbusRegModel>> getRegistersByAddrRange(std::uint16_t first,
                                                                              std::uint16_t count) const;
    // Addresses taken in 13001..25500, ascending, one per row.
    std::optional<std::vector<std::uint16_t>> getThirdPartyAddrs() const;
    // Applies the written words in order; the map gets every DevEUI with a changed register, with its
    // changed ids (a write of the values stored already names none, so nothing is sent for it). The
    // result counts the changed registers; empty when any word fails (the caller's transaction then
    // rolls everything back). A client may write configuration registers only: a word for an address
    // without register or with an uplink or metadata register fails the whole write, and *refusal (when
    // given) tells which, with *refusedAddress its address; those two are logged at DEBUG only, the
    // caller tells the client and decides what to log.
    std::optional<int> setRegisterValuesByAddr(const BridgeDbTransaction& tx,
                                               const std::vector<ModbusAddressRegValuePair>& writes,
                                               DevEuiRegIdsMap& devEuiRegIds,
                                               ModbusWriteRefusal* refusal = nullptr,
                                               std::uint16_t* refusedAddress = nullptr) const;

private:
    // The column a register list is selected by.
    enum class Column { RegisterId, ModbusAddress };
    std::optional<std::vector<model::ModbusRegModel>> getRegsByColumn(Column column,
                                                                      const std::vector<std::int64_t>& values,
                                                                      bool fallbackToDefault) const;
    std::optional<std::vector<model::ModbusRegModel>> getRegsByColumn(
        Column column, const std::vector<std::uint16_t>& addresses, bool fallbackToDefault) const;

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const foundation::SqliteProtectService& protect_;
    const BridgeDbRegsService& regs_;
};

}  // namespace qim::bridge::db
