#include "foundation/util/CsvUtil.h"

#include <algorithm>

#include "foundation/util/StringUtil.h"

namespace qim::foundation {

namespace {

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool SeparatorAt(const std::string& text, std::size_t position, const std::string& separator) {
    return position < text.size() && StringUtil::MatchesAt(text, position, separator);
}

// What spreadsheets take for the start of a formula (or, for tab and CR, strip before looking for one).
bool StartsFormula(char c) { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; }

// Whether the text from `from` on, past its apostrophes, starts a formula; apostrophes alone do not.
bool FormulaAfterApostrophes(const std::string& text, std::size_t from) {
    const std::size_t at = text.find_first_not_of('\'', from);
    return at != std::string::npos && StartsFormula(text[at]);
}

// A byte after which a spreadsheet may begin a new cell when it opens the file with another separator
// than the file's own (or cuts a line there).
bool CellBoundary(char c) { return c == ',' || c == ';' || c == '\t' || c == '\r' || c == '\n' || c == '|'; }

// Calls cellStart(i) for each position where a spreadsheet could begin a cell of the text: its start,
// and past each boundary byte and the quotes after it (which may open a quoted cell there); and
// keep(i) for each byte of the text, after cellStart of its position.
template <typename CellStart, typename Keep>
void EachCellStart(const std::string& text, CellStart cellStart, Keep keep) {
    bool starting = true;
    bool afterBoundary = false;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (starting && !(afterBoundary && i < text.size() && text[i] == '"')) {
            cellStart(i);
            starting = false;
        }
        if (i == text.size()) {
            break;
        }
        keep(i);
        if (CellBoundary(text[i])) {
            starting = afterBoundary = true;
        }
    }
}

}  // namespace

std::string CsvUtil::GuardTextCell(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 1);
    EachCellStart(
        text,
        [&](std::size_t at) {
            if (FormulaAfterApostrophes(text, at)) {
                out += '\'';
            }
        },
        [&](std::size_t at) { out += text[at]; });
    return out;
}

std::string CsvUtil::UnguardTextCell(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t dropped = std::string::npos;
    EachCellStart(
        text,
        [&](std::size_t at) {
            if (at < text.size() && text[at] == '\'' && FormulaAfterApostrophes(text, at)) {
                dropped = at;
            }
        },
        [&](std::size_t at) {
            if (at != dropped) {
                out += text[at];
            }
        });
    return out;
}

std::string CsvUtil::EscapeField(const std::string& field, const std::string& separator) {
    if (field.empty()) {
        return field;
    }
    const bool needsQuotes = IsSpaceByte(field.front()) || IsSpaceByte(field.back()) ||
                             field.find_first_of("\"\r\n") != std::string::npos ||
                             (!separator.empty() && field.find(separator) != std::string::npos);
    if (!needsQuotes) {
        return field;
    }
    std::string out = "\"";
    for (const char c : field) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
    return out;
}

std::string CsvUtil::JoinLine(const std::vector<std::string>& texts, const std::string& separator) {
    return StringUtil::Join(texts, separator) + "\n";
}

std::string CsvUtil::BuildCsvLine(const std::vector<std::string>& fields, const std::string& separator) {
    std::vector<std::string> escaped;
    escaped.reserve(fields.size());
    for (const auto& field : fields) {
        escaped.push_back(EscapeField(field, separator));
    }
    return JoinLine(escaped, separator);
}

