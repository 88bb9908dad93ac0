#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "bridge/model/ValueType.h"
#include "foundation/logger/AbsLogger.h"

namespace SQLite {
class Column;
}
namespace google::protobuf {
class Value;
}
namespace integration {
class UplinkEvent;
}

namespace qim::foundation {
class JsonValue;
}

namespace qim::bridge::model {

// The storage form of a register value: an integer (booleans as 0 or 1), a double or a text.
using RegisterDbValue = std::variant<int32_t, double, std::string>;

// The value of one register: a boolean, a number or a text, tagged with its ValueType. Every reader
// gives an empty result on input it refuses and logs why on the caller's logger; none throws.
class RegisterValue {
public:
    using Variant = std::variant<bool, double, std::string>;

    // The NUMBER 0.0.
    RegisterValue();
    explicit RegisterValue(bool value);
    explicit RegisterValue(double value);
    explicit RegisterValue(std::string value);
    explicit RegisterValue(const char* value);
    // Both parts unchanged, even when they disagree.
    RegisterValue(ValueType type, Variant value);
    // The given variant, or the type's default (false, 0.0, the empty text; 0.0 for an unknown type).
    RegisterValue(ValueType type, std::optional<Variant> value);

    ValueType getType() const { return type_; }
    const Variant& getValue() const { return value_; }
    bool operator==(const RegisterValue& other) const {
        return type_ == other.type_ && value_ == other.value_;
    }

    bool isBool() const;
    bool isNumber() const;
    bool isString() const;
    // A boolean unchanged, a number true when not 0; empty for a text.
    std::optional<bool> toBool() const;
    bool asBool() const;
    // true 1.0, false 0.0, a number unchanged; empty for a text.
    std::optional<double> toDouble() const;
    double asDouble() const;
    // A number with "%f", a boolean "true" or "false", a text unchanged.
    std::string toString() const;
    // "{ValueType: <n>, data: <toString>}".
    std::string toPrintString() const;
    // The storage form chosen by the type.
    RegisterDbValue toDbValue() const;

    // The value column of table regs, read as the type the value-type number names, in its stored form
    // (the last-seen register keeps its seconds: its age is the servers' business).
    static std::optional<RegisterValue> FromDbColumn(const SQLite::Column& column, int64_t valueTypeNumber,
                                                     const foundation::AbsLogger& logger);

    // The field named key of the decoded object of an uplink; empty without a message when absent.
    static std::optional<RegisterValue> FromUplinkObject(const integration::UplinkEvent& event,
                                                         const std::string& key, ValueType type,
                                                         const foundation::AbsLogger& logger);
    static std::optional<RegisterValue> BoolFromProtobufValue(const google::protobuf::Value& value,
                                                              const std::string& key,
                                                              const foundation::AbsLogger& logger);
    static std::optional<RegisterValue> NumberFromProtobufValue(const google::protobuf::Value& value,
                                                                const std::string& key,
                                                                const foundation::AbsLogger& logger);
    static std::optional<RegisterValue> StringFromProtobufValue(const google::protobuf::Value& value,
                                                                const std::string& key,
                                                                const foundation::AbsLogger& logger);

    // A member of a mapping field ("default_value", "min_value", "max_value").
    static std::optional<RegisterValue> FromJson(const nlohmann::json& object, const std::string& key,
                                                 ValueType type, const foundation::AbsLogger& logger);
    static RegisterValue FromJsonOrDefault(const nlohmann::json& object, const std::string& key,
                                           ValueType type, const foundation::AbsLogger& logger);
    static std::optional<RegisterValue> BoolFromJson(const nlohmann::json& object, const std::string& key,
                                                     const foundation::AbsLogger& logger);
    static std::optional<RegisterValue> NumberFromJson(const nlohmann::json& object, const std::string& key,
                                                       const foundation::AbsLogger& logger);
    static std::optional<RegisterValue> StringFromJson(const nlohmann::json& object, const std::string& key,
                                                       const foundation::AbsLogger& logger);

    // A member of a sensor's REST body.
    static std::optional<RegisterValue> FromSensorJson(const foundation::JsonValue& object,
                                                       const std::string& key, ValueType type,
                                                       const foundation::AbsLogger& logger);
    static std::optional<RegisterValue> BoolFromJson(const foundation::JsonValue& object,
                                                     const std::string& key,
                                                     const foundation::AbsLogger& logger);
    static std::optional<RegisterValue> NumberFromJson(const foundation::JsonValue& object,
                                                       const std::string& key,
                                                       const foundation::AbsLogger& logger);
    static std::optional<RegisterValue> StringFromJson(const foundation::JsonValue& object,
                                                       const std::string& key,
                                                       const foundation::AbsLogger& logger);

    // A cell of a sensor CSV import: a strict boolean word, else the leading number of the text.
    static std::optional<RegisterValue> FromCsvText(const std::string& text,
                                                    const foundation::AbsLogger& logger);
    // BOOL true when not 0, NUMBER the number; other types are refused.
    static std::optional<RegisterValue> FromDouble(ValueType type, double value,
                                                   const foundation::AbsLogger& logger);

private:
    ValueType type_;
    Variant value_;
};

std::ostream& operator<<(std::ostream& os, const RegisterValue& value);

// printf's "%f" of the number (six decimals).
std::string formatFixed(double value);

}  // namespace qim::bridge::model
