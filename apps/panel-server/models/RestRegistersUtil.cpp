/*
 * Converts sensor registers to JSON and configuration JSON to registers. Outgoing, RegistersToJson
 * merges each register into an object under its codec key. Incoming, RegistersFromJson looks up
 * the mapping field of each member with FindConfigField and hands both to ConfigRegister, which
 * checks the metadata flag, then the type in TypedValue, then the range in WithinField. A key
 * without a field is skipped, but one refused value discards the whole result. The helpers explain
 * a refusal through a reason text, which goes to the log and to the caller's ConfigRefusal.
 */
#include "apps/panel-server/models/RestRegistersUtil.h"

#include <cmath>
#include <exception>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/RootLogger.h"
#include "bridge/model/MappingField.h"
#include "foundation/util/JsonValue.h"
#include "foundation/util/TimeUtil.h"

namespace qim::panel {

using bridge::model::RegisterModel;

namespace {

using bridge::model::MappingField;
using bridge::model::ModbusNumericType;
using bridge::model::RegisterValue;
using bridge::model::ValueType;

// The first configuration field of the mappings with that key: the one a configuration register of
// the key is written for.
std::shared_ptr<const MappingField> FindConfigField(const std::vector<bridge::model::Mapping>& mappings,
                                                    const std::string& key) {
    // When several mappings configure the same key, the type and limits of the first one decide,
    // even if a later one would accept the value.
    for (const auto& mapping : mappings) {
        for (const auto& field : mapping.getFields()) {
            if (field && field->isConfig() && field->getKey() == key) {
                return field;
            }
        }
    }
    return nullptr;
}

// A number as an operator writes it: 30, not 30.000000.
std::string NumberText(double number) {
    std::ostringstream text;
    // Fifteen significant digits drop the noise of binary fractions: 0.1 stays 0.1, where
    // seventeen digits would show 0.10000000000000001.
    text << std::setprecision(15) << number;
    return text.str();
}

// The range of the Modbus word or words of an integer (or float) numeric type.
std::pair<double, double> NumericRange(ModbusNumericType type) {
    // A double holds all these integer bounds exactly, so the comparison in WithinField is precise
    // at the edges.
    switch (type.value()) {
        case ModbusNumericType::UINT8:
            return {0.0, 255.0};
        case ModbusNumericType::UINT16:
            return {0.0, 65535.0};
        case ModbusNumericType::UINT32:
            return {0.0, 4294967295.0};
        case ModbusNumericType::INT8:
            return {-128.0, 127.0};
        case ModbusNumericType::INT16:
            return {-32768.0, 32767.0};
        case ModbusNumericType::INT32:
            return {-2147483648.0, 2147483647.0};
        case ModbusNumericType::FLOAT:
            break;
    }
    // The lower bound is the negated maximum because numeric_limits<float>::min() is the smallest
    // positive normal number, not the most negative one.
    return {-static_cast<double>(std::numeric_limits<float>::max()),
            static_cast<double>(std::numeric_limits<float>::max())};
}

// The value given for the field, read as its type; empty with the reason when it cannot be used.
std::optional<RegisterValue> TypedValue(const foundation::JsonValue& value, const MappingField& field,
                                        std::string& reason) {
    const std::string& key = field.getKey();
    const auto type = value.type();
    const bool isBool = type == foundation::JsonType::True || type == foundation::JsonType::False;
    switch (field.getValueType().value()) {
        case ValueType::BOOL:
            if (isBool) {
                return RegisterValue(type == foundation::JsonType::True);
            }
            // 0 and 1 as a web form or a spreadsheet writes a switch.
            if (type == foundation::JsonType::Number &&
                (value.asDouble() == 0.0 || value.asDouble() == 1.0)) {
                // Only exactly 0 and 1 get here: 1 becomes true and 0 false, while 0.5 or the text
                // "1" is refused below.
                return RegisterValue(value.asDouble() == 1.0);
            }
            reason = "The value of " + key + " must be true or false";
            return std::nullopt;
        // The number must also be finite, since the limit checks in WithinField would let a NaN
        // through: both of its comparisons are false for NaN.
        case ValueType::NUMBER:
            // A boolean is no number, whatever the limits would make of it.
            if (type == foundation::JsonType::Number && std::isfinite(value.asDouble())) {
                return RegisterValue(value.asDouble());
            }
            reason = "The value of " + key + " must be a number";
            return std::nullopt;
        case ValueType::STRING:
            if (type == foundation::JsonType::String) {
                return RegisterValue(value.asString());
            }
            reason = "The value of " + key + " must be a text";
            return std::nullopt;
    }
    // Each case above returns by itself, so this is reached only for a value type outside the
    // three.
    reason = "The field " + key + " has a value type that cannot be configured";
    return std::nullopt;
}

// Whether a number lies within the field's limits and fits its Modbus register; the reason otherwise.
bool WithinField(double number, const MappingField& field, std::string& reason) {
    const std::string& key = field.getKey();
    const auto& min = field.getMinValue();
    const auto& max = field.getMaxValue();
    // A limit that is absent or not a number does not restrict. The limits themselves are allowed:
    // with 10 and 60, 60 passes and 60.5 is refused.
    const bool belowMin = min && min->isNumber() && number < min->asDouble();
    const bool aboveMax = max && max->isNumber() && number > max->asDouble();
    if (belowMin || aboveMax) {
        // When both limits are known the message gives the whole range, whichever side was missed.
        if (min && max && min->isNumber() && max->isNumber()) {
            reason = "The value of " + key + " must lie between " + NumberText(min->asDouble()) + " and " +
                     NumberText(max->asDouble());
        } else if (belowMin) {
            reason = "The value of " + key + " must be at least " + NumberText(min->asDouble());
        } else {
            reason = "The value of " + key + " must be at most " + NumberText(max->asDouble());
        }
        return false;
    }
    if (const auto& modbus = field.getModbus()) {
        // The register holds the value times the factor, so that product has to fit, not the value
        // given. With factor 10 and INT16, 3000 becomes 30000 and passes, while 4000 becomes 40000
        // and is refused although 4000 itself would fit.
        const double raw = number * static_cast<double>(modbus->getFactor().getValue());
        const auto [low, high] = NumericRange(field.getNumericType());
        // Written as a negated "in range" so that a NaN product, for which both comparisons are
        // false, is refused too.
        if (!(raw >= low && raw <= high)) {
            reason = "The value of " + key + " does not fit its " +
                     ModbusNumericType::ToString(field.getNumericType()) + " register";
            return false;
        }
    }
    return true;
}

// The configuration register of one member of "config": {"value": v, "isMetadata": b} or the bare v.
std::optional<RegisterModel> ConfigRegister(const std::string& devEui, const foundation::JsonValue& entry,
                                            const MappingField& field, std::string& reason) {
    const std::string& key = field.getKey();
    // Starts out as the bare form; an object replaces it with its "value" member. An object is
    // therefore always taken as the wrapped form and must have that member.
    foundation::JsonValue value = entry;
    bool isMetadata = false;
    if (entry.type() == foundation::JsonType::Object) {
        if (!entry.has("value")) {
            reason = "The value of " + key + " is missing";
            return std::nullopt;
        }
        value = entry["value"];
        if (entry.has("isMetadata")) {
            const auto flag = entry["isMetadata"].type();
            if (flag != foundation::JsonType::True && flag != foundation::JsonType::False) {
                reason = "isMetadata of " + key + " must be true or false";
                return std::nullopt;
            }
            isMetadata = flag == foundation::JsonType::True;
        }
    }
    // A bare value, or an object without the flag, counts as isMetadata false, so a field marked
    // as metadata is accepted only when the entry says true.
    if (isMetadata != field.getIsMetadata()) {
        reason = key + " is a configuration value, not metadata";
        return std::nullopt;
    }
    auto typed = TypedValue(value, field, reason);
    if (!typed) {
        return std::nullopt;
    }
    // Limits concern numbers only; a switch sent as 1 has already been turned into a boolean by
    // TypedValue.
    if (typed->isNumber() && !WithinField(typed->asDouble(), field, reason)) {
        return std::nullopt;
    }
    return RegisterModel(devEui, key, isMetadata, true, std::move(*typed), "",
                         bridge::model::RegisterValueUnit());
}

}  // namespace

void RestRegistersUtil::RegistersToJson(const std::vector<std::shared_ptr<const RegisterModel>>& registers,
                                        nlohmann::json& object) {
    // Taken once, so that all registers of the call are served for the same instant.
    const auto now = foundation::TimeUtil::Now();
    const auto logger = RootLogger::Get();
    for (const auto& reg : registers) {
        if (!reg) {
            continue;
        }
        // Creates the member when it is absent and otherwise reuses it, so an existing object
        // keeps its other members. If two registers share a codec key, the later one overwrites
        // "value" and "isMetadata", but a "latestDownlinkUuid" of the earlier one stays when the
        // later has none.
        auto& member = object[reg->getCodecKey()];
        if (!member.is_object()) {
            member = nlohmann::json::object();
        }
        WriteValueToJson(reg->servedValue(now, *logger), "value", member);
        member["isMetadata"] = reg->getIsMetadata();
        if (reg->getLatestDownlinkUuid()) {
            member["latestDownlinkUuid"] = *reg->getLatestDownlinkUuid();
        }
    }
}

void RestRegistersUtil::WriteValueToJson(const bridge::model::RegisterValue& value, const std::string& name,
                                         nlohmann::json& object) {
    // Each alternative of the variant is written as its own JSON type. A new alternative must be
    // convertible to nlohmann::json, or this line no longer compiles.
    std::visit([&](const auto& v) { object[name] = v; }, value.getValue());
}

std::optional<std::vector<std::shared_ptr<const RegisterModel>>> RestRegistersUtil::RegistersFromJson(
    const std::string& devEui, const foundation::JsonValue& config,
    const std::vector<bridge::model::Mapping>& mappings, const foundation::AbsLogger& logger,
    ConfigRefusal* refusal) {
    std::vector<std::string> keys;
    try {
        if (config.type() != foundation::JsonType::Object) {
            // Thrown to the catch just below, so that a wrong type and a failure while reading the
            // keys share one log line and one way out.
            throw std::runtime_error("value is not an object");
        }
        keys = config.keys();
    } catch (const std::exception& e) {
        logger.debug() << "Error while trying to get the config object keys of a sensor: " << devEui
                       << ". Exception: " << e.what();
        // refusal is left untouched here, because no single key is to blame; it is filled only
        // when an entry is refused.
        return std::nullopt;
    }
    std::vector<std::shared_ptr<const RegisterModel>> registers;
    for (const auto& key : keys) {
        const auto field = FindConfigField(mappings, key);
        if (!field) {
            logger.debug()
                << "The config entry with key " << key << " of sensor with DevEUI " << devEui
                << " has a key that is not present in the sensor profile mappings, we don't manage it";
            // Skipping is not a refusal: an empty config, or one with unknown keys only, gives an
            // empty list and not an empty optional.
            continue;
        }
        std::string reason;
        auto reg = ConfigRegister(devEui, config[key], *field, reason);
        if (!reg) {
            logger.debug() << "The config entry with key " << key << " of sensor with DevEUI " << devEui
                           << " is refused: " << reason;
            // The caller may pass null when it does not need the key and the reason.
            if (refusal) {
                *refusal = ConfigRefusal{key, reason};
            }
            // Registers already built are dropped, so a config is applied whole or not at all: if
            // the second of two entries is refused, the first is not returned either.
            return std::nullopt;
        }
        registers.push_back(std::make_shared<const RegisterModel>(std::move(*reg)));
    }
    return registers;
}

}  // namespace qim::panel
