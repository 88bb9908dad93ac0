#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/SensorProfileEnums.h"
#include "apps/panel-server/models/SensorProfileModels.h"
#include "bridge/model/ConfirmDownlinks.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::panel {

struct PropsCsvParseResult;

// The props.csv file of a sensor-profile bundle: the LoRaWAN properties of the profile, one header line
// and one line of values separated by ";". Written for a spreadsheet, so reading is lenient about column
// order, white space, letter case and blank lines, and strict about the values.
class ThirdPartySensorProfilePropsCsv {
public:
    ThirdPartySensorProfilePropsCsv(std::string name, SensorClassType classType,
                                    LoraWanVersion loraWanVersion, RegionalParameters regionalParameters,
                                    SensorJoinType joinType,
                                    bridge::model::ConfirmDownlinks confirmDownlinks);
    virtual ~ThirdPartySensorProfilePropsCsv() = default;
    ThirdPartySensorProfilePropsCsv(const ThirdPartySensorProfilePropsCsv&) = default;
    ThirdPartySensorProfilePropsCsv& operator=(const ThirdPartySensorProfilePropsCsv&) = default;
    ThirdPartySensorProfilePropsCsv(ThirdPartySensorProfilePropsCsv&&) = default;
    ThirdPartySensorProfilePropsCsv& operator=(ThirdPartySensorProfilePropsCsv&&) = default;

    bool operator==(const ThirdPartySensorProfilePropsCsv& other) const;

    // The properties of a full profile, as an export writes them.
    static ThirdPartySensorProfilePropsCsv FromSensorProfile(const SensorProfileData& profile);

    // The six header texts in column order.
    static const std::vector<std::string>& ColumnNames();
    // The six value texts in column order, as they are written.
    std::vector<std::string> toCsvValues() const;
    // The whole file: byte-order mark, header line, values line.
    std::string toCsv() const;
    // Never throws; a refused file gives the reason in the result's error. The logger goes to the
    // enumeration readers, which warn about the texts they refuse.
    static PropsCsvParseResult FromCsv(const std::string& text, const foundation::AbsLogger& logger);

    std::string name;
    SensorClassType classType;
    LoraWanVersion loraWanVersion;
    RegionalParameters regionalParameters;
    SensorJoinType joinType;
    bridge::model::ConfirmDownlinks confirmDownlinks;
};

// What reading a props.csv gives: the properties when accepted, else "props.csv: " and the reason. The
// profile name is there as soon as the values line yielded one, so that a refusal can name the profile.
struct PropsCsvParseResult {
    std::optional<ThirdPartySensorProfilePropsCsv> props;
    std::optional<std::string> profileName;
    std::string error;
};

}  // namespace qim::panel
