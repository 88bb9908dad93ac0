/*
 * Checks hexadecimal identifiers of a fixed length and brings them to one spelling. The factories
 * here all end in Validate, which alone tests length and digits; FromJsonObject gets there through
 * readValueField and getField. The others differ from it just in what they log.
 */
#include "apps/panel-server/models/HexType.h"

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/FieldReader.h"
#include "foundation/util/HexUtil.h"
#include "foundation/util/JsonValue.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

template <unsigned N>
std::optional<HexType<N>> HexType<N>::Validate(const std::string& text) {
    if (text.size() != N || !foundation::HexUtil::IsHexString(text)) {
        return std::nullopt;
    }
    // Folding the case here lets operator== compare plain text: "00AABBCCDDEEFF11" and
    // "00aabbccddeeff11" become equal values.
    return HexType(foundation::StringUtil::ToLower(text));
}

template <unsigned N>
std::optional<HexType<N>> HexType<N>::FromData(const std::string& text, const foundation::AbsLogger& logger) {
    auto value = Validate(text);
    if (!value) {
        // A 32-digit text is meant to be an AppKey: even a malformed one stays out of the log.
        logger.error("Invalid value from data: " + (N == 32u ? std::string() : text));
    }
    return value;
}

template <unsigned N>
std::optional<HexType<N>> HexType<N>::FromChirpStack(const std::string& text,
                                                     const foundation::AbsLogger& logger) {
    return FromData(text, logger);
}

template <unsigned N>
std::optional<HexType<N>> HexType<N>::FromJsonObject(const foundation::JsonValue& body,
                                                     const std::string& key,
                                                     const foundation::AbsLogger& logger, bool quiet) {
    return readValueField<HexType>(body, key, logger, quiet);
}

template <unsigned N>
nlohmann::json HexType<N>::ToJson() const {
    return value_;
}

// The template bodies are visible in this file alone, so another N needs a line here and an extern
// declaration in the header, or its users do not link.
template class HexType<16u>;
template class HexType<32u>;

}  // namespace qim::panel
