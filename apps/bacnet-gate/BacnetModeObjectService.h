#pragma once

#include "apps/bacnet-gate/AbsBacnetViewModeService.h"

namespace qim::bacnetgate {

class BacnetObjService;

// Object mode: every register is an object of the gateway device itself; there is no virtual network.
// The gateway device alone for now: the sensors' objects join through the object service.
class BacnetModeObjectService : public AbsBacnetViewModeService {
public:
    BacnetModeObjectService(BacnetManager& manager, BacnetObjService& objects);

    bool setup() override;
    std::optional<std::uint16_t> virtualNetwork() const override { return std::nullopt; }
    bool addSensor(const std::string& devEui) override;
    bool removeSensor(const std::string& devEui) override;

private:
    BacnetObjService& objects_;
};

}  // namespace qim::bacnetgate
