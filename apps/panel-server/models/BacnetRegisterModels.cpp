/*
 * Turns the bridge's registers into the rows that the panel lists, and the rows into JSON. The
 * core row takes the served value and the object type, checks that they fit together and is built
 * only then; the named row wraps a finished core, and the list gathers named rows and leaves the
 * sorting to its base. One type table serves both ways: it decides which registers are refused on
 * the way in and which text an object type gets on the way out.
 */
#include "apps/panel-server/models/BacnetRegisterModels.h"

#include <array>
#include <cmath>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "foundation/util/TimeUtil.h"

namespace qim::panel {

using bridge::model::BacnetObjectType;
using bridge::model::BacnetRegModel;
using bridge::model::RegisterDbValue;

namespace {

struct TypeText {
    std::uint16_t number;
    std::string_view text;
    // Which stored form the object's value takes: 0 integer, 1 double, 2 text.
    std::size_t valueIndex;
};

// The last column is compared with the variant's index(), so it must follow the order of the
// alternatives in RegisterDbValue. An object type without a row here is refused by FromObjectType,
// and its registers give no row.
constexpr std::array<TypeText, 8> kTypes = {{
    {BacnetObjectType::ANALOG_INPUT, "AI", 1},
    {BacnetObjectType::ANALOG_OUTPUT, "AO", 1},
    {BacnetObjectType::ANALOG_VALUE, "AV", 1},
    {BacnetObjectType::BINARY_INPUT, "BI", 0},
    {BacnetObjectType::BINARY_OUTPUT, "BO", 0},
    {BacnetObjectType::BINARY_VALUE, "BV", 0},
    {BacnetObjectType::ACCUMULATOR, "ACC", 1},
    {BacnetObjectType::CHARACTERSTRING_VALUE, "CSV", 2},
}};

constexpr std::uint16_t kUnknownType = 65535;

const TypeText* FindType(std::uint32_t number) {
    for (const auto& type : kTypes) {
        if (type.number == number) {
            return &type;
        }
    }
    return nullptr;
}

// An accumulator counts: the whole part, held to the unsigned 32-bit range.
std::uint32_t AccumulatorCount(double value) {
    // The test is negated so that NaN, for which every ordering comparison is false, also gives 0
    // and does not reach the cast.
    if (!(value > 0)) {
        return 0;
    }
    // Held before the cast, since converting a double outside the target's range is undefined.
    // 5000000000.0 gives 4294967295, while 12.9 passes on and gives 12.
    if (value >= 4294967295.0) {
        return 4294967295u;
    }
    return static_cast<std::uint32_t>(std::trunc(value));
}

}  // namespace

// The lookup uses the 32-bit number and the narrowing comes after it: a number that matched a
// 16-bit table entry loses nothing.
std::optional<BacnetRegObjTypeData> BacnetRegObjTypeData::FromObjectType(const BacnetObjectType& type) {
    const auto number = static_cast<std::uint32_t>(type.number());
    if (FindType(number) == nullptr) {
        return std::nullopt;
    }
    return BacnetRegObjTypeData(static_cast<std::uint16_t>(number));
}

std::string BacnetRegObjTypeData::ToString() const {
    if (const auto* type = FindType(number_)) {
        return std::string(type->text);
    }
    return number_ == kUnknownType ? "UNKNOWN" : "";
}

// Type 2 and instance 15 add "0002" and "0000015" to the DevEUI. The zeros make the byte-wise
// order of ids follow the numbers; without them instance 10 would sort before 9. id_ is declared
// before devEui_ and so is built first, while the parameter still holds its text; swapping the two
// members would format a moved-from string.
BacnetRegisterDataCore::BacnetRegisterDataCore(std::string devEui, BacnetRegObjTypeData objType,
                                               std::int32_t objInstance, RegisterDbValue value)
    : id_(fmt::format("{}{:0>{}}{:0>{}}", devEui, objType.number(), 4, objInstance, 7)),
      devEui_(std::move(devEui)),
      objType_(objType),
      objInstance_(objInstance),
      value_(std::move(value)) {}

std::optional<BacnetRegisterDataCore> BacnetRegisterDataCore::FromBridge(
    const BacnetRegModel& model, bool inDevice, const foundation::AbsLogger& logger) {
    const std::string prefix = "BacnetRegisterDataCore::FromBridge: ";
    // As the BACnet server shows it: the last-seen register as the minutes since the uplink.
    auto value = model.getServedPresentValue(foundation::TimeUtil::Now(), logger);
    if (!value) {
        logger.error(prefix + "failed to get value for register '" + model.getName() + "'");
        return std::nullopt;
    }
    const auto type = BacnetRegObjTypeData::FromObjectType(model.getObjectType());
    if (!type) {
        logger.error(prefix + "failed to get object type for register '" + model.getName() + "'");
        return std::nullopt;
    }
    // The type came from FromObjectType, so the lookup cannot give null. ToJson chooses the JSON
    // form mostly by what the variant holds, so without this check a text stored for an "AI"
    // object would go out as a string.
    if (FindType(type->number())->valueIndex != value->index()) {
        logger.error(prefix + "unexpected value type for register '" + model.getName() + "'");
        return std::nullopt;
    }
    return BacnetRegisterDataCore(model.getDevEui(), *type,
                                  inDevice ? model.getObjectIndexInDevice() : model.getObjectIndexGlobal(),
                                  std::move(*value));
}

nlohmann::json BacnetRegisterDataCore::ToJson() const {
    nlohmann::json object = {{"objType", objType_.ToString()},
                             {"objInstance", static_cast<std::uint32_t>(objInstance_)},
                             {"deveui", devEui_}};
    const auto* type = FindType(objType_.number());
    if (type == nullptr) {
        return object;
    }
    if (const auto* number = std::get_if<double>(&value_)) {
        // An accumulator of 12.9 goes out as the integer 12; the other double types keep their
        // fraction.
        if (type->number == BacnetObjectType::ACCUMULATOR) {
            object["value"] = AccumulatorCount(*number);
        } else {
            object["value"] = *number;
        }
    } else if (const auto* integer = std::get_if<std::int32_t>(&value_)) {
        // In rows made by FromBridge only the binary types hold an integer, so it is sent as a
        // boolean: 0 is false, any other number true.
        object["value"] = *integer != 0;
    } else {
        object["value"] = std::get<std::string>(value_);
    }
    return object;
}

std::optional<BacnetRegisterData> BacnetRegisterData::FromBridge(const BacnetRegModel& model, bool inDevice,
                                                                 const foundation::AbsLogger& logger) {
    auto core = BacnetRegisterDataCore::FromBridge(model, inDevice, logger);
    if (!core) {
        return std::nullopt;
    }
    return BacnetRegisterData(std::move(*core), model.getName());
}

nlohmann::json BacnetRegisterData::ToJson() const {
    nlohmann::json object = BacnetRegisterDataCore::ToJson();
    object["name"] = name_;
    return object;
}

std::optional<BacnetRegisterList> BacnetRegisterList::FromBridge(const std::vector<BacnetRegModel>& models,
                                                                 bool inDevice,
                                                                 const foundation::AbsLogger& logger,
                                                                 bool strict) {
    std::vector<Item> rows;
    rows.reserve(models.size());
    for (const auto& model : models) {
        auto row = BacnetRegisterData::FromBridge(model, inDevice, logger);
        if (!row) {
            // Strict reading ends at the first register that fails, so the ones after it are
            // neither read nor logged.
            if (strict) {
                return std::nullopt;
            }
            continue;
        }
        rows.push_back(std::make_shared<const BacnetRegisterData>(std::move(*row)));
    }
    // The inherited constructor sorts by id, so the order of the models does not matter. No models
    // give an empty list, not an empty optional.
    return BacnetRegisterList(std::move(rows));
}

nlohmann::json BacnetDevicePropertiesData::ToJson() const {
    return {{"deveui", devEui_}, {"devObjInstance", instance_}};
}

}  // namespace qim::panel
