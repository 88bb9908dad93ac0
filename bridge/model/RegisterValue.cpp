#include "bridge/model/RegisterValue.h"

#include <SQLiteCpp/Column.h>
#include <google/protobuf/struct.pb.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

#include "foundation/util/JsonUtil.h"
#include "foundation/util/NumberUtil.h"
#include "foundation/util/StringUtil.h"
#include "integration/integration.pb.h"

// GCC 12 takes the text alternative of a freshly moved variant for uninitialised when it inlines the
// move into an optional (a known false positive of -Wmaybe-uninitialized on std::variant).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace qim::bridge::model {

namespace {

// NUMBER has no case of its own and shares the default branch with tags outside the enum, so a
// type added later would start as 0.0 until it gets a case here.
RegisterValue::Variant defaultVariant(ValueType type) {
    switch (type.value()) {
        case ValueType::BOOL:
            return false;
        case ValueType::STRING:
            return std::string();
        default:
            return 0.0;
    }
}

// The kind is logged as the number of the oneof case, which in protobuf equals the field number in
// Value: a text sent for a BOOL register shows as (3), a null as (1).
void logKindRefusal(const char* reader, const google::protobuf::Value& value, const std::string& key,
                    const foundation::AbsLogger& logger) {
    auto line = logger.warn();
    line << reader << ": key '" << key << "' with kind case: ";
    if (value.kind_case() == google::protobuf::Value::KIND_NOT_SET) {
        line << "(kind not set)";
    } else {
        line << "(" << static_cast<int>(value.kind_case()) << ")";
    }
}

// A NaN number is no value: the register keeps the one it has.
bool refuseNan(const char* reader, double number, const std::string& key,
               const foundation::AbsLogger& logger) {
    // True means refused and already logged, so the caller only has to return an empty result.
    // Infinity is not NaN and passes.
    if (!std::isnan(number)) {
        return false;
    }
    logger.warn() << reader << ": key '" << key << "' holds NaN, which is not a number";
    return true;
}

void logUnsupportedType(ValueType type, const foundation::AbsLogger& logger) {
    logger.error() << "Unsupported ValueType enum value: " << ValueType::ToString(type);
}

// An array, a number or a null in place of the object counts as lacking the member. A member that
// exists but is null counts as present, and the type checks of the readers refuse it later.
bool hasMember(const nlohmann::json& object, const std::string& key) {
    return object.is_object() && object.contains(key);
}

}  // namespace

// Formats in two passes: the first snprintf writes nothing and returns the length needed, the
// second fills a buffer of that size. A small fixed buffer would not do, as "%f" writes out all
// the digits before the point and 1e300 takes more than 300 characters. For 1.5 the length is 8,
// the buffer 9 and the result "1.500000".
std::string formatFixed(double value) {
    const int length = std::snprintf(nullptr, 0, "%f", value);
    // snprintf reports an error as a negative length, which the cast to size_t below would turn
    // into a huge buffer size.
    if (length <= 0) {
        return {};
    }
    // One character more for the terminating zero, which snprintf writes and the returned text
    // leaves out.
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::snprintf(buffer.data(), buffer.size(), "%f", value);
    return std::string(buffer.data(), static_cast<size_t>(length));
}

// The constructors that take a single value set the tag and the variant together, so the two agree
// from the start. The readers below rely on this and choose the tag simply by the C++ type they
// pass.
RegisterValue::RegisterValue() : type_(ValueType::NUMBER), value_(0.0) {}
RegisterValue::RegisterValue(bool value) : type_(ValueType::BOOL), value_(value) {}
RegisterValue::RegisterValue(double value) : type_(ValueType::NUMBER), value_(value) {}
RegisterValue::RegisterValue(std::string value) : type_(ValueType::STRING), value_(std::move(value)) {}
// Without this overload a string literal would go to the bool constructor, because C++ prefers the
// built-in pointer-to-bool conversion over the one to std::string, and "abc" would become BOOL
// true.
RegisterValue::RegisterValue(const char* value) : RegisterValue(std::string(value)) {}
RegisterValue::RegisterValue(ValueType type, Variant value) : type_(type), value_(std::move(value)) {}
RegisterValue::RegisterValue(ValueType type, std::optional<Variant> value)
    : type_(type), value_(value ? std::move(*value) : defaultVariant(type)) {}

