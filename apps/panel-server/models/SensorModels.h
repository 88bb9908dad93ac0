#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/AbsResultListModel.h"
#include "apps/panel-server/models/AbsResultModel.h"
#include "apps/panel-server/models/DateTime.h"
#include "apps/panel-server/models/HexType.h"
#include "apps/panel-server/models/RestRegistersUtil.h"
#include "apps/panel-server/models/SensorCsv.h"
#include "apps/panel-server/models/SensorProfileEnums.h"
#include "apps/panel-server/models/SensorProfileModels.h"
#include "bridge/model/Mapping.h"
#include "bridge/model/RegisterModel.h"
#include "foundation/logger/AbsLogger.h"

namespace api {
class Device;
class DeviceKeys;
class GetDeviceResponse;
class GetDeviceKeysResponse;
}  // namespace api
namespace qim::foundation {
class JsonValue;
}

namespace qim::panel {

using AppKeyType = HexType<32u>;
using SensorConfig = std::vector<std::shared_ptr<const bridge::model::RegisterModel>>;

// The result of a single sensor or profile lookup.
enum class LookupStatus : int { Found = 0, NotFound = 1, Error = 2 };

// 0 and 1 kept, any other raw status an error.
LookupStatus toLookupStatus(int status);

// Where a sensor is, as the operator wrote it: the device's tag "LOCATION".
class SensorLocation : public AbsResultModel {
public:
    static constexpr const char* kTag = "LOCATION";

    explicit SensorLocation(std::string text = {}) : text_(std::move(text)) {}

    // Empty when the device has no such tag (an optional one: nothing logged).
    static SensorLocation FromChirpStackTags(const ProtoTags& tags, const foundation::AbsLogger& logger);
    static SensorLocation FromString(const std::string& text) { return SensorLocation(text); }
    // For getField<SensorLocation>: any text.
    static std::optional<SensorLocation> Validate(const std::string& text) { return SensorLocation(text); }

    const std::string& getText() const { return text_; }
    bool operator==(const SensorLocation& other) const { return text_ == other.text_; }
    nlohmann::json ToJson() const override;

private:
    std::string text_;
};

// A sensor as the REST API shows it: a device of the system's ChirpStack application, with the registers
// the caller attached.
class SensorItem : public AbsResultItemModel {
public:
    // Dates at the epoch (unknown), not joined.
    SensorItem(DevEuiType deveui, ProfileId profileId, SensorLocation location, DevEuiType appEui,
               SensorConfig config);
    SensorItem(DevEuiType deveui, ProfileId profileId, DateTime createdAt, DateTime updatedAt,
               DateTime lastSeenAt, SensorLocation location, bool joined, DevEuiType appEui,
               SensorConfig config);

    const DevEuiType& getDevEui() const { return deveui_; }
    const ProfileId& getProfileId() const { return profileId_; }
    const DateTime& getCreatedAt() const { return createdAt_; }
    const DateTime& getUpdatedAt() const { return updatedAt_; }
    const DateTime& getLastSeenAt() const { return lastSeenAt_; }
    const SensorLocation& getLocation() const { return location_; }
    bool isJoined() const { return joined_; }
    const DevEuiType& getAppEui() const { return appEui_; }
    const SensorConfig& getConfig() const { return config_; }
    void setConfig(SensorConfig config) { config_ = std::move(config); }

    nlohmann::json ToJson() const override;
    const std::string& getId() const override { return deveui_.getData(); }
    // The device message for creation and update; this base leaves the keys alone.
    virtual void ToChirpStack(api::Device& device, api::DeviceKeys& keys,
                              const std::string& applicationId) const;

    // Whether ChirpStack's answer shows the device joined: heard, with a JoinEUI other than zeros.
    static bool IsJoined(const api::GetDeviceResponse& response);
    // Null (ERROR) when the DevEUI or JoinEUI is not 16 hexadecimal digits.
    static std::shared_ptr<SensorItem> FromChirpStack(const api::GetDeviceResponse& response,
                                                      const foundation::AbsLogger& logger);
    // A request body; "config" is read against the profile's mappings. A configuration value that
    // cannot be used refuses the body, and *refusal (when given) names its key.
    static std::optional<SensorItem> FromJsonObject(const foundation::JsonValue& body,
                                                    const std::vector<bridge::model::Mapping>& mappings,
                                                    const foundation::AbsLogger& logger,
                                                    ConfigRefusal* refusal = nullptr);

private:
    DevEuiType deveui_;
    ProfileId profileId_;
    DateTime createdAt_;
    DateTime updatedAt_;
    DateTime lastSeenAt_;
    SensorLocation location_;
    bool joined_;
    DevEuiType appEui_;
    SensorConfig config_;
};

// A sensor with its AppKey, which ChirpStack keeps in nwk_key. Neither the key nor a body or keys answer
// that carries it is ever written to a log line.
class SensorData : public SensorItem {
public:
    SensorData(SensorItem item, AppKeyType appKey)
        : SensorItem(std::move(item)), appKey_(std::move(appKey)) {}
    SensorData(DevEuiType deveui, ProfileId profileId, DateTime createdAt, DateTime updatedAt,
               DateTime lastSeenAt, SensorLocation location, bool joined, DevEuiType appEui,
               SensorConfig config, AppKeyType appKey);

