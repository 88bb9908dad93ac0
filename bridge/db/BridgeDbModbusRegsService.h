#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/db/BridgeDbRegsService.h"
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

    bool insertRow(std::int64_t regId, const model::ModbusRegDescription& description,
                   bool inTransaction) const;
    // Ordered by address.
    std::optional<std::vector<model::ModbusRegModel>> getRegModels(
        const std::vector<std::string>& devEuis, const std::vector<model::RegisterFilterKey>& keys) const;
    // column is "r.id" or "mr.modbus_reg_addr", chosen by this service. Rows come by address, then id.
    std::optional<std::vector<model::ModbusRegModel>> getRegsByColumn(const std::string& column,
                                                                      const std::vector<std::int64_t>& values,
                                                                      bool fallbackToDefault) const;
    // With fallbackToDefault exactly one model per requested address, in request order: its first
    // register, or the default model of the address when it has none.
    std::optional<std::vector<model::ModbusRegModel>> getRegsByColumn(
        const std::string& column, const std::vector<std::uint16_t>& addresses, bool fallbackToDefault) const;
    std::optional<std::vector<model::ModbusRegModel>> getRegsByIds(const std::vector<std::int64_t>& ids,
                                                                   bool fallbackToDefault) const;
    std::optional<std::vector<model::ModbusRegModel>> getRegsByModbusAddrs(
        const std::vector<std::uint16_t>& addresses, bool fallbackToDefault) const;
    // Addresses taken in 13001..25500, ascending, one per row.
    std::optional<std::vector<std::uint16_t>> getThirdPartyAddrs() const;
    // Applies the written words in order; the map gets every touched DevEUI with its changed ids. The
    // result counts the changed registers; empty when any word fails (everything rolled back when
    // inTransaction).
    std::optional<int> setRegisterValuesByAddr(const std::vector<ModbusAddressRegValuePair>& writes,
                                               DevEuiRegIdsMap& devEuiRegIds, bool inTransaction) const;

private:
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const foundation::SqliteProtectService& protect_;
    const BridgeDbRegsService& regs_;
};

}  // namespace qim::bridge::db
