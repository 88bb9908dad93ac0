#pragma once

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {

// Which building protocols the appliance runs: stored as 0, 1 or 2 in "product.variant", or unset.
class ProductVariant {
public:
    enum Enum : int { MODBUS = 0, BACNET = 1, MODBUS_BACNET = 2 };

    // The one table of the variants' texts, read both ways.
    static constexpr std::array<std::pair<Enum, std::string_view>, 3> kTexts = {{
        {MODBUS, "modbus"},
        {BACNET, "bacnet"},
        {MODBUS_BACNET, "modbus-bacnet"},
    }};
    static constexpr std::string_view kUndefinedText = "undefined";
    static constexpr std::string_view kInvalidText = "invalid";

    ProductVariant() = default;

    static ProductVariant FromEnum(int value);
    // Any case; no trimming.
    static ProductVariant FromString(const std::string& text);
    // Unset with WARN "Invalid product variant conf value: <value>" outside 0..2.
    static ProductVariant FromConfValue(int value, const AbsLogger& logger);
    // Unset with WARN "Invalid product variant JSON value: <text>" for an unknown text.
    static ProductVariant FromJsonValue(const std::string& text, const AbsLogger& logger);
    // The variant's text, "undefined" when not set, empty for a value outside the table.
    static std::optional<std::string> EnumToOptString(int value, bool isSet);
    // As EnumToOptString, with "invalid" for a value outside the table.
    static std::string EnumToString(int value, bool isSet);

    std::string toString() const;
    // The text of the REST field productVariant: the web interface knows the variant that runs both
    // protocols as "modbus", like the Modbus one; "undefined" when not set or outside the table.
    std::string ToApiString() const;
    // kind: 0 Modbus, 1 BACnet, 2 both.
    bool includes(int kind) const;
    bool hasModbus() const;
    bool hasBacnet() const;

    int value() const { return value_; }
    bool isSet() const { return isSet_; }
    bool operator==(const ProductVariant& other) const = default;

private:
    ProductVariant(int value, bool isSet) : value_(value), isSet_(isSet) {}
    int value_ = 0;
    bool isSet_ = false;
};

std::ostream& operator<<(std::ostream& out, const ProductVariant& variant);

}  // namespace qim::foundation
