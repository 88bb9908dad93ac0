/*
 * Converts the LoRaWAN properties of a profile to the text of props.csv and back. Writing puts the
 * values in one fixed column order. Reading finds each column by its header text, takes the name
 * first and then passes the other values to the readers of their types. A refusal carries a single
 * reason, and the checks are ordered so that it can still name the profile whenever the file has
 * one line of values with a name in it.
 */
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

// Indexes into ColumnNames() and into the mapped columns, so the order here, in ColumnNames() and
// in toCsvValues() must stay the same.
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

ThirdPartySensorProfilePropsCsv ThirdPartySensorProfilePropsCsv::FromSensorProfile(
    const SensorProfileData& profile) {
    return {profile.getName(),           profile.getClassType(),
            profile.getLoraWanVersion(), profile.getRegionalParameters(),
            profile.getJoinType(),       profile.getConfirmDownlinks()};
}

const std::vector<std::string>& ThirdPartySensorProfilePropsCsv::ColumnNames() {
    static const std::vector<std::string> kNames = {"Profile name",    "LoRaWAN class",
                                                    "LoRaWAN version", "Regional parameters",
                                                    "Join type",       "Confirmed downlinks"};
    return kNames;
}

// The enumerations need a logger to give their texts; this method takes none, so the root logger
// serves.
std::vector<std::string> ThirdPartySensorProfilePropsCsv::toCsvValues() const {
    const auto root = RootLogger::Get();
    return {name,
            classType.ToJsonString(*root),
            loraWanVersion.ToString(*root),
            regionalParameters.ToString(*root),
            joinType.ToJsonString(*root),
            StringUtil::BoolToString(confirmDownlinks.getValue())};
}

// The byte-order mark lets spreadsheet programs recognise UTF-8, without which accented profile
// names may be garbled. Nothing is put between the two lines here: BuildCsvLine supplies the line
// end.
std::string ThirdPartySensorProfilePropsCsv::toCsv() const {
    return "\xEF\xBB\xBF" + CsvUtil::BuildCsvLine(ColumnNames(), kSeparator) +
           CsvUtil::BuildCsvLine(toCsvValues(), kSeparator);
}

PropsCsvParseResult ThirdPartySensorProfilePropsCsv::FromCsv(const std::string& text,
                                                             const foundation::AbsLogger& logger) {
    PropsCsvParseResult result;
    // Returns a copy of the result as it stands, so a profile name stored before the refusal goes
    // out with the error.
    const auto refuse = [&result](const std::string& reason) {
        result.error = kFileName + reason;
        return result;
    };

    auto lines = CsvUtil::SplitCsvLines(text, kSeparator);
    CsvUtil::RemoveBlankLines(lines, kSeparator);
    if (lines.empty()) {
        return refuse("no header line");
    }
    // One entry per expected column, in ColumnNames() order, holding its position in the file's
    // header; the entry is empty when the column is missing or duplicated.
    const auto columns = CsvUtil::MapColumns(CsvUtil::ParseCsvLine(lines[0], kSeparator), ColumnNames());
    // Kept for later instead of refusing at once, so that the name can still be read. With "Join
    // type" missing and a values line naming "Door", the result has both the profile name "Door"
    // and the column as the reason. A column reason also takes precedence over a wrong number of
    // lines.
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
    // Gives an empty text when the column was not mapped or the values line is too short to reach
    // it, so a short line is treated like one with empty fields.
    const auto value = [&](std::size_t column) {
        const auto& at = columns[column];
        return at && *at < values.size() ? values[*at] : std::string();
    };
    const std::string name = value(kName);
    // Trim changes its argument, so the check works on a copy: a name of white space alone is
    // refused, while " Door " is kept with its spaces.
    std::string trimmedName = name;
    if (StringUtil::Trim(trimmedName).empty()) {
        return refuse(!columnReason.empty() ? columnReason : "empty profile name");
    }
    result.profileName = name;
    if (!columnReason.empty()) {
        return refuse(columnReason);
    }

    // Each value read in column order; the first refused one gives the reason and no later value is read,
    // so only its reader warns.
    std::string reason;
    // Trims the field, and raises it to upper case if asked, before parsing. The reason quotes
    // that changed text, so a refused " x " is reported as 'X'. Once a reason is set, later calls
    // return nothing without parsing.
    const auto read = [&](std::size_t column, bool upperCase, const auto& parse) {
        std::string field = value(column);
        StringUtil::Trim(field);
        if (upperCase) {
            StringUtil::ToUpperInPlace(field);
        }
        auto parsed = reason.empty() ? parse(field) : std::nullopt;
        if (!parsed && reason.empty()) {
            reason = Invalid(column, field);
        }
        return parsed;
    };
    const auto classType =
        read(kClass, true, [&](const std::string& t) { return SensorClassType::FromString(t, logger); });
    const auto version =
        read(kVersion, true, [&](const std::string& t) { return LoraWanVersion::FromString(t, logger); });
    const auto region =
        read(kRegion, true, [&](const std::string& t) { return RegionalParameters::FromString(t, logger); });
    const auto join =
        read(kJoin, true, [&](const std::string& t) { return SensorJoinType::FromString(t, logger); });
    // Not raised to upper case, so a refusal quotes this value in the letter case of the file.
    const auto confirm =
        read(kConfirm, false, [](const std::string& t) { return StringUtil::ParseBool(t, true); });
    if (!reason.empty()) {
        return refuse(reason);
    }
    // An empty reason means that each of the five reads gave a value, which is what allows the
    // optionals to be dereferenced here.
    result.props.emplace(name, *classType, *version, *region, *join,
                         bridge::model::ConfirmDownlinks(*confirm));
    return result;
}

}  // namespace qim::panel