    const AppKeyType& getAppKey() const { return appKey_; }

    nlohmann::json ToJson() const override;
    // Also the JoinEUI, and the keys message: its DevEUI and the AppKey in nwk_key.
    void ToChirpStack(api::Device& device, api::DeviceKeys& keys,
                      const std::string& applicationId) const override;

    static std::optional<SensorData> FromJsonObject(const foundation::JsonValue& body,
                                                    const std::vector<bridge::model::Mapping>& mappings,
                                                    const foundation::AbsLogger& logger,
                                                    ConfigRefusal* refusal = nullptr);
    static std::unique_ptr<SensorData> GetSensorAppKey(const api::GetDeviceResponse& device,
                                                       const api::GetDeviceKeysResponse& keys,
                                                       const foundation::AbsLogger& logger);
    static std::unique_ptr<SensorData> GetSensorAppKey(const SensorItem& item,
                                                       const api::GetDeviceKeysResponse& keys,
                                                       const foundation::AbsLogger& logger);

    // The sensor's line of a CSV file, without the global index. Third party: DevEUI, profile name,
    // location, AppKey, AppEUI.
    std::vector<std::string> ToThirdPartyCsvRow(const std::string& profileName) const;
    // Maker: DevEUI, profile name, location, AppKey, then each configuration register's value at its
    // key's column; a key the table lacks gets the next column, labelled with the register's name, and
    // its value ends the row.
    std::vector<std::string> ToTavrinCsvRow(const std::string& profileName, SensorCsvColumns& columns) const;
    // One line of an import, the global-index cell removed. Nothing when the line is too short (DEBUG),
    // its DevEUI, AppKey or (third party) AppEUI is refused (WARN) or its profile name is unknown
    // (DEBUG); a configuration cell that cannot be read only drops that register. The line is logged
    // with its AppKey cell emptied; why, when given, says in a few words what was refused.
    static std::optional<SensorData> FromCsvRow(const std::vector<std::string>& cells, SensorType::Type type,
                                                const SensorProfileTextMap& profileIdsByName,
                                                const SensorCsvColumns& columns,
                                                const foundation::AbsLogger& logger,
                                                std::string* why = nullptr);

private:
    AppKeyType appKey_;
};

class SensorList : public AbsResultListModel<SensorItem> {
public:
    SensorList() = default;
    explicit SensorList(std::vector<Item> items) : AbsResultListModel(std::move(items)) {}
};

class SensorDataList : public AbsResultListModel<SensorData> {
public:
    SensorDataList() = default;
    explicit SensorDataList(std::vector<Item> items) : AbsResultListModel(std::move(items)) {}

    // The sensors of one brand as a CSV file, the global index in front of each line. A sensor whose
    // profile the map lacks is left out with a warning, or, when strict, the export gives nothing.
    static std::optional<std::string> ToCsv(const SensorDataList& list,
                                            const SensorProfileTextMap& profileNamesById,
                                            const SensorGlobalIndexes& globalIndexes, SensorType::Type type,
                                            bool strict);
    // The same file a page of sensors at a time, for an export of many: first the configuration columns
    // of every page (starting from a copy of DefaultConfigCsvColumns, each page's added in list order, as
    // ToCsv meets them; a sensor whose profile the map lacks brings none), then the header line of those
    // columns, then each page's lines under it. A page's lines are none when, strict, a sensor's profile
    // is missing, or when a sensor has a configuration key the columns lack (it changed since).
    static void AddCsvConfigColumns(const SensorDataList& page, const SensorProfileTextMap& profileNamesById,
                                    SensorCsvColumns& columns);
    static std::string CsvHeadLine(SensorType::Type type, const SensorCsvColumns& columns);
    static std::optional<std::string> CsvLines(const SensorDataList& page,
                                               const SensorProfileTextMap& profileNamesById,
                                               const SensorGlobalIndexes& globalIndexes,
                                               SensorType::Type type, bool strict,
                                               const SensorCsvColumns& columns);
    // The sensors of a CSV file, those asking for a global index first (by index, file order kept
    // among equals). Nothing when the header is refused, at the first cell that is not UTF-8 text (a file
    // saved in another encoding), or, when strict, at the first invalid line; otherwise invalid lines are
    // skipped. An empty text is an empty import. skipped, when given, gets each invalid line with the
    // reason, the one that refused the whole file last.
    static std::optional<SensorImportEntries> FromCsv(const std::string& text, SensorType::Type type,
                                                      const SensorProfileTextMap& profileIdsByName,
                                                      const foundation::AbsLogger& logger, bool strict,
                                                      std::vector<SkippedCsvLine>* skipped = nullptr);

    static std::vector<std::string> ThirdPartyCsvHeader();
    static std::vector<std::string> TavrinCsvHeader(const SensorCsvColumns& columns);
    // At least five cells, the first "DEVEUI"; false with a warning otherwise.
    static bool CheckThirdPartyCsvHeader(const std::vector<std::string>& cells,
                                         const foundation::AbsLogger& logger);
    // The configuration columns a maker header names from its fifth cell on; nothing, with a warning,
    // when it has fewer than five cells or does not begin with "DEVEUI".
    static std::optional<SensorCsvColumns> ReadTavrinCsvHeader(const std::vector<std::string>& cells,
                                                               const foundation::AbsLogger& logger);
};

}  // namespace qim::panel
