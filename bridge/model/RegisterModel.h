#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/model/RegisterValue.h"
#include "bridge/model/RegisterValueUnit.h"
#include "bridge/model/ValueType.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/util/TimeUtil.h"

namespace SQLite {
class Statement;
}

namespace qim::foundation {
class JsonValue;
}

namespace qim::bridge::model {

class MappingField;

// One register of the bridge: a row of table regs, the value of one decoded (or configuration) field of
// one sensor. Its key is (devEui, codecKey, isMetadata, isConfig).
class RegisterModel {
public:
    // id -1, empty texts, both flags false, the NUMBER 0.0, unit 95, no downlink id.
    RegisterModel();
    RegisterModel(int64_t id, std::string devEui, std::string codecKey, bool isMetadata, bool isConfig,
                  RegisterValue value, std::string name, RegisterValueUnit unit,
                  std::optional<std::string> latestDownlinkUuid);
    // A register not stored yet: id -1, no downlink id.
    RegisterModel(std::string devEui, std::string codecKey, bool isMetadata, bool isConfig,
                  RegisterValue value, std::string name, RegisterValueUnit unit);
    // A base whose name and unit its BACnet rows show differently (BacnetRegModel): copies and moves
    // are declared with the destructor, so that the virtual destructor does not cost the moves.
    virtual ~RegisterModel() = default;
    RegisterModel(const RegisterModel&) = default;
    RegisterModel(RegisterModel&&) noexcept = default;
    RegisterModel& operator=(const RegisterModel&) = default;
    RegisterModel& operator=(RegisterModel&&) noexcept = default;

    virtual int64_t getId() const { return id_; }
    virtual std::string getName() const { return name_; }
    virtual RegisterValueUnit getUnit() const { return unit_; }

    const std::string& getDevEui() const { return devEui_; }
    const std::string& getCodecKey() const { return codecKey_; }
    bool getIsMetadata() const { return isMetadata_; }
    bool getIsConfig() const { return isConfig_; }
    const RegisterValue& getValue() const { return value_; }
    const std::optional<std::string>& getLatestDownlinkUuid() const { return latestDownlinkUuid_; }

    void setId(int64_t id) { id_ = id; }
    void setValue(RegisterValue value) { value_ = std::move(value); }
    void setLatestDownlinkUuid(std::optional<std::string> uuid) { latestDownlinkUuid_ = std::move(uuid); }

    bool hasSameKey(const RegisterModel& other) const;
    // Same key, same configuration flag and same metadata flag as the field.
    bool matchesMappingField(const MappingField& field) const;
    // 1 (minute) for the metadata register "minutesSinceLastRx", whose value changes with time; else empty.
    std::optional<int64_t> getRefreshRate() const;
    // The value as a server (Modbus, BACnet, REST) shows it at now: the stored value, except for the
    // last-seen register, which shows the whole minutes since its stored time.
    RegisterValue servedValue(foundation::TimeUtil::Nanoseconds now,
                              const foundation::AbsLogger& logger) const;

    // The current row of a query on table regs. Empty (ERROR) when the value cannot be read; a column
    // the statement does not return makes the database layer throw.
    static std::optional<RegisterModel> FromDbQuery(const SQLite::Statement& query,
                                                    const foundation::AbsLogger& logger);
    // A configuration register from one cell of a sensor CSV import.
    static std::optional<RegisterModel> FromCsvConfigEntry(const std::string& devEui, const std::string& cell,
                                                           const std::string& key,
                                                           const foundation::AbsLogger& logger);
    // A configuration register from one entry of a sensor's REST body ("value" and "isMetadata").
    static std::optional<RegisterModel> FromSensorConfigJson(const std::string& devEui,
                                                             const foundation::JsonValue& entry,
                                                             const std::string& key, ValueType type,
                                                             const foundation::AbsLogger& logger);

private:
    int64_t id_;
    std::string devEui_;
    std::string codecKey_;
    bool isMetadata_;
    bool isConfig_;
    RegisterValue value_;
    std::string name_;
    RegisterValueUnit unit_;
    std::optional<std::string> latestDownlinkUuid_;
};

}  // namespace qim::bridge::model
