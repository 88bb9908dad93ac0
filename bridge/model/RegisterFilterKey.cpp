/*
 * Turns a codec key and its two flags into an SQL condition with its binding; both public builders
 * go through one helper, so a filter key and a register with equal key and flags yield the same
 * condition.
 */
#include "bridge/model/RegisterFilterKey.h"

#include "bridge/model/RegisterModel.h"

namespace qim::bridge::model {

namespace {
RegisterKeyCondition buildCondition(const std::string& codecKey, bool isConfig, bool isMetadata,
                                    std::size_t position) {
    // Position 3 gives $codec_key_3; conditions joined in one statement need different positions,
    // or their parameters would share a name.
    const std::string parameter = "$codec_key_" + std::to_string(position);
    RegisterKeyCondition result;
    // The flags come from bools, so just 0 or 1 can enter the text and they need no binding.
    result.condition = std::string("codec_key") + " = " + parameter + " AND " + "is_config" + " = " +
                       (isConfig ? "1" : "0") + " AND " + "is_metadata" + " = " + (isMetadata ? "1" : "0");
    result.bindings.emplace_back(parameter, codecKey);
    return result;
}
}  // namespace

RegisterFilterKey::RegisterFilterKey(std::string codecKey, bool isConfig, bool isMetadata)
    : codecKey_(std::move(codecKey)), isConfig_(isConfig), isMetadata_(isMetadata) {}

RegisterKeyCondition buildFilterKeyCondition(const RegisterFilterKey& key, std::size_t position) {
    return buildCondition(key.getCodecKey(), key.getIsConfig(), key.getIsMetadata(), position);
}

RegisterKeyCondition buildRegKeyCondition(const RegisterModel& reg, std::size_t position) {
    return buildCondition(reg.getCodecKey(), reg.getIsConfig(), reg.getIsMetadata(), position);
}

}  // namespace qim::bridge::model