// The indexes are the positions in Variant, so reordering its alternatives would break these three
// tests without a compile error. Tag and alternative must both match: a BOOL tag around a double
// is neither isBool nor isNumber.
bool RegisterValue::isBool() const { return type_ == ValueType::BOOL && value_.index() == 0; }
bool RegisterValue::isNumber() const { return type_ == ValueType::NUMBER && value_.index() == 1; }
bool RegisterValue::isString() const { return type_ == ValueType::STRING && value_.index() == 2; }

// Looks only at the alternative held and ignores the tag, so a number under a BOOL tag converts
// too. A text is not parsed, not even "true".
std::optional<bool> RegisterValue::toBool() const {
    if (const bool* b = std::get_if<bool>(&value_)) {
        return *b;
    }
    if (const double* d = std::get_if<double>(&value_)) {
        // Any fraction counts, so 0.5 is true; -0.0 equals 0.0 and is false.
        return *d != 0.0;
    }
    return std::nullopt;
}

// A text gives false here, so a caller that must tell "false" from "not convertible" needs toBool.
bool RegisterValue::asBool() const { return toBool().value_or(false); }

std::optional<double> RegisterValue::toDouble() const {
    if (const bool* b = std::get_if<bool>(&value_)) {
        return *b ? 1.0 : 0.0;
    }
    if (const double* d = std::get_if<double>(&value_)) {
        return *d;
    }
    return std::nullopt;
}

double RegisterValue::asDouble() const { return toDouble().value_or(0.0); }

std::string RegisterValue::toString() const {
    if (const bool* b = std::get_if<bool>(&value_)) {
        return *b ? "true" : "false";
    }
    if (const double* d = std::get_if<double>(&value_)) {
        return formatFixed(*d);
    }
    // Booleans and numbers have returned above, which leaves the text alternative for std::get.
    return std::get<std::string>(value_);
}

// The type comes from the tag and the data from the variant, so a value whose parts disagree can
// be recognised in a log line.
std::string RegisterValue::toPrintString() const {
    return "{ValueType: " + std::to_string(type_.number()) + ", data: " + toString() + "}";
}

RegisterDbValue RegisterValue::toDbValue() const {
    switch (type_.value()) {
        case ValueType::BOOL:
            return static_cast<int32_t>(toBool().value_or(false) ? 1 : 0);
        case ValueType::NUMBER:
            return asDouble();
        case ValueType::STRING:
            return toString();
    }
    // Reached only by a tag that matches none of the cases above.
    return 0.0;
}

// The type number is resolved first because it decides how the column is read. SQLite converts a
// cell to the type requested instead of failing, so a cell stored in another form gives no message
// here: a NULL reads as 0, and so does a text without a leading number.
std::optional<RegisterValue> RegisterValue::FromDbColumn(const SQLite::Column& column,
                                                         int64_t valueTypeNumber,
                                                         const foundation::AbsLogger& logger) {
    const auto type = ValueType::FromDbValue(valueTypeNumber, logger);
    if (!type) {
        logger.error() << "Unsupported value type for DB value extraction: " << valueTypeNumber;
        return std::nullopt;
    }
    switch (type->value()) {
        case ValueType::BOOL:
            return RegisterValue(column.getInt64() != 0);
        case ValueType::NUMBER:
            return RegisterValue(column.getDouble());
        case ValueType::STRING:
            // The pointer belongs to SQLite and is valid only until the statement moves on, so the
            // text is copied at once. A NULL cell gives the empty text.
            return RegisterValue(std::string(column.getText()));
    }
    return std::nullopt;
}

