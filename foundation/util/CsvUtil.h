#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logger/AbsLogger.h"
#include "foundation/util/ExtFile.h"

namespace qim::foundation {

// The CSV line format of sensor lists, profile properties and exports: lines end in a line feed (input
// also CRLF), fields are quoted with double quotes, a quote inside is doubled. Malformed input is
// parsed by the same rules, never refused.
class CsvUtil {
public:
    CsvUtil() = delete;

    static constexpr const char* kDefaultSeparator = ";";

    // Quoted when it begins or ends with white space, holds a quote, CR or LF, or the separator.
    static std::string EscapeField(const std::string& field,
                                   const std::string& separator = kDefaultSeparator);
    // A free-text cell for a file that people open in spreadsheets: a text whose first byte after any
    // leading apostrophes is "=", "+", "-", "@", a tab or a carriage return would be read as a formula,
    // so it gets one more apostrophe in front. The same holds wherever a spreadsheet opening the file
    // with another separator (or cutting its lines) could begin a cell inside the text: past each comma,
    // semicolon, tab, "|", CR or LF and the quotes after it. Numbers are not text cells: "-7" stays as
    // it is.
    static std::string GuardTextCell(const std::string& text);
    // The text GuardTextCell was given: one apostrophe less wherever it added one, else unchanged.
    static std::string UnguardTextCell(const std::string& text);
    // The texts joined by the separator, as given, plus a line feed.
    static std::string JoinLine(const std::vector<std::string>& texts,
                                const std::string& separator = kDefaultSeparator);
    // Every field escaped, joined, plus a line feed.
    static std::string BuildCsvLine(const std::vector<std::string>& fields,
                                    const std::string& separator = kDefaultSeparator);
    // The records of a whole text, quotes kept; line breaks inside quotes stay in their record.
    // A leading byte-order mark is skipped; blank lines inside give empty records.
    static std::vector<std::string> SplitCsvLines(const std::string& text,
                                                  const std::string& separator = kDefaultSeparator);
    // The fields of one record, unquoted; unquoted fields are trimmed.
    static std::vector<std::string> ParseCsvLine(const std::string& line,
                                                 const std::string& separator = kDefaultSeparator);
    // Drops the lines that hold no field or only empty fields, keeping the order of the others.
    static void RemoveBlankLines(std::vector<std::string>& lines,
                                 const std::string& separator = kDefaultSeparator);
    // For each expected name, the index of the one header field equal to it (trimmed, ignoring case);
    // empty when no field or several match.
    static std::vector<std::optional<std::size_t>> MapColumns(const std::vector<std::string>& headerFields,
                                                              const std::vector<std::string>& expectedNames);
    // Appends the fields as given (not escaped), a line feed, flushes and syncs. False with a WARN line
    // when the file is not open or the sync reports an error.
    static bool AddCsvLine(const std::vector<std::string>& fields, const AbsLogger& logger,
                           qim::files::ExtFile& file, const std::string& separator = kDefaultSeparator);
};

}  // namespace qim::foundation
