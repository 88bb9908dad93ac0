#include "foundation/util/JsonValue.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace qim::foundation {

namespace {

constexpr std::array<std::string_view, 8> kTypeNames = {"Null",   "False", "True",   "Number",
                                                        "String", "List",  "Object", "Function"};

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

std::int64_t Clamped(double value) {
    if (value >= 9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value < -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    // Toward zero, as a stream reading "12.7" stops at the point.
    return static_cast<std::int64_t>(value);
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
    return Clamped(number.get<double>());
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number a text spells, the way a web form sends a number field: white space around it, a sign,
// digits, then an optional fraction and exponent, and nothing else. A whole number beyond the range
// gives the nearest limit, a fraction is cut toward zero.
std::optional<std::int64_t> SpelledInt64(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t last = text.find_last_not_of(" \t\n\v\f\r");
    const char* const begin = text.data() + first;
    const char* const end = text.data() + last + 1;
    const char* at = begin;
    const bool negative = *at == '-';
    if (*at == '-' || *at == '+') {
        ++at;
    }
    const char* const digits = at;
    const auto skipDigits = [&] {
        const char* from = at;
        while (at != end && IsDigit(*at)) {
            ++at;
        }
        return at != from;
    };
    if (!skipDigits()) {
        return std::nullopt;
    }
    // Whether the digits before any point are all zeros, and the exponent's sign: what tells a number
    // too small for a double from one too large.
    const bool zeroUnits = std::all_of(digits, at, [](char c) { return c == '0'; });
    bool whole = true;
    bool negativeExponent = false;
    if (at != end && *at == '.') {
        ++at;
        whole = false;
        if (!skipDigits()) {
            return std::nullopt;
        }
    }
    if (at != end && (*at == 'e' || *at == 'E')) {
        ++at;
        whole = false;
        if (at != end && (*at == '-' || *at == '+')) {
            negativeExponent = *at == '-';
            ++at;
        }
        if (!skipDigits()) {
            return std::nullopt;
        }
    }
    if (at != end) {
        return std::nullopt;
    }
    const std::int64_t limit =
        negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    if (whole) {
        std::int64_t value = 0;
        // from_chars takes a minus sign but no plus sign.
        const auto [stop, error] = std::from_chars(negative ? digits - 1 : digits, end, value);
        if (error == std::errc::result_out_of_range) {
            return limit;
        }
        return stop == end ? std::optional<std::int64_t>(value) : std::nullopt;
    }
    double value = 0;
    const auto [stop, error] = std::from_chars(digits, end, value);
    if (error == std::errc::result_out_of_range) {
        return zeroUnits || negativeExponent ? 0 : limit;
    }
    if (stop != end) {
        return std::nullopt;
    }
    return Clamped(negative ? -value : value);
}

}  // namespace

struct JsonValue::Document {
    explicit Document(nlohmann::json value) : root(std::move(value)) {}

    nlohmann::json root;
    // The member names of every object of the text, in the text's order, keyed by the object's storage
    // (which stays where it is while the tree grows); the names point into the object's own keys.
    std::unordered_map<const nlohmann::json::object_t*, std::vector<const std::string*>> memberOrder;
};

namespace {

// Builds the tree of a text like nlohmann's own parser (a repeated name keeps its last value), records
// the order of each object's members and gives up at the first container past the depth limit. The
// parser itself keeps its state on the heap, so no depth makes it recurse.
class DocumentBuilder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    explicit DocumentBuilder(JsonValue::Document& document) : document_(document) {}

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool value) { return put(value) != nullptr; }
    bool number_integer(number_integer_t value) { return put(value) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return put(value) != nullptr; }
    bool number_float(number_float_t value, const string_t&) { return put(value) != nullptr; }
    bool string(string_t& value) { return put(std::move(value)) != nullptr; }
    bool binary(binary_t& value) { return put(nlohmann::json::binary(std::move(value))) != nullptr; }

    bool start_object(std::size_t) {
        if (tooDeep()) {
            return false;
        }
        nlohmann::json* node = put(nlohmann::json::object());
        // The storage of an object dropped for a repeated name may be reused: start afresh.
        document_.memberOrder[node->get_ptr<nlohmann::json::object_t*>()].clear();
        open_.push_back(node);
        return true;
    }
    bool key(string_t& name) {
        auto* object = open_.back()->get_ptr<nlohmann::json::object_t*>();
        const auto [it, inserted] = object->emplace(std::move(name), nullptr);
        if (inserted) {
            document_.memberOrder[object].push_back(&it->first);
        }
        member_ = &it->second;
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (tooDeep()) {
            return false;
        }
        open_.push_back(put(nlohmann::json::array()));
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        error_ = error.what();
        return false;
    }

    // Why the text was refused.
    const std::string& error() const { return error_; }

private:
    bool tooDeep() {
        if (open_.size() < JsonValue::kMaxDepth) {
            return false;
        }
        error_ = "nested deeper than " + std::to_string(JsonValue::kMaxDepth) + " levels";
        return true;
    }

    // Places a value where the text puts it: the root, the end of the open list or the member just named.
    // Only the innermost open container grows, so the pointers to the outer ones stay valid.
    nlohmann::json* put(nlohmann::json value) {
        if (open_.empty()) {
            document_.root = std::move(value);
            return &document_.root;
        }
        nlohmann::json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    JsonValue::Document& document_;
    std::vector<nlohmann::json*> open_;
    nlohmann::json* member_ = nullptr;
    std::string error_;
};

}  // namespace

std::string_view JsonTypeName(JsonType type) {
    const auto index = static_cast<std::size_t>(type);
    return index < kTypeNames.size() ? kTypeNames[index] : std::string_view{"Unknown"};
}

JsonValue::JsonValue() : JsonValue(nlohmann::json{}) {}

JsonValue::JsonValue(nlohmann::json json) : root_(std::make_shared<const Document>(std::move(json))) {
    node_ = &root_->root;
}

JsonValue::JsonValue(std::shared_ptr<const Document> root, const nlohmann::json* node)
    : root_(std::move(root)), node_(node) {}

JsonValue JsonValue::Parse(const std::string& text, std::string* error) {
    auto document = std::make_shared<Document>(nlohmann::json());
    DocumentBuilder builder(*document);
    if (!nlohmann::json::sax_parse(text, &builder)) {
        if (error != nullptr) {
            *error = builder.error();
        }
        return JsonValue(nullptr, nullptr);
    }
    const nlohmann::json* root = &document->root;
    return JsonValue(std::move(document), root);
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
    if (!node_->is_object()) {
        return names;
    }
    const auto* object = node_->get_ptr<const nlohmann::json::object_t*>();
    const auto order = root_->memberOrder.find(object);
    if (order == root_->memberOrder.end()) {
        for (const auto& item : *object) {
            names.push_back(item.first);
        }
        return names;
    }
    names.reserve(order->second.size());
    for (const std::string* name : order->second) {
        names.push_back(*name);
    }
    return names;
}

std::int64_t JsonValue::asInt64() const {
    const JsonType t = type();
    if (t == JsonType::Number) {
        return NumberToInt64(*node_);
    }
    if (t == JsonType::String) {
        if (const auto value = SpelledInt64(node_->get_ref<const std::string&>())) {
            return *value;
        }
        Fail("expected number, got a text that is none");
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
