#include "apps/panel-server/models/RestRegistersUtil.h"

#include <exception>
#include <stdexcept>
#include <variant>

#include <nlohmann/json.hpp>

#include "foundation/util/JsonValue.h"

namespace qim::panel {

using bridge::model::RegisterModel;

void RestRegistersUtil::RegistersToJson(const std::vector<std::shared_ptr<const RegisterModel>>& registers,
                                        nlohmann::json& object) {
    for (const auto& reg : registers) {
        if (!reg) {
            continue;
        }
        auto& member = object[reg->getCodecKey()];
        if (!member.is_object()) {
            member = nlohmann::json::object();
        }
        WriteValueToJson(reg->getValue(), "value", member);
        member["isMetadata"] = reg->getIsMetadata();
        if (reg->getLatestDownlinkUuid()) {
            member["latestDownlinkUuid"] = *reg->getLatestDownlinkUuid();
        }
    }
}

void RestRegistersUtil::WriteValueToJson(const bridge::model::RegisterValue& value, const std::string& name,
                                         nlohmann::json& object) {
    std::visit([&](const auto& v) { object[name] = v; }, value.getValue());
}

std::optional<std::vector<std::shared_ptr<const RegisterModel>>> RestRegistersUtil::RegistersFromJson(
    const std::string& devEui, const foundation::JsonValue& config,
    const std::vector<bridge::model::Mapping>& mappings, const foundation::AbsLogger& logger) {
    std::vector<std::string> keys;
    try {
        if (config.type() != foundation::JsonType::Object) {
            throw std::runtime_error("value is not an object");
        }
        keys = config.keys();
    } catch (const std::exception& e) {
        logger.debug() << "Error while trying to get the config object keys of a sensor: " << devEui
                       << ". Exception: " << e.what();
        return std::nullopt;
    }
    std::vector<std::shared_ptr<const RegisterModel>> registers;
    for (const auto& key : keys) {
        const auto type = bridge::model::findMappingFieldValueType(mappings, key);
        if (!type) {
            logger.debug()
                << "The config entry with key " << key << " of sensor with DevEUI " << devEui
                << " has a key that is not present in the sensor profile mappings, we don't manage it";
            continue;
        }
        auto reg = RegisterModel::FromSensorConfigJson(devEui, config[key], key, *type, logger);
        if (reg) {
            registers.push_back(std::make_shared<const RegisterModel>(std::move(*reg)));
        }
    }
    return registers;
}

}  // namespace qim::panel
