/*
 * Translates a LoRaWAN MAC version between its dotted text, its enum number and ChirpStack's
 * number. Conversions into the class yield empty for a version outside the table, while
 * conversions out of it always yield something, falling back to 1.0.0. The JSON reader reuses the
 * text conversion, so both accept the same spellings.
 */
#include "bridge/model/ChirpstackLorawanVersion.h"

#include <array>
#include <string_view>

#include "bridge/model/JsonFieldReader.h"
#include "common/common.pb.h"

namespace qim::bridge::model {

namespace {
// The position is the version's number, so "1.1.0" at index 5 has to match V1_1_0 = 5. Reordering
// or inserting entries would change what FromString returns.
constexpr std::array<std::string_view, 6> kTexts = {"1.0.0", "1.0.1", "1.0.2", "1.0.3", "1.0.4", "1.1.0"};

// The lower bound matters because ToString casts the number to size_t for indexing, where -1 would
// become a huge index.
bool isKnown(int64_t number) { return number >= 0 && number < static_cast<int64_t>(kTexts.size()); }
}  // namespace

std::optional<ChirpstackLorawanVersion> ChirpstackLorawanVersion::FromString(
    const std::string& text, const foundation::AbsLogger& logger) {
    for (size_t i = 0; i < kTexts.size(); ++i) {
        if (kTexts[i] == text) {
            return ChirpstackLorawanVersion(static_cast<int32_t>(i));
        }
    }
    logger.warn() << "LoRaWAN version '" << text << "' not implemented";
    return std::nullopt;
}

std::string ChirpstackLorawanVersion::ToString(ChirpstackLorawanVersion version,
                                               const foundation::AbsLogger& logger) {
    if (isKnown(version.number())) {
        return std::string(kTexts[static_cast<size_t>(version.number())]);
    }
    // The fallback is the protobuf name "LORAWAN_1_0_0", not the dotted form, so FromString would
    // refuse it.
    logger.warn() << "LoRaWAN version '" << version.number() << "' not implemented";
    return common::MacVersion_Name(ToChirpstack(version, logger));
}

// The range is checked here because the int32_t constructor stores any number unchecked.
int ChirpstackLorawanVersion::ToChirpstack(ChirpstackLorawanVersion version,
                                           const foundation::AbsLogger& logger) {
    if (isKnown(version.number())) {
        return version.number();
    }
    logger.warn() << "LoRaWAN version '"
                  << "ToChirpstack"
                  << "' not implemented";
    return common::LORAWAN_1_0_0;
}

std::optional<ChirpstackLorawanVersion> ChirpstackLorawanVersion::FromChirpstack(
    int macVersion, const foundation::AbsLogger& logger) {
    if (isKnown(macVersion)) {
        return ChirpstackLorawanVersion(static_cast<int32_t>(macVersion));
    }
    // MacVersion_Name is empty for a number the enum lacks, so the raw number is logged as well.
    logger.warn() << "LoRaWAN version '" << common::MacVersion_Name(macVersion) << "' not implemented";
    logger.error() << "Invalid value from data: " << macVersion;
    return std::nullopt;
}

std::optional<ChirpstackLorawanVersion> ChirpstackLorawanVersion::FromJson(
    const nlohmann::json& object, const std::string& key, const foundation::AbsLogger& logger) {
    return ReadJsonField<std::string>(
        object, key, [&logger](const std::string& text) { return FromString(text, logger); }, logger, false);
}

}  // namespace qim::bridge::model
