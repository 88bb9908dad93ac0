/*
 * Holds one register's key, value and display data, and builds it from a database row, a CSV cell
 * or a JSON entry. The three factories return empty when the value cannot be parsed, so a register
 * that exists has a usable value. Those made from CSV or JSON carry id -1 and are configuration
 * registers, while a database row brings its own id and flags. Reading goes through servedValue
 * when the shown value may depend on the time, and the stored value is left as it is.
 */
#include "bridge/model/RegisterModel.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <exception>

#include "bridge/model/DeviceIndex.h"
#include "bridge/model/MappingField.h"
#include "bridge/model/RegisterConstants.h"
#include "foundation/util/JsonValue.h"

namespace qim::bridge::model {

RegisterModel::RegisterModel()
    : RegisterModel(-1, "", "", false, false, RegisterValue(0.0), "", RegisterValueUnit(), std::nullopt) {}

RegisterModel::RegisterModel(int64_t id, std::string devEui, std::string codecKey, bool isMetadata,
                             bool isConfig, RegisterValue value, std::string name, RegisterValueUnit unit,
                             std::optional<std::string> latestDownlinkUuid)
    : id_(id),
      devEui_(std::move(devEui)),
      codecKey_(std::move(codecKey)),
      isMetadata_(isMetadata),
      isConfig_(isConfig),
      value_(std::move(value)),
      name_(std::move(name)),
      unit_(unit),
      latestDownlinkUuid_(std::move(latestDownlinkUuid)) {}

RegisterModel::RegisterModel(std::string devEui, std::string codecKey, bool isMetadata, bool isConfig,
                             RegisterValue value, std::string name, RegisterValueUnit unit)
    : RegisterModel(-1, std::move(devEui), std::move(codecKey), isMetadata, isConfig, std::move(value),
                    std::move(name), unit, std::nullopt) {}

// Compares the four key parts and ignores id, value, name, unit and downlink id, so a freshly
// parsed register can be matched with its stored row.
bool RegisterModel::hasSameKey(const RegisterModel& other) const {
    return devEui_ == other.devEui_ && codecKey_ == other.codecKey_ && isMetadata_ == other.isMetadata_ &&
           isConfig_ == other.isConfig_;
}

// The DevEUI takes no part, so one field matches the registers of every device that have its key
// and flags.
bool RegisterModel::matchesMappingField(const MappingField& field) const {
    return codecKey_ == field.getKey() && isMetadata_ == field.getIsMetadata() &&
           isConfig_ == field.isConfig();
}

std::optional<int64_t> RegisterModel::getRefreshRate() const {
    // The metadata flag is tested too, because a decoded or configuration field may use the same
    // codec key and must not be treated as a time.
    if (isMetadata_ && codecKey_ == constants::kMinutesSinceLastRxKey) {
        return 1;
    }
    return std::nullopt;
}

RegisterValue RegisterModel::servedValue(foundation::TimeUtil::Nanoseconds now,
                                         const foundation::AbsLogger& logger) const {
    // asDouble is used just for numbers; a value of another kind is served as stored.
    if (value_.isNumber()) {
        // An empty result means there is no age to show for this register, and the stored value is
        // returned below.
        if (const auto minutes =
                decodeMinutesSinceLastRx(codecKey_, isMetadata_, logger, value_.asDouble(), now)) {
            return RegisterValue(*minutes);
        }
    }
    return value_;
}

// The statement must stand on a row, and columns are found by name, so their order in the SELECT
// does not matter.
std::optional<RegisterModel> RegisterModel::FromDbQuery(const SQLite::Statement& query,
                                                        const foundation::AbsLogger& logger) {
    const int64_t id = query.getColumn("id").getInt64();
    std::string devEui = query.getColumn("dev_eui").getText();
    std::string codecKey = query.getColumn("codec_key").getText();
    const bool isMetadata = query.getColumn("is_metadata").getInt64() != 0;
    const bool isConfig = query.getColumn("is_config").getInt64() != 0;
    const int64_t valueType = query.getColumn("value_type").getInt64();
    // The value column cannot be read alone: value_type tells how to interpret it, so a query must
    // select both.
    auto value = RegisterValue::FromDbColumn(query.getColumn("value"), valueType, logger);
    if (!value) {
        logger.error() << "Failed to build RegisterValue at reg id: " << id;
        return std::nullopt;
    }
    std::string name = query.getColumn("name").getText();
    // Unlike the value, the unit comes back as a plain object, so it cannot make the row fail
    // here.
    const auto unit = RegisterValueUnit::FromDbValue(query.getColumn("unit").getInt64(), logger);
    std::string uuid = query.getColumn("latest_downlink_uuid").getText();
    std::optional<std::string> latestDownlinkUuid;
    // SQLiteCpp gives an empty text for NULL, so NULL and an empty string both become no downlink
    // id.
    if (!uuid.empty()) {
        latestDownlinkUuid = std::move(uuid);
    }
    return RegisterModel(id, std::move(devEui), std::move(codecKey), isMetadata, isConfig, std::move(*value),
                         std::move(name), unit, std::move(latestDownlinkUuid));
}

std::optional<RegisterModel> RegisterModel::FromCsvConfigEntry(const std::string& devEui,
                                                               const std::string& cell,
                                                               const std::string& key,
                                                               const foundation::AbsLogger& logger) {
    auto value = RegisterValue::FromCsvText(cell, logger);
    if (!value) {
        logger.warn() << "The config entry with key " << key << " of sensor with DevEUI " << devEui
                      << " has a CSV value that we couldn't parse as number or boolean, we don't manage it";
        return std::nullopt;
    }
    // A CSV cell has no place for a metadata flag, so it is fixed to false and the configuration
    // flag to true. Name and unit stay at their defaults.
    return RegisterModel(devEui, key, false, true, std::move(*value), "", RegisterValueUnit());
}

// Checks the value first and the metadata flag second. A bad value is logged at WARN, but a bad
// flag only at DEBUG, so an entry dropped for its flag leaves no trace at higher log levels.
std::optional<RegisterModel> RegisterModel::FromSensorConfigJson(const std::string& devEui,
                                                                 const foundation::JsonValue& entry,
                                                                 const std::string& key, ValueType type,
                                                                 const foundation::AbsLogger& logger) {
    auto value = RegisterValue::FromSensorJson(entry, "value", type, logger);
    if (!value) {
        logger.warn() << "The config entry with key " << key << " of sensor with DevEUI " << devEui
                      << " has a value field that is not a number or boolean, we don't manage it";
        return std::nullopt;
    }
    const std::string metadataKey = "isMetadata";
    bool isMetadata = false;
    try {
        // A missing flag refuses the entry instead of counting as false, because the flag is part
        // of the key and a guess could address a different register.
        if (!entry.has(metadataKey)) {
            logger.debug() << "Missing field: " << metadataKey;
            return std::nullopt;
        }
        const auto jsonType = entry[metadataKey].type();
        // Only the JSON literals true and false pass; 1 or the text "true" is refused.
        if (jsonType != foundation::JsonType::True && jsonType != foundation::JsonType::False) {
            logger.debug() << "Error parsing JSON field '" << metadataKey << "': value is not boolean";
            return std::nullopt;
        }
        isMetadata = jsonType == foundation::JsonType::True;
    } catch (const std::exception& e) {
        // An exception from reading the flag ends as an empty result like the other failures. The
        // value was read before the try block, so this handler does not cover it.
        logger.debug() << "Error parsing JSON field '" << metadataKey << "': " << e.what();
        return std::nullopt;
    }
    return RegisterModel(devEui, key, isMetadata, true, std::move(*value), "", RegisterValueUnit());
}

}  // namespace qim::bridge::model
