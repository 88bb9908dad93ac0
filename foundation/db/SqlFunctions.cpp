// GCC 12 reports false maybe-uninitialized warnings inside <regex> at -O2; they are not about this code.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "foundation/db/SqlFunctions.h"

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>

namespace qim::foundation::sqlfunctions {

namespace {

std::string ValueText(sqlite3_value* value) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(sqlite3_value_bytes(value)))
                            : std::string();
}

}  // namespace

// X REGEXP Y arrives as REGEXP(Y, X): the pattern first. A pattern that does not compile is no match,
// not an SQL error, so a bad filter text cannot break a query.
void Regexp(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL ||
        sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_int(context, 0);
        return;
    }
    try {
        const std::regex pattern(ValueText(argv[0]), std::regex::ECMAScript);
        sqlite3_result_int(context, std::regex_match(ValueText(argv[1]), pattern) ? 1 : 0);
    } catch (const std::exception&) {
        sqlite3_result_int(context, 0);
    }
}

// Lets a migration script refuse to run by hand outside the runner's transaction.
void AssertInTransaction(sqlite3_context* context, int, sqlite3_value**) {
    if (sqlite3_get_autocommit(sqlite3_context_db_handle(context)) != 0) {
        sqlite3_result_error(context, "Script must be executed inside a transaction", -1);
        return;
    }
    sqlite3_result_int(context, 1);
}

// Register words that hold an IEEE-754 single stored as an integer.
void BitsToFloat32(sqlite3_context* context, int, sqlite3_value** argv) {
    const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(sqlite3_value_int64(argv[0])));
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    sqlite3_result_double(context, static_cast<double>(value));
}

}  // namespace qim::foundation::sqlfunctions
