#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/db/BridgeDbTransaction.h"
#include "bridge/model/BacnetRegModel.h"
#include "foundation/base/AbsManager.h"
#include "foundation/db/SqliteProtectService.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bridge::db {

// The BACnet side of the registers (table bacnet_regs joined with regs): stores the BACnet objects of a
// register, reads them by device or by register id, and finds the devices whose registers have none.
// An empty result or false means the protected request failed (logged by the protect service).
class BridgeDbBacnetRegsService : public foundation::AbsManager {
public:
    BridgeDbBacnetRegsService(const foundation::SqliteProtectService& protect,
                              const foundation::AbsLogger& parent);
    ~BridgeDbBacnetRegsService() override = default;

    bool init() override { return true; }

    bool insertRow(const BridgeDbTransaction& tx, std::int64_t regId,
                   const model::BacnetRegDescription& description) const;
    // One device's objects, or every device's without a DevEUI; by DevEUI, object type, index in device.
    // A row that cannot be read is left out with an ERROR line.
    std::optional<std::vector<model::BacnetRegModel>> getRegisters(
        const std::optional<std::string>& devEui) const;
    // An empty id list gives an empty list without touching the database.
    std::optional<std::vector<model::BacnetRegModel>> getRegsBySharedIds(
        const std::vector<std::int64_t>& ids) const;
    // DevEUIs that have registers of which none has a BACnet object.
    std::optional<std::vector<std::string>> getDevEuisWithoutBacnetRegs() const;

private:
    std::optional<std::vector<model::BacnetRegModel>> readRegisters(const std::string& statement,
                                                                    const std::optional<std::string>& devEui,
                                                                    const std::string& name) const;

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const foundation::SqliteProtectService& protect_;
};

}  // namespace qim::bridge::db
