/*
 * Keeps what was read from a sensor profile: a name, three LoRaWAN parameters and the placed
 * mappings. FromProfileJson is the way to a full model, while FromJsonString gives only the
 * mappings and creates no model. Both rely on the static helpers, which take a document that is
 * already parsed. An empty optional from any of these functions means failure.
 */
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "bridge/model/ChirpstackLorawanVersion.h"
#include "bridge/model/ChirpstackRegionalParameters.h"
#include "bridge/model/ConfirmDownlinks.h"
#include "bridge/model/DeviceType.h"
#include "bridge/model/Mapping.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// A sensor profile's whole mapping: its mappings and the LoRaWAN parameters of its "meta" section.
class MappingModel {
public:
    // Stores its arguments unchecked; FromProfileJson calls it only once all the parts have been
    // read.
    MappingModel(std::string name, ChirpstackLorawanVersion lorawanVersion,
                 ChirpstackRegionalParameters regionalParameters, ConfirmDownlinks confirmDownlinks,
                 std::vector<Mapping> mappings);

    const std::string& getName() const { return name_; }
    ChirpstackLorawanVersion getLorawanVersion() const { return lorawanVersion_; }
    ChirpstackRegionalParameters getRegionalParameters() const { return regionalParameters_; }
    ConfirmDownlinks getConfirmDownlinks() const { return confirmDownlinks_; }
    // The reference is valid only as long as the model; copy the vector to keep it longer.
    const std::vector<Mapping>& getMappings() const { return mappings_; }

    // The placed mappings of a mapping text: [uplink, configuration] for the own brand, one mapping for
    // third party. "meta" is not read.
    static std::optional<std::vector<Mapping>> FromJsonString(const std::string& text, DeviceType deviceType,
                                                              const foundation::AbsLogger& logger);
    // An own-brand profile with its "meta" parameters.
    static std::optional<MappingModel> FromProfileJson(const std::string& name, const std::string& text,
                                                       DeviceType deviceType,
                                                       const foundation::AbsLogger& logger);

    // Gives exactly two mappings, uplink then configuration, or an empty optional if either fails.
    static std::optional<std::vector<Mapping>> integrateOwnBrandMappings(const nlohmann::json& document,
                                                                         const foundation::AbsLogger& logger);
    // Gives exactly one mapping, whose fields may belong to both directions.
    static std::optional<std::vector<Mapping>> integrateThirdPartyMapping(
        const nlohmann::json& document, const foundation::AbsLogger& logger);
    // This and the next two helpers expect "meta" at the top level of document and log an ERROR
    // when it is missing.
    static std::optional<ChirpstackLorawanVersion> lorawanVersionFromMeta(
        const nlohmann::json& document, const foundation::AbsLogger& logger);
    static std::optional<ChirpstackRegionalParameters> regionalParametersFromMeta(
        const nlohmann::json& document, const foundation::AbsLogger& logger);
    static std::optional<ConfirmDownlinks> confirmDownlinksFromMeta(const nlohmann::json& document,
                                                                    const foundation::AbsLogger& logger);

private:
    // Supplied by the caller, not read from the profile text.
    std::string name_;
    ChirpstackLorawanVersion lorawanVersion_;
    ChirpstackRegionalParameters regionalParameters_;
    ConfirmDownlinks confirmDownlinks_;
    // The order matters: lookups by key or register take the first match.
    std::vector<Mapping> mappings_;
};

}  // namespace qim::bridge::model
