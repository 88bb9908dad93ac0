#pragma once

#include <memory>
#include <string>

#include "apps/bacnet-gate/AbsBacnetRegObj.h"
#include "bacnet/stack/object/ValueObjects.h"
#include "bridge/model/BacnetRegModel.h"

namespace qim::bacnetgate {

// The library functions of each value-object module, with what differs between the register
// objects (initial value, setters, conversions); defined with the template.
namespace regobj {
struct AiModule;
struct AoModule;
struct AvModule;
struct BiModule;
struct BoModule;
struct BvModule;
struct AccModule;
struct CsvModule;
}  // namespace regobj

// What the eight register-object classes share, over their module's functions: Create makes and
// configures the library instance (nothing is left in the library when it fails), updateFromBridge
// writes a later register value, the commandable types at priority 16 and as Relinquish_Default with
// the clients' priorities relinquished.
template <class Derived, class Module>
class BacnetRegObj : public AbsBacnetRegObj {
public:
    // Nothing (ERROR line) when the register has no value for this type, the instance exists already
    // in the device, or the library refuses a setter that matters.
    static std::unique_ptr<Derived> Create(const DevEuiBytes& devEui, std::int64_t registerId,
                                           std::uint16_t stackDeviceIndex, std::uint32_t instance,
                                           const bridge::model::BacnetRegModel& reg, std::string name,
                                           BacnetManager& manager, const foundation::AbsLogger& logger);

    bool updateFromBridge(const bridge::model::RegisterDbValue& value, BacnetManager& manager) override;
    bool keepWrittenValue(const bridge::model::RegisterDbValue& value, BacnetManager& manager) override;

    // The class's name in messages ("BacnetAoObj").
    static const char* ClassName();

protected:
    // The delete action is bound to (manager, device index, instance).
    BacnetRegObj(const DevEuiBytes& devEui, std::int64_t registerId, std::uint16_t stackDeviceIndex,
                 std::uint32_t instance, std::string name, BacnetManager& manager,
                 const foundation::AbsLogger& logger);
};

class BacnetAiObj final : public BacnetRegObj<BacnetAiObj, regobj::AiModule> {
    friend class BacnetRegObj<BacnetAiObj, regobj::AiModule>;
    using BacnetRegObj::BacnetRegObj;
};

class BacnetAoObj final : public BacnetRegObj<BacnetAoObj, regobj::AoModule> {
public:
    // The bridge value at priority 16 and as Relinquish_Default, then priorities 15..1 (never 6)
    // relinquished where set; false (ERROR line) at the first refusal, leaving the lower priorities as
    // they were. The object's device must be selected.
    bool setBridgeValue(float value);

private:
    friend class BacnetRegObj<BacnetAoObj, regobj::AoModule>;
    using BacnetRegObj::BacnetRegObj;
};

class BacnetAvObj final : public BacnetRegObj<BacnetAvObj, regobj::AvModule> {
    friend class BacnetRegObj<BacnetAvObj, regobj::AvModule>;
    using BacnetRegObj::BacnetRegObj;
};

class BacnetBiObj final : public BacnetRegObj<BacnetBiObj, regobj::BiModule> {
    friend class BacnetRegObj<BacnetBiObj, regobj::BiModule>;
    using BacnetRegObj::BacnetRegObj;
};

class BacnetBoObj final : public BacnetRegObj<BacnetBoObj, regobj::BoModule> {
public:
    bool setBridgeValue(bacnet::BACNET_BINARY_PV value);

private:
    friend class BacnetRegObj<BacnetBoObj, regobj::BoModule>;
    using BacnetRegObj::BacnetRegObj;
};

class BacnetBvObj final : public BacnetRegObj<BacnetBvObj, regobj::BvModule> {
public:
    bool setBridgeValue(bacnet::BACNET_BINARY_PV value);

private:
    friend class BacnetRegObj<BacnetBvObj, regobj::BvModule>;
    using BacnetRegObj::BacnetRegObj;
};

class BacnetAccObj final : public BacnetRegObj<BacnetAccObj, regobj::AccModule> {
    friend class BacnetRegObj<BacnetAccObj, regobj::AccModule>;
    using BacnetRegObj::BacnetRegObj;
};

class BacnetCsvObj final : public BacnetRegObj<BacnetCsvObj, regobj::CsvModule> {
    friend class BacnetRegObj<BacnetCsvObj, regobj::CsvModule>;
    using BacnetRegObj::BacnetRegObj;
};

}  // namespace qim::bacnetgate