std::vector<std::string> CsvUtil::SplitCsvLines(const std::string& text, const std::string& separator) {
    std::vector<std::string> records;
    std::size_t i = 0;
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        i = 3;
    }
    bool inQuotes = false;
    bool atFieldStart = true;
    std::string record;
    while (i < text.size()) {
        const char c = text[i];
        if (inQuotes) {
            record += c;
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    record += '"';
                    ++i;
                } else {
                    inQuotes = false;
                }
            }
            ++i;
            continue;
        }
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (c == '\n') {
            records.push_back(std::move(record));
            record.clear();
            atFieldStart = true;
            ++i;
            continue;
        }
        if (c == '"' && atFieldStart) {
            record += c;
            inQuotes = true;
            atFieldStart = false;
            ++i;
            continue;
        }
        if (SeparatorAt(text, i, separator)) {
            record += separator;
            i += separator.size();
            atFieldStart = true;
            continue;
        }
        record += c;
        if (!IsSpaceByte(c)) {
            atFieldStart = false;
        }
        ++i;
    }
    if (!record.empty()) {
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<std::string> CsvUtil::ParseCsvLine(const std::string& line, const std::string& separator) {
    std::vector<std::string> fields;
    if (line.empty()) {
        return fields;
    }
    const std::size_t n = line.size();
    // The end of the unquoted run starting at position: the next separator or the end of the line.
    const auto runEnd = [&](std::size_t position) {
        if (separator.empty()) {
            return n;
        }
        const std::size_t at = line.find(separator, position);
        return at == std::string::npos ? n : at;
    };
    std::size_t i = 0;
    while (true) {
        while (i < n && IsSpaceByte(line[i]) && !SeparatorAt(line, i, separator)) {
            ++i;
        }
        if (i >= n) {
            fields.emplace_back();
            return fields;
        }
        std::string field;
        std::size_t end = 0;
        if (line[i] != '"') {
            end = runEnd(i);
            field = line.substr(i, end - i);
            StringUtil::Trim(field);
        } else {
            std::size_t j = i + 1;
            bool closed = false;
            while (j < n) {
                if (line[j] == '"') {
                    if (j + 1 < n && line[j + 1] == '"') {
                        field += '"';
                        j += 2;
                        continue;
                    }
                    closed = true;
                    ++j;
                    break;
                }
                field += line[j];
                ++j;
            }
            if (!closed) {
                fields.push_back(std::move(field));
                return fields;
            }
            end = runEnd(j);
            std::string rest = line.substr(j, end - j);
            field += StringUtil::Trim(rest);
        }
        fields.push_back(std::move(field));
        if (end >= n) {
            return fields;
        }
        i = end + separator.size();
    }
}

void CsvUtil::RemoveBlankLines(std::vector<std::string>& lines, const std::string& separator) {
    const auto isBlank = [&](const std::string& line) {
        const auto fields = ParseCsvLine(line, separator);
        return std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); });
    };
    lines.erase(std::remove_if(lines.begin(), lines.end(), isBlank), lines.end());
}

std::vector<std::optional<std::size_t>> CsvUtil::MapColumns(const std::vector<std::string>& headerFields,
                                                            const std::vector<std::string>& expectedNames) {
    std::vector<std::string> header = headerFields;
    for (auto& field : header) {
        StringUtil::Trim(field);
    }
    std::vector<std::optional<std::size_t>> columns;
    columns.reserve(expectedNames.size());
    for (std::string name : expectedNames) {
        StringUtil::Trim(name);
        std::optional<std::size_t> found;
        std::size_t matches = 0;
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (StringUtil::EqualsIgnoreCase(name, header[i])) {
                found = i;
                ++matches;
            }
        }
        columns.push_back(matches == 1 ? found : std::nullopt);
    }
    return columns;
}

bool CsvUtil::AddCsvLine(const std::vector<std::string>& fields, const AbsLogger& logger,
                         qim::files::ExtFile& file, const std::string& separator) {
    if (!file.isOpen()) {
        logger.warn("CsvUtil::AddCsvLine: File is not open: " + file.getPath());
        return false;
    }
    auto& stream = file.stream();
    stream << StringUtil::Join(fields, separator) << '\n';
    stream.flush();
    const int code = stream.sync();
    if (code != 0) {
        logger.warn("CsvUtil::AddCsvLine: Failed to sync file: " + file.getPath() +
                    ", after writing CSV line, error code: " + std::to_string(code));
        return false;
    }
    return true;
}

}  // namespace qim::foundation
