/*
 * Converts the product variant between its number, its text and the unset state, with kTexts
 * searched in both directions. FromEnum and FromString quietly return an unset variant for unknown
 * input; FromConfValue and FromJsonValue wrap them and add a warning. The protocol questions all
 * end in includes.
 */
#include "foundation/conf/ProductVariant.h"

#include "foundation/util/StringUtil.h"

namespace qim::foundation {

ProductVariant ProductVariant::FromEnum(int value) {
    for (const auto& [known, text] : kTexts) {
        if (known == value) {
            return ProductVariant(value, true);
        }
    }
    return ProductVariant();
}

ProductVariant ProductVariant::FromString(const std::string& text) {
    // The table's texts are lower case, so only the input needs lowering: "Modbus-BACnet" finds
    // the value 2.
    const std::string lower = StringUtil::ToLower(text);
    for (const auto& [value, known] : kTexts) {
        if (known == lower) {
            return ProductVariant(value, true);
        }
    }
    return ProductVariant();
}

ProductVariant ProductVariant::FromConfValue(int value, const AbsLogger& logger) {
    ProductVariant variant = FromEnum(value);
    if (!variant.isSet()) {
        logger.warn() << "Invalid product variant conf value: " << value;
    }
    return variant;
}

ProductVariant ProductVariant::FromJsonValue(const std::string& text, const AbsLogger& logger) {
    ProductVariant variant = FromString(text);
    if (!variant.isSet()) {
        logger.warn() << "Invalid product variant JSON value: " << text;
    }
    return variant;
}

std::optional<std::string> ProductVariant::EnumToOptString(int value, bool isSet) {
    // Tested before the table, because an unset variant holds 0 and would otherwise come out as
    // "modbus".
    if (!isSet) {
        return std::string(kUndefinedText);
    }
    for (const auto& [known, text] : kTexts) {
        if (known == value) {
            return std::string(text);
        }
    }
    return std::nullopt;
}

std::string ProductVariant::EnumToString(int value, bool isSet) {
    return EnumToOptString(value, isSet).value_or(std::string(kInvalidText));
}

std::string ProductVariant::toString() const { return EnumToString(value_, isSet_); }

std::string ProductVariant::ToApiString() const {
    // Value 2 is looked up as 0 and so gives "modbus"; an unset variant keeps its value and is
    // caught by the flag in EnumToOptString.
    const int shown = isSet_ && value_ == MODBUS_BACNET ? MODBUS : value_;
    return EnumToOptString(shown, isSet_).value_or(std::string(kUndefinedText));
}

bool ProductVariant::includes(int kind) const {
    // The 0 of an unset variant equals MODBUS, so without this test it would claim to run Modbus.
    if (!isSet_) {
        return false;
    }
    switch (kind) {
        case MODBUS:
            return value_ == MODBUS || value_ == MODBUS_BACNET;
        case BACNET:
            return value_ == BACNET || value_ == MODBUS_BACNET;
        // Asking for both needs the combined variant: a plain BACNET one answers false here.
        case MODBUS_BACNET:
            return value_ == MODBUS_BACNET;
        default:
            return false;
    }
}

bool ProductVariant::hasModbus() const { return includes(MODBUS); }
bool ProductVariant::hasBacnet() const { return includes(BACNET); }

std::ostream& operator<<(std::ostream& out, const ProductVariant& variant) {
    return out << "{ProductVariant: " << variant.toString() << "}";
}

}  // namespace qim::foundation
