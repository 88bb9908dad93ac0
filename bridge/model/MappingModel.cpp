/*
 * Parses the text of a sensor profile into placed mappings and, for the own brand, the LoRaWAN
 * parameters of its "meta" section. Both entry points parse the text first and hand the document
 * to the integrate functions, which call the Mapping builders. FromJsonString chooses the builders
 * by device type; FromProfileJson takes own-brand profiles only and reads the three parameters
 * before the mappings. A failure at any of these steps ends the work with an empty result, so no
 * partly filled model is returned.
 */
#include "bridge/model/MappingModel.h"

#include <nlohmann/json.hpp>

#include "foundation/util/JsonValue.h"

namespace qim::bridge::model {

namespace {

// A profile's text comes from a client or from ChirpStack: it is read with the request bodies' reader,
// whose nesting bound keeps the recursive copies and walks of the document shallow.
std::optional<foundation::JsonValue> parseDocument(const std::string& text,
                                                   const foundation::AbsLogger& logger) {
    std::string error;
    auto document = foundation::JsonValue::Parse(text, &error);
    if (!document.isValid()) {
        logger.error() << "Failed parsing mapping JSON string: " << error;
        return std::nullopt;
    }
    return document;
}

// The pointer refers into document and must not outlive it. Null means that "meta" is missing,
// which is already logged; the JSON type of "meta" itself is not checked here.
const nlohmann::json* metaSection(const nlohmann::json& document, const foundation::AbsLogger& logger) {
    if (!document.is_object() || !document.contains("meta")) {
        logger.error() << "Missing field: "
                       << "meta";
        return nullptr;
    }
    return &document.at("meta");
}

}  // namespace

MappingModel::MappingModel(std::string name, ChirpstackLorawanVersion lorawanVersion,
                           ChirpstackRegionalParameters regionalParameters, ConfirmDownlinks confirmDownlinks,
                           std::vector<Mapping> mappings)
    : name_(std::move(name)),
      lorawanVersion_(lorawanVersion),
      regionalParameters_(regionalParameters),
      confirmDownlinks_(confirmDownlinks),
      mappings_(std::move(mappings)) {}

std::optional<std::vector<Mapping>> MappingModel::FromJsonString(const std::string& text,
                                                                 DeviceType deviceType,
                                                                 const foundation::AbsLogger& logger) {
    // Owns the parsed tree for the rest of the function, while the builders read from it.
    const auto document = parseDocument(text, logger);
    if (!document) {
        return std::nullopt;
    }
    // Both cases return, so the warning below is reached only for a device type with another
    // value.
    switch (deviceType.value()) {
        case DeviceType::TAVRIN:
            return integrateOwnBrandMappings(document->json(), logger);
        case DeviceType::THIRD_PARTY:
            return integrateThirdPartyMapping(document->json(), logger);
    }
    logger.warn() << "Mapping model parsing from JSON string failed for device type: "
                  << DeviceType::ToString(deviceType);
    return std::nullopt;
}

std::optional<MappingModel> MappingModel::FromProfileJson(const std::string& name, const std::string& text,
                                                          DeviceType deviceType,
                                                          const foundation::AbsLogger& logger) {
    // Tested before parsing, so the text of a third-party profile is not even read here.
    if (!deviceType.isOwnBrand()) {
        logger.warn() << "Profile name parsing is not implemented for device type: "
                      << DeviceType::ToString(deviceType);
        return std::nullopt;
    }
    const auto document = parseDocument(text, logger);
    if (!document) {
        return std::nullopt;
    }
    // The parameters come before the mappings, so a profile with an unusable "meta" is refused
    // before any field is parsed or placed.
    const auto version = lorawanVersionFromMeta(document->json(), logger);
    if (!version) {
        logger.warn() << "Tavrin LoRaWAN version parsing failed";
        return std::nullopt;
    }
    const auto regional = regionalParametersFromMeta(document->json(), logger);
    if (!regional) {
        logger.warn() << "Tavrin regional parameters parsing failed";
        return std::nullopt;
    }
    const auto confirm = confirmDownlinksFromMeta(document->json(), logger);
    if (!confirm) {
        logger.warn() << "Tavrin confirm downlinks parsing failed";
        return std::nullopt;
    }
    auto mappings = integrateOwnBrandMappings(document->json(), logger);
    if (!mappings) {
        logger.warn() << "Tavrin mapping parsing failed";
        return std::nullopt;
    }
    // The name is the caller's; nothing in the document is compared with it.
    return MappingModel(name, *version, *regional, *confirm, std::move(*mappings));
}

// Both directions are required: a profile with a good "uplink" but no "config" section gives no
// mappings at all.
std::optional<std::vector<Mapping>> MappingModel::integrateOwnBrandMappings(
    const nlohmann::json& document, const foundation::AbsLogger& logger) {
    auto uplink = Mapping::OwnBrandUplinkFromJson(document, logger);
    if (!uplink) {
        logger.warn() << "Uplink mapping integration failed";
        return std::nullopt;
    }
    auto config = Mapping::OwnBrandConfigFromJson(document, logger);
    if (!config) {
        logger.warn() << "Downlink mapping integration failed";
        return std::nullopt;
    }
    // Uplink goes first, and the find functions return the first match, so this order decides
    // which field wins. The vector copies the mappings out of the braced list, but the copies
    // share their fields through pointers.
    return std::vector<Mapping>{std::move(*uplink), std::move(*config)};
}

std::optional<std::vector<Mapping>> MappingModel::integrateThirdPartyMapping(
    const nlohmann::json& document, const foundation::AbsLogger& logger) {
    // Unreadable sections do not fail this call, since ThirdPartyFromJson leaves them out; it
    // comes back empty only when the layout step fails.
    auto mapping = Mapping::ThirdPartyFromJson(document, logger);
    if (!mapping) {
        logger.warn() << "Third-party mapping integration failed";
        return std::nullopt;
    }
    // A vector of one, so that callers can handle both brands through the same type.
    return std::vector<Mapping>{std::move(*mapping)};
}

// Finds "meta" by itself, as the two functions below do, so the three can be called alone and in
// any order. The null test must come before the dereference.
std::optional<ChirpstackLorawanVersion> MappingModel::lorawanVersionFromMeta(
    const nlohmann::json& document, const foundation::AbsLogger& logger) {
    const auto* meta = metaSection(document, logger);
    if (meta == nullptr) {
        return std::nullopt;
    }
    return ChirpstackLorawanVersion::FromJson(*meta, "lorawan_version", logger);
}

std::optional<ChirpstackRegionalParameters> MappingModel::regionalParametersFromMeta(
    const nlohmann::json& document, const foundation::AbsLogger& logger) {
    const auto* meta = metaSection(document, logger);
    if (meta == nullptr) {
        return std::nullopt;
    }
    // Passes on an empty result unchanged; FromProfileJson then refuses the whole profile.
    return ChirpstackRegionalParameters::FromJson(*meta, "regional_parameters", logger);
}

// No default is put in place of an empty result, so FromProfileJson refuses a profile whose
// setting could not be read.
std::optional<ConfirmDownlinks> MappingModel::confirmDownlinksFromMeta(const nlohmann::json& document,
                                                                       const foundation::AbsLogger& logger) {
    const auto* meta = metaSection(document, logger);
    if (meta == nullptr) {
        return std::nullopt;
    }
    return ConfirmDownlinks::FromJson(*meta, "confirmed_downlinks_config", logger);
}

}  // namespace qim::bridge::model
