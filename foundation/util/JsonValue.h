#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qim::foundation {

// JSON value types, in the order of the web framework's JSON reader.
enum class JsonType { Null, False, True, Number, String, List, Object, Function };

// "Null", "False", "True", "Number", "String", "List", "Object", "Function".
std::string_view JsonTypeName(JsonType type);

// A read-only JSON value over nlohmann::json with the habits the request and message parsers rely on:
// a text that fails to parse gives a value with an error mark, whose type() throws "invalid json
// object"; member lookup on anything but an object or a list throws "value is not a container"; the
// integer reader takes a number or a text that spells one, as a web form sends it. Every failure is a
// std::runtime_error. Values looked up share the parsed document; copies are cheap. Moves are copies on
// purpose (below), hence no move members.
class JsonValue {  // NOLINT(cppcoreguidelines-special-member-functions)
public:
    // A null value.
    JsonValue();
    explicit JsonValue(nlohmann::json json);
    // Copies only: a moved-from value would keep a pointer into a document it no longer holds.
    JsonValue(const JsonValue&) = default;
    JsonValue& operator=(const JsonValue&) = default;

    // Containers nested deeper than this are refused by Parse. Copying, writing and comparing a
    // document recurse once per level, so a client's text must not choose the depth; no body or file
    // the programs read comes near it.
    static constexpr std::size_t kMaxDepth = 64;

    // The parsed text, or a value with the error mark (also for nesting deeper than kMaxDepth), the
    // reason then in *error when error is given. Every JSON text from outside the programs (a body, a
    // text inside one, a profile read back from ChirpStack) is read with it.
    static JsonValue Parse(const std::string& text, std::string* error = nullptr);

    // False for a value with the error mark.
    bool isValid() const { return node_ != nullptr; }
    JsonType type() const;

    // Whether an object has a member named key (false for a list); throws for other values.
    bool has(const std::string& key) const;
    // The member named key; throws when it is missing or the value is not an object.
    JsonValue operator[](const std::string& key) const;
    // The element at index of a list; throws when out of range or the value is not a list.
    JsonValue operator[](std::size_t index) const;
    // The number of members or elements; throws for other values.
    std::size_t size() const;
    // The member names of an object: for a parsed text in the order of the text (a repeated name
    // where it first appears), for a value built from an nlohmann::json in its sorted order; none for a
    // list.
    std::vector<std::string> keys() const;

    // A number, or a string that spells one (white space around it, a sign, digits, an optional
    // fraction and exponent: "15", " -7 ", "12.7"), as a signed 64-bit integer: a fraction is cut toward
    // zero (12.7 gives 12), one beyond the range gives the nearest limit. Throws "expected number, got a
    // text that is none" for any other text ("x", "12abc", "") and "expected number, got: <type>" for
    // other types.
    std::int64_t asInt64() const;
    // A number; throws for other types.
    double asDouble() const;
    // true or false; throws for other types.
    bool asBool() const;
    // A string with its escapes resolved; throws for other types.
    std::string asString() const;

    // The underlying document node; throws "invalid json object" for a value with the error mark.
    const nlohmann::json& json() const;

    // The parsed tree and what nlohmann's sorted objects do not keep: their members' order.
    struct Document;

private:
    JsonValue(std::shared_ptr<const Document> root, const nlohmann::json* node);
    const nlohmann::json& node() const;
    void requireContainer() const;

    std::shared_ptr<const Document> root_;
    const nlohmann::json* node_ = nullptr;
};

}  // namespace qim::foundation