std::optional<RegisterValue> RegisterValue::FromUplinkObject(const integration::UplinkEvent& event,
                                                             const std::string& key, ValueType type,
                                                             const foundation::AbsLogger& logger) {
    // An uplink without a decoded object is treated like one that lacks the key: an empty result
    // and no log line.
    if (!event.has_object()) {
        return std::nullopt;
    }
    const auto& fields = event.object().fields();
    // Only an absent key ends quietly. A field that is present but null goes on to the reader for
    // the type, which refuses it with a warning.
    const auto it = fields.find(key);
    if (it == fields.end()) {
        return std::nullopt;
    }
    switch (type.value()) {
        case ValueType::BOOL:
            return BoolFromProtobufValue(it->second, key, logger);
        case ValueType::NUMBER:
            return NumberFromProtobufValue(it->second, key, logger);
        case ValueType::STRING:
            return StringFromProtobufValue(it->second, key, logger);
    }
    logUnsupportedType(type, logger);
    return std::nullopt;
}

// Takes booleans and numbers. A text is refused even when it says "true", as are nulls, structs
// and lists.
std::optional<RegisterValue> RegisterValue::BoolFromProtobufValue(const google::protobuf::Value& value,
                                                                  const std::string& key,
                                                                  const foundation::AbsLogger& logger) {
    switch (value.kind_case()) {
        case google::protobuf::Value::kBoolValue:
            return RegisterValue(value.bool_value());
        case google::protobuf::Value::kNumberValue:
            // Must come before the comparison below: NaN is unequal to everything, so NaN != 0.0
            // would make the register true.
            if (refuseNan("BoolFromProtobufValue", value.number_value(), key, logger)) {
                return std::nullopt;
            }
            return RegisterValue(value.number_value() != 0.0);
        default:
            logKindRefusal("BoolFromProtobufValue", value, key, logger);
            return std::nullopt;
    }
}

// A boolean field can feed a NUMBER register, as 1.0 or 0.0; a text is not parsed, so "21.5" is
// refused.
std::optional<RegisterValue> RegisterValue::NumberFromProtobufValue(const google::protobuf::Value& value,
                                                                    const std::string& key,
                                                                    const foundation::AbsLogger& logger) {
    switch (value.kind_case()) {
        case google::protobuf::Value::kBoolValue:
            return RegisterValue(value.bool_value() ? 1.0 : 0.0);
        case google::protobuf::Value::kNumberValue:
            // A NaN let in here would make the value unequal even to itself, since operator==
            // compares the doubles.
            if (refuseNan("NumberFromProtobufValue", value.number_value(), key, logger)) {
                return std::nullopt;
            }
            return RegisterValue(value.number_value());
        default:
            logKindRefusal("NumberFromProtobufValue", value, key, logger);
            return std::nullopt;
    }
}

// The widest of the three protobuf readers: scalars of each kind but null become text. Numbers get
// the same six decimals as in toString, so 21 arrives as "21.000000".
std::optional<RegisterValue> RegisterValue::StringFromProtobufValue(const google::protobuf::Value& value,
                                                                    const std::string& key,
                                                                    const foundation::AbsLogger& logger) {
    switch (value.kind_case()) {
        case google::protobuf::Value::kBoolValue:
            return RegisterValue(std::string(value.bool_value() ? "true" : "false"));
        case google::protobuf::Value::kNumberValue:
            return RegisterValue(formatFixed(value.number_value()));
        case google::protobuf::Value::kStringValue:
            return RegisterValue(value.string_value());
        default:
            logKindRefusal("StringFromProtobufValue", value, key, logger);
            return std::nullopt;
    }
}

std::optional<RegisterValue> RegisterValue::FromJson(const nlohmann::json& object, const std::string& key,
                                                     ValueType type, const foundation::AbsLogger& logger) {
    // Tested before the dispatch so that a member left out costs only a debug line; the readers
    // for the single types log the same case as an error.
    if (!hasMember(object, key)) {
        logger.debug() << "Missing field: " << key;
        return std::nullopt;
    }
    switch (type.value()) {
        case ValueType::BOOL:
            return BoolFromJson(object, key, logger);
        case ValueType::NUMBER:
            return NumberFromJson(object, key, logger);
        case ValueType::STRING:
            return StringFromJson(object, key, logger);
    }
    logUnsupportedType(type, logger);
    return std::nullopt;
}

