#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bridge/model/BacnetRegDescription.h"
#include "bridge/model/RegisterModel.h"

namespace qim::bridge::model {

// A register with the BACnet object serving it. A 32-bit register is served by two such objects, one
// per word index, named with the suffixes "_HighWord" and "_LowWord".
class BacnetRegModel : public RegisterModel, public BacnetRegDescription {
public:
    BacnetRegModel(int64_t id, std::string devEui, std::string codecKey, bool isMetadata, bool isConfig,
                   RegisterValue value, std::string name, RegisterValueUnit unit,
                   std::optional<std::string> latestDownlinkUuid, BacnetObjectType objectType,
                   int32_t objectIndexInDevice, int32_t objectIndexGlobal);
    BacnetRegModel(std::string devEui, std::string codecKey, bool isMetadata, bool isConfig,
                   RegisterValue value, std::string name, RegisterValueUnit unit, BacnetObjectType objectType,
                   int32_t objectIndexInDevice, int32_t objectIndexGlobal);
    BacnetRegModel(const RegisterModel& reg, const BacnetRegDescription& description);
    ~BacnetRegModel() override = default;
    BacnetRegModel(const BacnetRegModel&) = default;
    BacnetRegModel(BacnetRegModel&&) noexcept = default;
    BacnetRegModel& operator=(const BacnetRegModel&) = default;
    BacnetRegModel& operator=(BacnetRegModel&&) noexcept = default;

    // The name with "_HighWord" or "_LowWord" when the object serves one word.
    std::string getName() const override;
    // No units (95) for one word of a value; the register's unit otherwise.
    RegisterValueUnit getUnit() const override;

    // The object's present value: the storage form of the value, or for one word of a value the 16-bit
    // half of its rounded unsigned form; empty (WARN) when the value does not fit.
    std::optional<RegisterDbValue> getPresentValue(const foundation::AbsLogger& logger) const;
    // The present value a client is shown at now: getPresentValue of the served value (servedValue: the
    // minutes since the last uplink rather than its stored time), as the BACnet server shows it.
    std::optional<RegisterDbValue> getServedPresentValue(foundation::TimeUtil::Nanoseconds now,
                                                         const foundation::AbsLogger& logger) const;

    // A joined regs + bacnet_regs row; empty (ERROR) when either part is refused.
    static std::optional<BacnetRegModel> FromDbQuery(const SQLite::Statement& query,
                                                     const foundation::AbsLogger& logger);
    static bool AppendFromDbQuery(std::vector<BacnetRegModel>& list, const SQLite::Statement& query,
                                  const foundation::AbsLogger& logger);
};

}  // namespace qim::bridge::model
