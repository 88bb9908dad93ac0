/*
 * Turns sensors into CSV text and back, in a five-cell third-party layout or in one of four fixed
 * cells followed by configuration values. A column table maps codec keys to positions: an export
 * collects it from the sensors and then writes the head line and lines from it, while an import
 * reads it from the header and applies it to the lines below. The global index cell in front is
 * added last on export and, when the header has it, removed before the row code runs on import, so
 * the table's positions never count it.
 */
#include "apps/panel-server/models/SensorCsv.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "apps/panel-server/models/RootLogger.h"
#include "apps/panel-server/models/SensorModels.h"
#include "foundation/util/CsvUtil.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

using foundation::AbsLogger;
using foundation::CsvUtil;

namespace {

constexpr const char* kDevEuiHeader = "DEVEUI";
// The four cells every line of both layouts begins with.
constexpr std::size_t kFixedColumns = 4;
constexpr std::size_t kThirdPartyColumns = 5;
// Positions count from 0 in a line without its global index cell. In a file that has that cell,
// the AppKey is therefore the fifth cell and the AppEUI the sixth.
constexpr std::size_t kAppKeyColumn = 3;
constexpr std::size_t kAppEuiColumn = 4;

// An optional minus sign and decimal digits only, within the signed 32-bit range: no "+7", no "7a".
std::optional<std::int32_t> ParseGlobalIndex(const std::string& cell) {
    // With a leading minus the digits start at 1, so a lone "-" has a size equal to digitsFrom and
    // is refused, as is an empty cell, where both are 0.
    const std::size_t digitsFrom = (!cell.empty() && cell.front() == '-') ? 1 : 0;
    if (cell.size() == digitsFrom || !std::all_of(cell.begin() + static_cast<std::ptrdiff_t>(digitsFrom),
                                                  cell.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Digits alone may still not fit: "2147483647" is read, while "2147483648" makes from_chars
    // report an out-of-range error and gives no index.
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
    if (error != std::errc() || end != cell.data() + cell.size()) {
        return std::nullopt;
    }
    return value;
}

// The first cell (its column, counted from 1) that is not UTF-8 text; 0 when each one is.
std::size_t FirstNonUtf8Cell(const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (!foundation::StringUtil::IsValidUtf8(cells[i])) {
            return i + 1;
        }
    }
    return 0;
}

// Also true for a line with no cells at all, which FromCsv relies on before it takes the first
// cell.
bool AllEmpty(const std::vector<std::string>& cells) {
    return std::all_of(cells.begin(), cells.end(), [](const std::string& cell) { return cell.empty(); });
}

// A cell as the log may show it: an AppKey is a secret, and a line with missing or shifted cells can
// carry it in any column, so any cell that could be one is shown empty.
std::string LoggableCell(const std::string& cell) {
    return AppKeyType::Validate(cell) ? std::string() : cell;
}

// The line as the log may show it: the AppKey cell, and any other cell that could be a key, left empty.
std::string LoggableLine(std::vector<std::string> cells) {
    // Emptied without a check, because LoggableCell recognises only a well-formed key: one typed
    // with 31 digits would otherwise reach the log. The cells must come without the global index,
    // or position 3 would be the location.
    if (cells.size() > kAppKeyColumn) {
        cells[kAppKeyColumn].clear();
    }
    for (auto& cell : cells) {
        cell = LoggableCell(cell);
    }
    return foundation::StringUtil::Join(cells, CsvUtil::kDefaultSeparator);
}

// A 16-digit identifier cell; a refused one is logged with HexType's text, unless it could be an AppKey.
// The file is the client's: a refusal is a WARN, not the ERROR of a stored value.
std::optional<DevEuiType> ReadEuiCell(const std::string& cell, const AbsLogger& logger) {
    auto value = DevEuiType::Validate(cell);
    if (!value) {
        logger.warn("Invalid value from data: " + LoggableCell(cell));
    }
    return value;
}

// The AppKey cell; a refused one is logged with HexType's text, without the cell.
std::optional<AppKeyType> ReadAppKeyCell(const std::string& cell, const AbsLogger& logger) {
    auto value = AppKeyType::Validate(cell);
    if (!value) {
        // The cell has just failed the check that LoggableCell uses, so that function would return
        // it unchanged, and a key with one wrong character would be logged.
        logger.warn("Invalid value from data: ");
    }
    return value;
}

}  // namespace

// The table ToCsv starts from, so the tx_period column is present even when no sensor has a value
// for it. It takes position 4, right after the fixed cells.
const SensorCsvColumns& DefaultConfigCsvColumns() {
    static const SensorCsvColumns kColumns = {
        {"tx_period", SensorCsvRegInfo{static_cast<std::uint32_t>(kFixedColumns),
                                       std::string("Transmission period (minutes)")}}};
    return kColumns;
}

// ---- rows ----

// The free-text cells (profile name, location, configuration headers and text values) are guarded against
// spreadsheets that run them as formulas; the reader below takes the guard away again. Numbers are
// written as they are, a negative one too.

std::vector<std::string> SensorData::ToThirdPartyCsvRow(const std::string& profileName) const {
    // The order has to match ThirdPartyCsvHeader and the positions FromCsvRow reads, since cells
    // are not looked up by their heading.
    return {getDevEui().getData(), CsvUtil::GuardTextCell(profileName),
            CsvUtil::GuardTextCell(getLocation().getText()), getAppKey().getData(), getAppEui().getData()};
}

// Makes one line's cells and, as a side effect, adds to the table a column for a configuration key
// it does not have yet. AddCsvConfigColumns calls it for that effect alone, and CsvLines compares
// table sizes to notice it. Registers with the same codec key share a cell, and the later value
// stays.
std::vector<std::string> SensorData::ToTavrinCsvRow(const std::string& profileName,
                                                    SensorCsvColumns& columns) const {
    std::vector<std::string> row(kFixedColumns + columns.size());
    row[0] = getDevEui().getData();
    row[1] = CsvUtil::GuardTextCell(profileName);
    row[2] = CsvUtil::GuardTextCell(getLocation().getText());
    row[kAppKeyColumn] = getAppKey().getData();
    for (const auto& reg : getConfig()) {
        if (!reg || !reg->getIsConfig() || reg->getIsMetadata()) {
            continue;
        }
        auto it = columns.find(reg->getCodecKey());
        if (it == columns.end()) {
            // The next free position follows from the table's size, which holds as long as its
            // columns run from 4 without gaps: with tx_period alone the size is 1 and a new key
            // gets 5.
            const auto column = static_cast<std::uint32_t>(kFixedColumns + columns.size());
            const std::string name = reg->getName();
            it = columns
                     .emplace(reg->getCodecKey(),
                              SensorCsvRegInfo{column, name.empty() ? std::nullopt : std::optional(name)})
                     .first;
        }
        // The row was sized before the loop, so a column added since lies past its end: a table of
        // one column gives 5 cells, and a new key at position 5 makes it 6.
        if (row.size() <= it->second.columnIndex) {
            row.resize(it->second.columnIndex + 1);
        }
        const auto& value = reg->getValue();
        row[it->second.columnIndex] =
            value.isString() ? CsvUtil::GuardTextCell(value.toString()) : value.toString();
    }
    return row;
}

// Takes a line without its global index cell, and the first bad fixed cell refuses it, with the
// reason in *why. A bad configuration value is only left out, and the sensor is still made. After
// a success *why is untouched.
std::optional<SensorData> SensorData::FromCsvRow(const std::vector<std::string>& cells, SensorType::Type type,
                                                 const SensorProfileTextMap& profileIdsByName,
                                                 const SensorCsvColumns& columns, const AbsLogger& logger,
                                                 std::string* why) {
    const auto refuse = [why](const char* reason) {
        if (why != nullptr) {
            *why = reason;
        }
        return std::nullopt;
    };
    const bool thirdParty = type == SensorType::Type::ThirdParty;
    const std::size_t needed = thirdParty ? kThirdPartyColumns : kFixedColumns + columns.size();
    if (cells.size() < needed) {
        logger.debug("Invalid CSV line for SensorData: " + LoggableLine(cells));
        return refuse("the line has fewer cells than the header");
    }
    auto deveui = ReadEuiCell(cells[0], logger);
    if (!deveui) {
        logger.warn("Invalid value from CSV at index: 0");
        return refuse("the DevEUI is not 16 hexadecimal digits");
    }
    // The guard an export may have put on the name comes off before the lookup; otherwise an
    // exported name that needed it would not match its map key.
    const std::string profileName = CsvUtil::UnguardTextCell(cells[1]);
    const auto profile = profileIdsByName.find(profileName);
    if (profile == profileIdsByName.end()) {
        logger.debug("Sensor profile name not found in provided map: " + LoggableCell(profileName));
        return refuse("no sensor profile of the brand has this name");
    }
    auto location = SensorLocation::FromString(CsvUtil::UnguardTextCell(cells[2]));
    auto appKey = ReadAppKeyCell(cells[kAppKeyColumn], logger);
    if (!appKey) {
        logger.warn("Invalid value from CSV at index: 3");
        return refuse("the AppKey is not 32 hexadecimal digits");
    }
    SensorConfig config;
    std::optional<DevEuiType> appEui;
    if (thirdParty) {
        appEui = ReadEuiCell(cells[kAppEuiColumn], logger);
        if (!appEui) {
            logger.warn("Invalid value from CSV at index: 4");
            return refuse("the AppEUI is not 16 hexadecimal digits");
        }
    } else {
        // This layout has no AppEUI cell, so a constant is used. The result is dereferenced below
        // without a test, so the constant must stay one that Validate accepts.
        appEui = DevEuiType::Validate(kTavrinDefaultAppEui);
        // Registers in column order, whatever order the table keeps its keys in.
        std::vector<const SensorCsvColumns::value_type*> byColumn;
        for (const auto& entry : columns) {
            byColumn.push_back(&entry);
        }
        std::sort(byColumn.begin(), byColumn.end(),
                  [](const auto* a, const auto* b) { return a->second.columnIndex < b->second.columnIndex; });
        for (const auto* entry : byColumn) {
            const auto& [key, info] = *entry;
            // The size check above counts table entries, not the header's width. With headings at
            // 4 and 6 and an empty one at 5 the table has two entries, so a line of six cells
            // passes although it has no position 6.
            if (info.columnIndex >= cells.size()) {
                logger.debug() << "Column index " << info.columnIndex << " for config key " << key
                               << " is out of range for CSV line: " << LoggableLine(cells);
                continue;
            }
            const std::string cell = CsvUtil::UnguardTextCell(cells[info.columnIndex]);
            // An empty cell means the sensor has no value for this key, which is normal when the
            // columns were collected from several sensors.
            if (cell.empty()) {
                continue;
            }
            // A cell that could be an AppKey is not handed to the value reader, which logs what it refuses.
            auto reg = LoggableCell(cell).empty() ? std::nullopt
                                                  : bridge::model::RegisterModel::FromCsvConfigEntry(
                                                        deveui->getData(), cell, key, logger);
            if (!reg) {
                logger.debug() << "Invalid value for config key " << key
                               << " in CSV line: " << LoggableLine(cells);
                continue;
            }
            config.push_back(std::make_shared<const bridge::model::RegisterModel>(std::move(*reg)));
        }
    }
    return SensorData(SensorItem(std::move(*deveui), ProfileId(profile->second), std::move(location),
                                 std::move(*appEui), std::move(config)),
                      std::move(*appKey));
}

// ---- headers ----

std::vector<std::string> SensorDataList::ThirdPartyCsvHeader() {
    return {kDevEuiHeader, "Profile Name", "Location", "APPKEY", "APPEUI"};
}

// Places headings by the table's positions, not by its iteration order, and grows the header for a
// position past its end. ReadTavrinCsvHeader cuts the bracketed label off again, so a key that
// itself contains " (" would not survive the round trip.
std::vector<std::string> SensorDataList::TavrinCsvHeader(const SensorCsvColumns& columns) {
    std::vector<std::string> header(kFixedColumns + columns.size());
    header[0] = kDevEuiHeader;
    header[1] = "Profile ID";
    header[2] = "Location";
    header[kAppKeyColumn] = "APPKEY";
    for (const auto& [key, info] : columns) {
        if (header.size() <= info.columnIndex) {
            header.resize(info.columnIndex + 1);
        }
        header[info.columnIndex] = CsvUtil::GuardTextCell(info.label ? key + " (" + *info.label + ")" : key);
    }
    return header;
}

// Only the first heading is compared; the others are taken by position, and cells beyond the fifth
// are accepted and not read. The global index heading must be gone already, or the comparison
// fails.
bool SensorDataList::CheckThirdPartyCsvHeader(const std::vector<std::string>& cells,
                                              const AbsLogger& logger) {
    if (cells.size() < kThirdPartyColumns) {
        logger.warn() << "Third-party CSV header row has " << cells.size() << " columns, "
                      << kThirdPartyColumns << " are expected.";
        return false;
    }
    if (cells[0] != kDevEuiHeader) {
        logger.warn("CSV header row deveui column name is invalid: " + cells[0]);
        return false;
    }
    return true;
}

// Builds the column table from a header whose global index heading the caller has removed. It
// needs at least five cells: the four fixed ones and one for configuration.
std::optional<SensorCsvColumns> SensorDataList::ReadTavrinCsvHeader(const std::vector<std::string>& cells,
                                                                    const AbsLogger& logger) {
    if (cells.size() <= kFixedColumns) {
        logger.warn("CSV header row does not contain any column for config elements.");
        return std::nullopt;
    }
    if (cells[0] != kDevEuiHeader) {
        logger.warn("CSV header row deveui column name is invalid: " + cells[0] +
                    ", if the CSV header row isn't present or is invalid, the column info for config "
                    "elements cannot be extracted.");
        return std::nullopt;
    }
    SensorCsvColumns columns;
    for (std::size_t i = kFixedColumns; i < cells.size(); ++i) {
        // A column without a heading is not read, but i still counts it, so later keys keep their
        // true positions in the lines.
        if (cells[i].empty()) {
            continue;
        }
        const std::string cell = CsvUtil::UnguardTextCell(cells[i]);
        // The first " (" ends the key, so "tx_period (Transmission period (minutes))" gives
        // "tx_period" despite its inner bracket. Without a label find returns npos and substr
        // takes the whole cell.
        const auto labelAt = cell.find(" (");
        // emplace keeps the first column of a key named twice.
        columns.emplace(cell.substr(0, labelAt), SensorCsvRegInfo{static_cast<std::uint32_t>(i), {}});
    }
    return columns;
}

// ---- whole files ----

std::optional<std::string> SensorDataList::ToCsv(const SensorDataList& list,
                                                 const SensorProfileTextMap& profileNamesById,
                                                 const SensorGlobalIndexes& globalIndexes,
                                                 SensorType::Type type, bool strict) {
    // The list is gone through twice: the keys must be known before the head line and the width of
    // the lines are fixed. The table is a copy, so keys collected here do not stay in the shared
    // default.
    SensorCsvColumns columns = DefaultConfigCsvColumns();
    if (type != SensorType::Type::ThirdParty) {
        AddCsvConfigColumns(list, profileNamesById, columns);
    }
    auto lines = CsvLines(list, profileNamesById, globalIndexes, type, strict, columns);
    if (!lines) {
        return std::nullopt;
    }
    return CsvHeadLine(type, columns) + *lines;
}

// Runs the row code on a page for the columns it adds. Positions already given do not move, so
// pages can be passed one after another, as long as all are through before the head line is
// written. Sensors with an unknown profile add nothing, since CsvLines writes no line for them.
void SensorDataList::AddCsvConfigColumns(const SensorDataList& page,
                                         const SensorProfileTextMap& profileNamesById,
                                         SensorCsvColumns& columns) {
    for (const auto& sensor : page.items()) {
        if (!sensor) {
            continue;
        }
        const auto profile = profileNamesById.find(sensor->getProfileId().getData());
        if (profile != profileNamesById.end()) {
            // The row is made for the columns it adds; the lines are made later.
            (void)sensor->ToTavrinCsvRow(profile->second, columns);
        }
    }
}

std::string SensorDataList::CsvHeadLine(SensorType::Type type, const SensorCsvColumns& columns) {
    auto header = type == SensorType::Type::ThirdParty ? ThirdPartyCsvHeader() : TavrinCsvHeader(columns);
    // Inserted after the layout is built, so the table's positions stay free of it: tx_period at
    // position 4 becomes the sixth cell of the file.
    header.insert(header.begin(), kSensorGlobalIndexHeader);
    return CsvUtil::BuildCsvLine(header);
}

// Writes a page's lines against a finished column table. An unknown profile ID drops the sensor,
// or ends the export when strict. A value without a column ends it in both modes, since the head
// line cannot be widened any more.
std::optional<std::string> SensorDataList::CsvLines(const SensorDataList& page,
                                                    const SensorProfileTextMap& profileNamesById,
                                                    const SensorGlobalIndexes& globalIndexes,
                                                    SensorType::Type type, bool strict,
                                                    const SensorCsvColumns& columns) {
    const auto logger = RootLogger::Get();
    const bool thirdParty = type == SensorType::Type::ThirdParty;
    // The global index in front of the layout's cells.
    const std::size_t cells = 1 + (thirdParty ? kThirdPartyColumns : kFixedColumns + columns.size());
    std::string text;
    for (const auto& sensor : page.items()) {
        if (!sensor) {
            continue;
        }
        const auto& profileId = sensor->getProfileId().getData();
        const auto profile = profileNamesById.find(profileId);
        if (profile == profileNamesById.end()) {
            logger->warn("Sensor profile ID not found in provided map: " + profileId);
            if (strict) {
                return std::nullopt;
            }
            continue;
        }
        // ToTavrinCsvRow adds missing keys to the table it is given, so each sensor gets a fresh
        // copy. One that has grown, say from 3 entries to 4, shows that the row has a cell with no
        // heading.
        SensorCsvColumns met = columns;
        auto row = thirdParty ? sensor->ToThirdPartyCsvRow(profile->second)
                              : sensor->ToTavrinCsvRow(profile->second, met);
        if (met.size() != columns.size()) {
            logger->warn("Sensor " + sensor->getDevEui().getData() +
                         " has a configuration value without its column in the CSV header written: its "
                         "configuration changed during the export.");
            return std::nullopt;
        }
        std::string indexCell;
        // FromCsv reads an empty index cell back as a sensor without an index and puts it after
        // the numbered ones.
        if (const auto index = globalIndexes.find(sensor->getDevEui().getData());
            index != globalIndexes.end()) {
            indexCell = std::to_string(index->second);
        } else {
            logger->warn("No sensor global index known for sensor " + sensor->getDevEui().getData() +
                         ", its CSV global index column is left empty.");
        }
        row.insert(row.begin(), std::move(indexCell));
        // Rows without a value for the later configuration keys are shorter than the header.
        if (row.size() < cells) {
            row.resize(cells);
        }
        text += CsvUtil::BuildCsvLine(row);
    }
    return text;
}

// An empty optional means nothing is to be imported: a cell is not UTF-8, the header is invalid
// or, when strict, a line was refused. Empty text gives an empty list instead. When not strict,
// refused lines are noted in *skipped and the rest are kept.
std::optional<SensorImportEntries> SensorDataList::FromCsv(const std::string& text, SensorType::Type type,
                                                           const SensorProfileTextMap& profileIdsByName,
                                                           const AbsLogger& logger, bool strict,
                                                           std::vector<SkippedCsvLine>* skipped) {
    const auto lines = CsvUtil::SplitCsvLines(text);
    if (lines.empty()) {
        logger.warn("CSV content is empty, no sensor to import.");
        return SensorImportEntries{};
    }
    // Text in another encoding (a spreadsheet's default on a European site) would reach ChirpStack, which
    // refuses what is not UTF-8: the file is refused whole, naming the first such cell, before anything
    // is done with it.
    const auto refuseEncoding = [&](std::size_t line, std::size_t column, const std::string& name) {
        logger.warn() << "CSV line " << line << " column " << column
                      << " is not UTF-8 text, the CSV content cannot be imported.";
        if (skipped != nullptr) {
            skipped->push_back({line, "column " + std::to_string(column) + name +
                                          " is not UTF-8 text: save the file as UTF-8"});
        }
        return std::nullopt;
    };
    auto header = CsvUtil::ParseCsvLine(lines.front());
    if (const std::size_t column = FirstNonUtf8Cell(header)) {
        return refuseEncoding(1, column, "");
    }
    // Kept whole because header loses its index heading just below, while the column number of a
    // bad cell in a later line counts from the file's first cell.
    const std::vector<std::string> headerCells = header;
    const bool withIndex = !header.empty() && header.front() == kSensorGlobalIndexHeader;
    if (withIndex) {
        header.erase(header.begin());
    }
    SensorCsvColumns columns;
    bool headerValid = false;
    if (type == SensorType::Type::ThirdParty) {
        headerValid = CheckThirdPartyCsvHeader(header, logger);
    } else if (auto read = ReadTavrinCsvHeader(header, logger)) {
        columns = std::move(*read);
        headerValid = true;
    }
    if (!headerValid) {
        logger.warn("Invalid CSV header row, the CSV content cannot be imported.");
        return std::nullopt;
    }

    SensorImportEntries entries;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto cells = CsvUtil::ParseCsvLine(lines[i]);
        if (const std::size_t column = FirstNonUtf8Cell(cells)) {
            // A line may have more cells than the header, and a heading may be empty; the message
            // then gives the column number alone.
            const bool named = column <= headerCells.size() && !headerCells[column - 1].empty();
            return refuseEncoding(
                i + 1, column, named ? " (" + CsvUtil::UnguardTextCell(headerCells[column - 1]) + ")" : "");
        }
        // A line of nothing but separators is not noted as skipped and does not fail a strict
        // import. Past this point cells has at least one entry, so front and erase are valid.
        if (AllEmpty(cells)) {
            continue;
        }
        std::optional<std::int32_t> globalIndex;
        // Doubles as a flag: a reason set by the index check keeps FromCsvRow from running, so the
        // first reason found is the one reported.
        std::string why;
        if (withIndex) {
            const std::string indexCell = cells.front();
            if (!indexCell.empty()) {
                globalIndex = ParseGlobalIndex(indexCell);
                if (!globalIndex) {
                    logger.warn() << "Invalid sensor global index '" << LoggableCell(indexCell)
                                  << "' on CSV line " << i + 1;
                    why = "the sensor global index is not a number";
                }
            }
            // Brings the line into step with columns, whose positions were read from the header
            // after the same removal.
            cells.erase(cells.begin());
        }
        std::optional<SensorData> sensor;
        if (why.empty()) {
            sensor = SensorData::FromCsvRow(cells, type, profileIdsByName, columns, logger, &why);
        }
        if (!sensor) {
            // Noted before the strict return, so a strict caller also learns which line ended the
            // import and why.
            if (skipped != nullptr) {
                skipped->push_back({i + 1, why});
            }
            if (strict) {
                return std::nullopt;
            }
            continue;
        }
        entries.push_back({globalIndex, std::make_shared<const SensorData>(std::move(*sensor)), i + 1});
    }
    // Numbered sensors come first, by ascending index, then those without one: 5, none, 2, -1
    // becomes -1, 2, 5, none. The stable sort keeps the file's order among equal indexes and among
    // sensors without one. Each entry carries its line number, since its place in the list no
    // longer tells it.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SensorImportEntry& a, const SensorImportEntry& b) {
                         if (a.globalIndex && b.globalIndex) {
                             return *a.globalIndex < *b.globalIndex;
                         }
                         return a.globalIndex.has_value() && !b.globalIndex.has_value();
                     });
    return entries;
}

}  // namespace qim::panel