// A missing member and a refused one end the same way: the text "abc" for a NUMBER gives 0.0,
// after the reader's warning. The caller therefore cannot tell a default from a value that was
// really given.
RegisterValue RegisterValue::FromJsonOrDefault(const nlohmann::json& object, const std::string& key,
                                               ValueType type, const foundation::AbsLogger& logger) {
    if (auto value = FromJson(object, key, type, logger)) {
        return *value;
    }
    // The empty optional is spelled out with its type to select the constructor that fills in the
    // type's default.
    return RegisterValue(type, std::optional<Variant>());
}

namespace {

// The skeleton of the three mapping readers: the member must exist, and anything the conversion throws
// is logged under the reader's name ("BoolFromJson: ...") followed by what was not extracted.
template <typename Convert>
std::optional<RegisterValue> ReadMappingMember(const nlohmann::json& object, const std::string& key,
                                               const foundation::AbsLogger& logger, const char* reader,
                                               const char* kind, Convert convert) {
    // Repeats the test made in FromJson because the readers for the single types are public and
    // can be called directly.
    if (!hasMember(object, key)) {
        logger.error() << "Missing field: " << key;
        return std::nullopt;
    }
    try {
        return convert(object.at(key));
    } catch (const std::exception& e) {
        logger.error() << reader << ": " << e.what();
        logger.warn() << "Failed to extract " << kind << " value for key '" << key << "'";
        return std::nullopt;
    }
}

}  // namespace

std::optional<RegisterValue> RegisterValue::BoolFromJson(const nlohmann::json& object, const std::string& key,
                                                         const foundation::AbsLogger& logger) {
    return ReadMappingMember(
        object, key, logger, "BoolFromJson", "boolean",
        [&](const nlohmann::json& member) -> std::optional<RegisterValue> {
            if (member.is_boolean()) {
                return RegisterValue(member.get<bool>());
            }
            // True for signed and unsigned integers alike; a fractional number such as 2.5 goes to
            // the float branch instead.
            if (member.is_number_integer()) {
                // An integer keeps its low 32 bits, as a 32-bit read of it does.
                const auto low = static_cast<uint32_t>(member.get<uint64_t>());
                // For example, 4294967296 is 2^32, its low 32 bits are all 0 and it reads as
                // false; -1 wraps to all ones and reads as true.
                return RegisterValue(low != 0);
            }
            if (member.is_number_float()) {
                // A float is not compared with 0.0 directly but after passing through
                // SaturateToInt32, so that function decides which small fractions count as true.
                return RegisterValue(foundation::NumberUtil::SaturateToInt32(member.get<double>()) != 0);
            }
            // Texts, nulls, arrays and objects end here; a quoted "true" is not taken for a
            // boolean.
            logger.warn() << "Invalid type for default value key '" << key << "'";
            return std::nullopt;
        });
}

std::optional<RegisterValue> RegisterValue::NumberFromJson(const nlohmann::json& object,
                                                           const std::string& key,
                                                           const foundation::AbsLogger& logger) {
    return ReadMappingMember(object, key, logger, "NumberFromJson", "double",
                             [&](const nlohmann::json& member) -> std::optional<RegisterValue> {
                                 // JSON booleans are not numbers to nlohmann, so true is refused
                                 // here, while the uplink and REST readers turn it into 1.0.
                                 // Integers become doubles, which are exact up to 2^53.
                                 if (member.is_number()) {
                                     return RegisterValue(member.get<double>());
                                 }
                                 logger.warn() << "Expected number for key '" << key << "'";
                                 return std::nullopt;
                             });
}

