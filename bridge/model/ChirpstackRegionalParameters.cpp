/*
 * Translates a regional-parameters revision between ChirpStack's name, its number and JSON text.
 * The names come from the generated protobuf functions instead of a local table, so one upper
 * bound decides which revisions are supported. Input beyond it is refused, while output falls back
 * to revision A.
 */
#include "bridge/model/ChirpstackRegionalParameters.h"

#include "bridge/model/JsonFieldReader.h"
#include "common/common.pb.h"

namespace qim::bridge::model {

namespace {
// A through RP002_1_0_4.
constexpr int kLastSupported = common::RP002_1_0_4;

// Tests a plain range, which relies on the supported revisions being numbered without gaps from 0.
bool isKnown(int64_t number) { return number >= 0 && number <= kLastSupported; }
}  // namespace

std::optional<ChirpstackRegionalParameters> ChirpstackRegionalParameters::FromString(
    const std::string& text, const foundation::AbsLogger& logger) {
    common::RegParamsRevision revision{};
    // The match is exact and case-sensitive, so "a" is refused although "A" is valid.
    if (!common::RegParamsRevision_Parse(text, &revision)) {
        return std::nullopt;
    }
    // Parsing alone is not enough: "RP002_1_0_5" is a name protobuf can know, yet it lies above
    // kLastSupported and stops here.
    if (!isKnown(revision)) {
        logger.warn() << "Regional parameters '" << text << "' not implemented";
        return std::nullopt;
    }
    return ChirpstackRegionalParameters(static_cast<int32_t>(revision));
}

std::string ChirpstackRegionalParameters::toString(ChirpstackRegionalParameters revision,
                                                   const foundation::AbsLogger& logger) {
    // Going through ToChirpstack first keeps the lookup in range: 99 becomes "A" after a warning,
    // where RegParamsRevision_Name(99) would give an empty text.
    return common::RegParamsRevision_Name(ToChirpstack(revision, logger));
}

int ChirpstackRegionalParameters::ToChirpstack(ChirpstackRegionalParameters revision,
                                               const foundation::AbsLogger& logger) {
    if (isKnown(revision.number())) {
        return revision.number();
    }
    logger.warn() << "Regional parameters '"
                  << "ToChirpstack"
                  << "' not implemented";
    return common::A;
}

std::optional<ChirpstackRegionalParameters> ChirpstackRegionalParameters::FromChirpstack(
    int revision, const foundation::AbsLogger& logger) {
    if (isKnown(revision)) {
        return ChirpstackRegionalParameters(static_cast<int32_t>(revision));
    }
    // The name is empty for a number the enum lacks; the error line then still shows the number.
    logger.warn() << "Regional parameters '" << common::RegParamsRevision_Name(revision)
                  << "' not implemented";
    logger.error() << "Invalid value from data: " << revision;
    return std::nullopt;
}

std::optional<ChirpstackRegionalParameters> ChirpstackRegionalParameters::FromJson(
    const nlohmann::json& object, const std::string& key, const foundation::AbsLogger& logger) {
    return ReadJsonField<std::string>(
        object, key, [&logger](const std::string& text) { return FromString(text, logger); }, logger, false);
}

}  // namespace qim::bridge::model
