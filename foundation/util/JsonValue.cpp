#include "foundation/util/JsonValue.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace qim::foundation {

namespace {

constexpr std::array<std::string_view, 8> kTypeNames = {"Null",   "False", "True",   "Number",
                                                        "String", "List",  "Object", "Function"};

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

std::int64_t ReadInt64LikeStream(const std::string& text) {
    std::istringstream stream(text);
    std::int64_t value = 0;
    // A stream that finds no digits stores 0; one that overflows stores the nearest limit.
    stream >> value;
    return value;
}

std::int64_t NumberToInt64(const nlohmann::json& number) {
    if (number.is_number_integer() && !number.is_number_unsigned()) {
        return number.get<std::int64_t>();
    }
    if (number.is_number_unsigned()) {
        const auto value = number.get<std::uint64_t>();
        const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return value > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
    }
    // A stream reading "12.7" or "-7.9" stops at the point: the value is truncated towards zero.
    const double value = number.get<double>();
    if (value >= 9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value < -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace

std::string_view JsonTypeName(JsonType type) {
    const auto index = static_cast<std::size_t>(type);
    return index < kTypeNames.size() ? kTypeNames[index] : std::string_view{"Unknown"};
}

JsonValue::JsonValue() : JsonValue(nlohmann::json{}) {}

JsonValue::JsonValue(nlohmann::json json) : root_(std::make_shared<const nlohmann::json>(std::move(json))) {
    node_ = root_.get();
}

JsonValue::JsonValue(std::shared_ptr<const nlohmann::json> root, const nlohmann::json* node)
    : root_(std::move(root)), node_(node) {}

JsonValue JsonValue::Parse(const std::string& text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        return JsonValue(nullptr, nullptr);
    }
    return JsonValue(std::move(parsed));
}

const nlohmann::json& JsonValue::node() const {
    if (node_ == nullptr) {
        Fail("invalid json object");
    }
    return *node_;
}

const nlohmann::json& JsonValue::json() const { return node(); }

JsonType JsonValue::type() const {
    const auto& n = node();
    switch (n.type()) {
        case nlohmann::json::value_t::boolean:
            return n.get<bool>() ? JsonType::True : JsonType::False;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return JsonType::Number;
        case nlohmann::json::value_t::string:
            return JsonType::String;
        case nlohmann::json::value_t::array:
            return JsonType::List;
        case nlohmann::json::value_t::object:
            return JsonType::Object;
        default:
            return JsonType::Null;
    }
}

void JsonValue::requireContainer() const {
    const JsonType t = type();
    if (t != JsonType::Object && t != JsonType::List) {
        Fail("value is not a container");
    }
}

bool JsonValue::has(const std::string& key) const {
    requireContainer();
    return node_->is_object() && node_->contains(key);
}

JsonValue JsonValue::operator[](const std::string& key) const {
    requireContainer();
    if (node_->is_object()) {
        const auto it = node_->find(key);
        if (it != node_->end()) {
            return JsonValue(root_, &*it);
        }
    }
    Fail("cannot find key: " + key);
}

JsonValue JsonValue::operator[](std::size_t index) const {
    requireContainer();
    if (!node_->is_array()) {
        Fail("value is not a list");
    }
    if (index >= node_->size()) {
        Fail("list index out of range: " + std::to_string(index));
    }
    return JsonValue(root_, &(*node_)[index]);
}

std::size_t JsonValue::size() const {
    requireContainer();
    return node_->size();
}

std::vector<std::string> JsonValue::keys() const {
    requireContainer();
    std::vector<std::string> names;
    if (node_->is_object()) {
        for (const auto& item : node_->items()) {
            names.push_back(item.key());
        }
    }
    return names;
}

std::int64_t JsonValue::asInt64() const {
    const JsonType t = type();
    if (t == JsonType::Number) {
        return NumberToInt64(*node_);
    }
    if (t == JsonType::String) {
        return ReadInt64LikeStream(node_->get_ref<const std::string&>());
    }
    Fail("expected number, got: " + std::string(JsonTypeName(t)));
}

double JsonValue::asDouble() const {
    const JsonType t = type();
    if (t != JsonType::Number) {
        Fail("expected number, got: " + std::string(JsonTypeName(t)));
    }
    return node_->get<double>();
}

bool JsonValue::asBool() const {
    const JsonType t = type();
    if (t != JsonType::True && t != JsonType::False) {
        Fail("expected boolean, got: " + std::string(JsonTypeName(t)));
    }
    return t == JsonType::True;
}

std::string JsonValue::asString() const {
    const JsonType t = type();
    if (t != JsonType::String) {
        Fail("expected string, got: " + std::string(JsonTypeName(t)));
    }
    return node_->get<std::string>();
}

}  // namespace qim::foundation
