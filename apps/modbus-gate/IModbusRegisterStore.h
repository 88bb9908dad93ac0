#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bridge/db/BridgeDbModbusRegsService.h"
#include "bridge/model/ModbusRegModel.h"

namespace qim::modbusgate {

// Where Modbus addresses meet the register store: one model per read address, and written words turned
// into stored values. The program's store is ModbusGateManager; tests put their own behind it.
class IModbusRegisterStore {
public:
    virtual ~IModbusRegisterStore() = default;
    // One model per address, in request order (a default model where no register lives); empty when
    // the store could not be read.
    virtual std::optional<std::vector<bridge::model::ModbusRegModel>> readRegistersByAddr(
        const std::vector<std::uint16_t>& addresses) = 0;
    // The number of registers whose value changed; empty when nothing was stored.
    virtual std::optional<std::uint8_t> writeRegistersByAddr(
        const std::vector<bridge::db::ModbusAddressRegValuePair>& pairs) = 0;
    // Whether the store's log tallies hold counts not told yet, and their lines (see
    // AbsModbusTransportManager::logOverdueTallies); a store without tallies has nothing to tell.
    virtual bool tallyWaiting() const { return false; }
    virtual void logOverdueTallies(bool /*atStop*/) {}
};

}  // namespace qim::modbusgate
