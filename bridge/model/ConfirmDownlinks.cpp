/*
 * Carries the confirmed-downlink flag between a ChirpStack device profile, where it is a text tag,
 * and two JSON representations, where it is a boolean. The readers return empty when the flag is
 * absent, and the OrFalse variants turn that into false. Tag text is written and read with the
 * same pair of constants, so a written flag reads back unchanged.
 */
#include "bridge/model/ConfirmDownlinks.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "api/device_profile.pb.h"
#include "bridge/model/JsonFieldReader.h"
#include "bridge/model/RegisterConstants.h"
#include "foundation/util/JsonValue.h"

namespace qim::bridge::model {

std::string ConfirmDownlinks::ToTagText() const {
    return std::string(value_ ? constants::kConfirmDownlinksTrue : constants::kConfirmDownlinksFalse);
}

// The comparison is case-sensitive, so "true" is not "TRUE" and gives false after the warning.
ConfirmDownlinks ConfirmDownlinks::FromTagText(const std::string& text, const foundation::AbsLogger& logger) {
    if (text == constants::kConfirmDownlinksTrue) {
        return ConfirmDownlinks(true);
    }
    if (text != constants::kConfirmDownlinksFalse) {
        logger.warn() << "Confirm Downlink tag '" << text << "' not implemented";
    }
    return ConfirmDownlinks(false);
}

// The map's operator[] inserts the tag or overwrites its old value; the profile's other tags stay
// as they are.
void ConfirmDownlinks::ToChirpstack(api::DeviceProfile& profile) const {
    (*profile.mutable_tags())[std::string(constants::kConfirmDownlinksTagKey)] = ToTagText();
}

std::optional<ConfirmDownlinks> ConfirmDownlinks::FromChirpstack(const api::DeviceProfile& profile,
                                                                 const foundation::AbsLogger& logger) {
    const auto& tags = profile.tags();
    const auto it = tags.find(std::string(constants::kConfirmDownlinksTagKey));
    // Only a missing tag gives empty. A tag with unreadable text gives false through FromTagText,
    // so callers can tell "not set" from "set".
    if (it == tags.end()) {
        return std::nullopt;
    }
    return FromTagText(it->second, logger);
}

ConfirmDownlinks ConfirmDownlinks::FromChirpstackOrFalse(const api::DeviceProfile& profile,
                                                         const foundation::AbsLogger& logger) {
    return FromChirpstack(profile, logger).value_or(ConfirmDownlinks(false));
}

std::optional<ConfirmDownlinks> ConfirmDownlinks::FromJson(const nlohmann::json& object,
                                                           const std::string& key,
                                                           const foundation::AbsLogger& logger,
                                                           bool optionalField) {
    // The conversion accepts both booleans, so a refusal can only come from ReadJsonField itself.
    return ReadJsonField<bool>(
        object, key, [](bool value) { return std::optional<ConfirmDownlinks>(ConfirmDownlinks(value)); },
        logger, optionalField);
}

std::optional<ConfirmDownlinks> ConfirmDownlinks::FromJson(const foundation::JsonValue& object,
                                                           const std::string& key,
                                                           const foundation::AbsLogger& logger) {
    // Any standard exception thrown while looking up the member ends as a warning and an empty
    // result, so it does not reach the caller.
    try {
        if (!object.has(key)) {
            logger.warn() << "Missing field: " << key;
            return std::nullopt;
        }
        // JsonType has separate entries for true and false, so the type is already the value. A
        // number 1 or a text "true" lands in the default branch and is refused.
        switch (object[key].type()) {
            case foundation::JsonType::True:
                return ConfirmDownlinks(true);
            case foundation::JsonType::False:
                return ConfirmDownlinks(false);
            default:
                logger.warn() << "Error parsing JSON field '" << key << "': value is not boolean";
                return std::nullopt;
        }
    } catch (const std::exception& e) {
        logger.warn() << "Error parsing JSON field '" << key << "': " << e.what();
        return std::nullopt;
    }
}

// Missing, non-boolean and explicit false all give false here; use FromJson where the difference
// matters.
ConfirmDownlinks ConfirmDownlinks::FromJsonOrFalse(const foundation::JsonValue& object,
                                                   const std::string& key,
                                                   const foundation::AbsLogger& logger) {
    return FromJson(object, key, logger).value_or(ConfirmDownlinks(false));
}

// Lower case, unlike the tag text: feeding this output to FromTagText would warn and give false
// even for "true".
std::ostream& operator<<(std::ostream& os, const ConfirmDownlinks& confirm) {
    return os << (confirm.getValue() ? "true" : "false");
}

}  // namespace qim::bridge::model
