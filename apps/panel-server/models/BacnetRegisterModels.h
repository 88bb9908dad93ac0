#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/AbsResultListModel.h"
#include "bridge/model/BacnetObjectType.h"
#include "bridge/model/BacnetRegModel.h"
#include "bridge/model/RegisterValue.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::panel {

// A BACnet object type with its short text ("AI", "AO", "AV", "BI", "BO", "BV", "ACC", "CSV").
class BacnetRegObjTypeData {
public:
    // Nothing for a type outside the table (the unknown type 65535 among them).
    static std::optional<BacnetRegObjTypeData> FromObjectType(const bridge::model::BacnetObjectType& type);
    std::uint16_t number() const { return number_; }
    // "UNKNOWN" for 65535, empty for a number outside the table.
    std::string ToString() const;

private:
    explicit BacnetRegObjTypeData(std::uint16_t number) : number_(number) {}
    std::uint16_t number_;
};

// One register's BACnet object with its present value: {"objType", "objInstance", "value", "deveui"}.
// Its id is the DevEUI, the type number in 4 digits and the instance in 7, so lists come grouped by sensor,
// then by type and instance.
class BacnetRegisterDataCore : public AbsResultItemModel {
public:
    BacnetRegisterDataCore(std::string devEui, BacnetRegObjTypeData objType, std::int32_t objInstance,
                           bridge::model::RegisterDbValue value);

    // The instance is the object's index in the sensor's virtual device when inDevice is set, else its
    // global index. Nothing, with one ERROR line naming the register, when its value or type cannot be
    // shown.
    static std::optional<BacnetRegisterDataCore> FromBridge(const bridge::model::BacnetRegModel& model,
                                                            bool inDevice,
                                                            const foundation::AbsLogger& logger);

    const std::string& getId() const override { return id_; }
    const std::string& devEui() const { return devEui_; }
    nlohmann::json ToJson() const override;

private:
    // Built at construction: items are shared between threads once made.
    std::string id_;
    std::string devEui_;
    BacnetRegObjTypeData objType_;
    std::int32_t objInstance_;
    bridge::model::RegisterDbValue value_;
};

// The same object with the register's name.
class BacnetRegisterData : public BacnetRegisterDataCore {
public:
    BacnetRegisterData(BacnetRegisterDataCore core, std::string name)
        : BacnetRegisterDataCore(std::move(core)), name_(std::move(name)) {}
    static std::optional<BacnetRegisterData> FromBridge(const bridge::model::BacnetRegModel& model,
                                                        bool inDevice, const foundation::AbsLogger& logger);
    nlohmann::json ToJson() const override;

private:
    std::string name_;
};

class BacnetRegisterList : public AbsResultListModel<BacnetRegisterData> {
public:
    using AbsResultListModel::AbsResultListModel;
    // One row per register; a register that gives none empties the whole result when strict, and is left
    // out otherwise (its line is logged).
    static std::optional<BacnetRegisterList> FromBridge(
        const std::vector<bridge::model::BacnetRegModel>& models, bool inDevice,
        const foundation::AbsLogger& logger, bool strict);
};

// The rows pushed to the websocket.
using BacnetRegisterCoreList = AbsResultListModel<BacnetRegisterDataCore>;

// {"deveui", "devObjInstance"}: a sensor's virtual BACnet device.
class BacnetDevicePropertiesData : public AbsResultModel {
public:
    BacnetDevicePropertiesData(std::string devEui, std::uint32_t instance)
        : devEui_(std::move(devEui)), instance_(instance) {}
    nlohmann::json ToJson() const override;

private:
    std::string devEui_;
    std::uint32_t instance_;
};

}  // namespace qim::panel
