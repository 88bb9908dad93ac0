#include "apps/panel-server/services/bundle/ThirdPartySensorProfilePropsCsv.h"

#include <utility>

#include "apps/panel-server/models/RootLogger.h"
#include "foundation/util/CsvUtil.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

using foundation::CsvUtil;
using foundation::StringUtil;

namespace {

constexpr const char* kSeparator = ";";
constexpr const char* kFileName = "props.csv: ";

enum Column : std::size_t { kName, kClass, kVersion, kRegion, kJoin, kConfirm };

std::string Invalid(std::size_t column, const std::string& value) {
    return "invalid " + ThirdPartySensorProfilePropsCsv::ColumnNames()[column] + " '" + value + "'";
}

}  // namespace

ThirdPartySensorProfilePropsCsv::ThirdPartySensorProfilePropsCsv(
    std::string name_, SensorClassType classType_, LoraWanVersion loraWanVersion_,
    RegionalParameters regionalParameters_, SensorJoinType joinType_,
    bridge::model::ConfirmDownlinks confirmDownlinks_)
    : name(std::move(name_)),
      classType(classType_),
      loraWanVersion(loraWanVersion_),
      regionalParameters(regionalParameters_),
      joinType(joinType_),
      confirmDownlinks(confirmDownlinks_) {}

bool ThirdPartySensorProfilePropsCsv::operator==(const ThirdPartySensorProfilePropsCsv& other) const {
    return name == other.name && classType == other.classType &&
           static_cast<const bridge::model::ChirpstackLorawanVersion&>(loraWanVersion) ==
               other.loraWanVersion &&
           static_cast<const bridge::model::ChirpstackRegionalParameters&>(regionalParameters) ==
               other.regionalParameters &&
           joinType == other.joinType && confirmDownlinks == other.confirmDownlinks;
}

const std::vector<std::string>& ThirdPartySensorProfilePropsCsv::ColumnNames() {
    static const std::vector<std::string> kNames = {"Profile name",    "LoRaWAN class",
                                                    "LoRaWAN version", "Regional parameters",
                                                    "Join type",       "Confirmed downlinks"};
    return kNames;
}

std::vector<std::string> ThirdPartySensorProfilePropsCsv::toCsvValues() const {
    const auto root = RootLogger::Get();
    return {name,
            classType.ToJsonString(*root),
            loraWanVersion.ToString(*root),
            regionalParameters.ToString(*root),
            joinType.ToJsonString(*root),
            StringUtil::BoolToString(confirmDownlinks.getValue())};
}

std::string ThirdPartySensorProfilePropsCsv::toCsv() const {
    return "\xEF\xBB\xBF" + CsvUtil::BuildCsvLine(ColumnNames(), kSeparator) +
           CsvUtil::BuildCsvLine(toCsvValues(), kSeparator);
}

PropsCsvParseResult ThirdPartySensorProfilePropsCsv::FromCsv(const std::string& text,
                                                             const foundation::AbsLogger& logger) {
    PropsCsvParseResult result;
    const auto refuse = [&result](const std::string& reason) {
        result.error = kFileName + reason;
        return result;
    };

    auto lines = CsvUtil::SplitCsvLines(text, kSeparator);
    CsvUtil::RemoveBlankLines(lines, kSeparator);
    if (lines.empty()) {
        return refuse("no header line");
    }
    const auto columns = CsvUtil::MapColumns(CsvUtil::ParseCsvLine(lines[0], kSeparator), ColumnNames());
    std::string columnReason;
    for (std::size_t i = 0; i < columns.size() && columnReason.empty(); ++i) {
        if (!columns[i]) {
            columnReason = "missing or duplicated column '" + ColumnNames()[i] + "'";
        }
    }
    if (lines.size() != 2) {
        return refuse(!columnReason.empty() ? columnReason
                      : lines.size() == 1   ? "no line of values"
                                            : "several lines of values");
    }

    const auto values = CsvUtil::ParseCsvLine(lines[1], kSeparator);
    const auto value = [&](std::size_t column) {
        const auto& at = columns[column];
        return at && *at < values.size() ? values[*at] : std::string();
    };
    const std::string name = value(kName);
    std::string trimmedName = name;
    if (StringUtil::Trim(trimmedName).empty()) {
        return refuse(!columnReason.empty() ? columnReason : "empty profile name");
    }
    result.profileName = name;
    if (!columnReason.empty()) {
        return refuse(columnReason);
    }

    const auto trimmed = [&](std::size_t column) {
        std::string field = value(column);
        return StringUtil::Trim(field);
    };
    const auto upper = [&](std::size_t column) { return StringUtil::ToUpper(trimmed(column)); };
    const std::string classText = upper(kClass);
    const auto classType = SensorClassType::FromString(classText, logger);
    if (!classType) {
        return refuse(Invalid(kClass, classText));
    }
    const std::string versionText = upper(kVersion);
    const auto version = LoraWanVersion::FromString(versionText, logger);
    if (!version) {
        return refuse(Invalid(kVersion, versionText));
    }
    const std::string regionText = upper(kRegion);
    const auto region = RegionalParameters::FromString(regionText, logger);
    if (!region) {
        return refuse(Invalid(kRegion, regionText));
    }
    const std::string joinText = upper(kJoin);
    const auto join = SensorJoinType::FromString(joinText, logger);
    if (!join) {
        return refuse(Invalid(kJoin, joinText));
    }
    const std::string confirmText = trimmed(kConfirm);
    const auto confirm = StringUtil::ParseBool(confirmText, true);
    if (!confirm) {
        return refuse(Invalid(kConfirm, confirmText));
    }
    result.props.emplace(name, *classType, *version, *region, *join,
                         bridge::model::ConfirmDownlinks(*confirm));
    return result;
}

}  // namespace qim::panel
