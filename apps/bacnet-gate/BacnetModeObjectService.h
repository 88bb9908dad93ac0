#pragma once

#include <string>
#include <vector>

#include "apps/bacnet-gate/AbsBacnetViewModeService.h"

namespace qim::bacnetgate {

class BacnetObjService;

// Object mode: every register is an object of the gateway device itself, numbered by its global object
// index; there is no virtual network.
class BacnetModeObjectService : public AbsBacnetViewModeService {
public:
    BacnetModeObjectService(BacnetManager& manager, BacnetObjService& objects);

    bool setup() override;
    std::optional<std::uint16_t> virtualNetwork() const override { return std::nullopt; }
    // The sensor's objects in the gateway device; false when its registers cannot be read or an object
    // failed (the others are still made).
    bool addSensor(const std::string& devEui) override;
    void addMissingObjects(const std::vector<std::string>& devEuis) override;
    bool removeSensor(const std::string& devEui) override;

private:
    BacnetObjService& objects_;
};

}  // namespace qim::bacnetgate