std::optional<RegisterValue> RegisterValue::StringFromJson(const nlohmann::json& object,
                                                           const std::string& key,
                                                           const foundation::AbsLogger& logger) {
    return ReadMappingMember(object, key, logger, "StringFromJson", "string",
                             [&](const nlohmann::json& member) -> std::optional<RegisterValue> {
                                 // Stricter than the uplink and REST readers, which format numbers
                                 // and booleans as text: here "5" is kept and a bare 5 is refused.
                                 if (member.is_string()) {
                                     return RegisterValue(member.get<std::string>());
                                 }
                                 logger.warn() << "Expected string for key '" << key << "'";
                                 return std::nullopt;
                             });
}

namespace {

// The member named key of a REST body, or empty after WARN "Missing field: ". A body that is not an
// object (or failed to parse) is reported with the reader's error text.
std::optional<foundation::JsonValue> sensorMember(const foundation::JsonValue& object, const std::string& key,
                                                  const foundation::AbsLogger& logger) {
    try {
        if (!object.has(key)) {
            logger.warn() << "Missing field: " << key;
            return std::nullopt;
        }
        return object[key];
    } catch (const std::exception& e) {
        logger.warn() << "Error parsing JSON field '" << key << "': " << e.what();
        return std::nullopt;
    }
}

int jsonTypeNumber(foundation::JsonType type) { return static_cast<int>(type); }

// A boolean or number register from a REST body: false and true read as 0 and 1, a number as itself,
// and make turns that into the register's value; any other JSON type is refused. what names the
// register's type in the log lines ("boolean", "number").
template <class Make>
std::optional<RegisterValue> boolOrNumberFromSensorJson(const foundation::JsonValue& object,
                                                        const std::string& key,
                                                        const foundation::AbsLogger& logger, const char* what,
                                                        Make make) {
    // A missing member has already been logged by sensorMember, so an empty result is passed on
    // without a second message.
    const auto member = sensorMember(object, key, logger);
    if (!member) {
        return std::nullopt;
    }
    const auto type = foundation::JsonUtil::GetType(*member, logger);
    switch (type) {
        case foundation::JsonType::False:
            // Booleans take the number path so that make alone fixes the register's type: for
            // true, make(1.0) gives BOOL true in the boolean reader and NUMBER 1.0 in the number
            // reader.
            return make(0.0);
        case foundation::JsonType::True:
            return make(1.0);
        case foundation::JsonType::Number:
            // The type found does not guarantee that the conversion succeeds; an exception from it
            // becomes an empty result for this one key.
            try {
                return make(member->asDouble());
            } catch (const std::exception& e) {
                logger.debug() << "Error while trying to parse a JSON value for sensor: " << e.what();
                logger.warn() << "Failed to extract " << what << " value for key '" << key << "'";
                return std::nullopt;
            }
        default:
            logger.warn() << "JSON register value is not a number or boolean. Type: '" << jsonTypeNumber(type)
                          << "' is not supported for " << what << " conversion";
            return std::nullopt;
    }
}

}  // namespace

std::optional<RegisterValue> RegisterValue::FromSensorJson(const foundation::JsonValue& object,
                                                           const std::string& key, ValueType type,
                                                           const foundation::AbsLogger& logger) {
    // Only a test for presence, whose result is dropped; the reader called below looks the member
    // up again because it can also be used on its own. A missing member is still logged just once,
    // since the reader is then not reached.
    if (!sensorMember(object, key, logger)) {
        return std::nullopt;
    }
    switch (type.value()) {
        case ValueType::BOOL:
            // The JsonValue argument selects the REST overloads, not the nlohmann ones of the same
            // name, whose rules differ: a NUMBER register accepts true here but not in a mapping.
            return BoolFromJson(object, key, logger);
        case ValueType::NUMBER:
            return NumberFromJson(object, key, logger);
        case ValueType::STRING:
            return StringFromJson(object, key, logger);
    }
    logUnsupportedType(type, logger);
    return std::nullopt;
}

std::optional<RegisterValue> RegisterValue::BoolFromJson(const foundation::JsonValue& object,
                                                         const std::string& key,
                                                         const foundation::AbsLogger& logger) {
    // The whole double is compared, so 4294967296 is true here although the mapping reader, which
    // keeps the low 32 bits, reads it as false.
    return boolOrNumberFromSensorJson(object, key, logger, "boolean",
                                      [](double number) { return RegisterValue(number != 0.0); });
}

std::optional<RegisterValue> RegisterValue::NumberFromJson(const foundation::JsonValue& object,
                                                           const std::string& key,
                                                           const foundation::AbsLogger& logger) {
    return boolOrNumberFromSensorJson(object, key, logger, "number",
                                      [](double number) { return RegisterValue(number); });
}

// Has a switch of its own instead of using boolOrNumberFromSensorJson, because it also accepts
// texts and needs booleans as words, not as 0 and 1.
std::optional<RegisterValue> RegisterValue::StringFromJson(const foundation::JsonValue& object,
                                                           const std::string& key,
                                                           const foundation::AbsLogger& logger) {
    const auto member = sensorMember(object, key, logger);
    if (!member) {
        return std::nullopt;
    }
    const auto type = foundation::JsonUtil::GetType(*member, logger);
    switch (type) {
        case foundation::JsonType::False:
            return RegisterValue(std::string("false"));
        case foundation::JsonType::True:
            return RegisterValue(std::string("true"));
        case foundation::JsonType::Number:
            try {
                // Uses the same format as toString, so a REST number 5 becomes the text
                // "5.000000", not "5".
                return RegisterValue(formatFixed(member->asDouble()));
            } catch (const std::exception& e) {
                logger.debug() << "Error while trying to parse a JSON value for sensor: " << e.what();
                logger.warn() << "Failed to extract string value for key '" << key << "'";
                return std::nullopt;
            }
        case foundation::JsonType::String:
            try {
                return RegisterValue(member->asString());
            } catch (const std::exception& e) {
                logger.error() << "StringFromJson: " << e.what();
                logger.warn() << "Failed to extract string value for key '" << key << "'";
                return std::nullopt;
            }
        default:
            logger.warn() << "JSON register value is not a string, number or boolean. Type: '"
                          << jsonTypeNumber(type) << "' is not supported for string conversion";
            return std::nullopt;
    }
}

std::optional<RegisterValue> RegisterValue::FromCsvText(const std::string& text,
                                                        const foundation::AbsLogger& logger) {
    // Words must be tried first, because std::stod throws on a cell such as "true". The content
    // alone decides the type: the result is BOOL or NUMBER, and a cell that is neither is refused,
    // not kept as a text.
    if (const auto word = foundation::StringUtil::ParseBool(text, true)) {
        return RegisterValue(*word);
    }
    try {
        // Skips leading blanks and stops at the first character that does not fit, so "12.5abc"
        // gives 12.5. It throws when there is no number at the start or when the number does not
        // fit a double, as with "1e999"; both end in the handler below.
        const double number = std::stod(text);
        // std::stod accepts the word "nan" without throwing, so the handler below would not catch
        // it.
        if (std::isnan(number)) {
            logger.warn() << "CSV column " << text << " holds NaN, which is not a number";
            return std::nullopt;
        }
        return RegisterValue(number);
    } catch (const std::exception& e) {
        logger.warn() << "Error while trying to parse a double value from CSV column: " << text
                      << ". Exception: " << e.what();
        return std::nullopt;
    }
}

// The constructor chosen by the argument sets the tag: the comparison gives a bool and so BOOL,
// the plain double gives NUMBER. STRING shares the default branch with unknown types, so no number
// is formatted as text here.
std::optional<RegisterValue> RegisterValue::FromDouble(ValueType type, double value,
                                                       const foundation::AbsLogger& logger) {
    switch (type.value()) {
        case ValueType::BOOL:
            return RegisterValue(value != 0.0);
        case ValueType::NUMBER:
            return RegisterValue(value);
        default:
            logger.error() << "Unsupported value type enum: " << ValueType::ToString(type);
            return std::nullopt;
    }
}

// Numbers are printed with six decimals, so 0.0000001 and 0.0 look alike in a log although
// operator== tells them apart.
std::ostream& operator<<(std::ostream& os, const RegisterValue& value) {
    return os << "RegisterValue: " << value.toPrintString();
}

}  // namespace qim::bridge::model
