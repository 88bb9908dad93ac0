/*
 * Reads and writes single settings rows, turning SQLite errors into a log line and an empty or
 * false result. Numeric reads check the stored type before converting, and all writes share one
 * routine whose count of changed rows lets setValue tell a missing key from a success. Each access
 * takes the connection mutex and then checks that the database is open, so init() has to come
 * first.
 */
#include "foundation/conf/ConfDbManager.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/base/Constants.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::foundation {

namespace {

constexpr const char* kSelectValue = "SELECT value FROM settings WHERE key = $key;";
constexpr const char* kUpdateValue = "UPDATE settings SET value = $value WHERE key = $key;";
// $value occurs twice but is one parameter to SQLite, so a single bind fills both places. ON
// CONFLICT needs a unique or primary key on the column key; without one the statement fails to
// prepare.
constexpr const char* kPutValue =
    "INSERT INTO settings (key, value) VALUES ($key, $value) ON CONFLICT (key) DO UPDATE SET value = $value;";

// The stored value as a whole number: an integer, or a real or text that spells one exactly. SQLite itself
// would read any text as 0 (or as its leading digits), so a damaged row would read as a valid setting.
std::optional<std::int64_t> WholeNumber(const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER:
            return column.getInt64();
        case SQLITE_FLOAT: {
            const double real = column.getDouble();
            const auto whole = static_cast<std::int64_t>(real);
            if (real >= -9.2e18 && real <= 9.2e18 && static_cast<double>(whole) == real) {
                return whole;
            }
            return std::nullopt;
        }
        case SQLITE_TEXT: {
            const std::string text = column.getString();
            std::int64_t number = 0;
            const char* end = text.data() + text.size();
            // from_chars accepts no leading space or plus sign and reports overflow through error;
            // comparing at with end refuses trailing characters. "12" gives 12, while "12a" stops
            // at the a and is refused.
            const auto [at, error] = std::from_chars(text.data(), end, number);
            if (text.empty() || error != std::errc() || at != end) {
                return std::nullopt;
            }
            return number;
        }
        // A blob ends here; getValue has already turned a NULL away.
        default:
            return std::nullopt;
    }
}

// The target type picks the conversion at compile time. The std::string branch takes numbers as
// text too and never comes back empty. With 5000000000 stored, int gives 2147483647, unsigned int
// 705032704 and unsigned short 61952.
template <typename T>
std::optional<T> ReadColumn(const SQLite::Column& column) {
    if constexpr (std::is_same_v<T, std::string>) {
        return column.getString();
    } else {
        const auto number = WholeNumber(column);
        if (!number) {
            return std::nullopt;
        }
        if constexpr (std::is_same_v<T, int>) {
            // Beyond int, the nearest limit: a number cut to its low bits could read as a valid setting.
            return static_cast<int>(std::clamp<std::int64_t>(*number, std::numeric_limits<int>::min(),
                                                             std::numeric_limits<int>::max()));
        } else if constexpr (std::is_same_v<T, unsigned int>) {
            return static_cast<unsigned int>(static_cast<std::uint64_t>(*number) & 0xffffffffu);
        } else {
            return static_cast<T>(static_cast<unsigned int>(*number));
        }
    }
}

template <typename T>
void BindValue(SQLite::Statement& statement, const T& value) {
    const std::string name(constants::kSettingsValueParam);
    if constexpr (std::is_same_v<T, std::string>) {
        statement.bind(name, value);
    } else if constexpr (std::is_same_v<T, unsigned int>) {
        // Widened to 64 bits so that a value above 2147483647 is stored as a positive number and
        // getValue<unsigned int> reads it back unchanged.
        statement.bind(name, static_cast<std::int64_t>(value));
    } else {
        statement.bind(name, static_cast<int>(value));
    }
}

}  // namespace

// The path is fixed here, "//mnt/data/conf/configuration.db" with an empty root, so a test has to
// set FsRoot before it constructs the manager.
ConfDbManager::ConfDbManager(const logger::LoggerManager& loggers)
    : TavrinSqliteDbManager(
          constants::ConfDbFolder() + std::string(constants::kPathSeparator) + "configuration" + ".db",
          loggers, nullptr) {
    setOwnerOnlyFile(true);
}

bool ConfDbManager::init() {
    logger_->trace("ConfDbManager::init()");
    return openAndMigrate(true, 1000);
}

template <typename T>
std::optional<T> ConfDbManager::getValue(const std::string& key) const {
    // Outlives the statement: query belongs to the try block and is finalised before the mutex is
    // released.
    std::lock_guard lock(connectionMutex());
    if (!isOpen()) {
        logger_->error("Database is not opened, cannot perform operation: getValue");
        return std::nullopt;
    }
    try {
        SQLite::Statement query(*database_, kSelectValue);
        query.bind(std::string(constants::kSettingsKeyParam), key);
        if (!query.executeStep()) {
            logger_->error() << "Key '" << key << "' not found";
            return std::nullopt;
        }
        // A NULL is caught before the conversion, since as a std::string it would read like a
        // stored empty text.
        const SQLite::Column column = query.getColumn(0);
        if (column.isNull()) {
            logger_->warn() << "Key '" << key << "' is NULL";
            return std::nullopt;
        }
        auto value = ReadColumn<T>(column);
        if (!value) {
            logger_->warn() << "Key '" << key << "' holds no whole number";
        }
        return value;
    } catch (const SQLite::Exception& e) {
        logger_->error() << "Error occurred: " << e.what() << " upon getValue";
        return std::nullopt;
    }
}

template <typename T>
std::optional<int> ConfDbManager::write(const char* statement, const std::string& key, const T& value,
                                        const char* name) const {
    std::lock_guard lock(connectionMutex());
    if (!isOpen()) {
        logger_->error() << "Database is not opened, cannot perform operation: " << name;
        return std::nullopt;
    }
    try {
        // The statement has to contain both $value and $key: binding a name it lacks throws and
        // ends in the catch below.
        SQLite::Statement query(*database_, statement);
        BindValue(query, value);
        query.bind(std::string(constants::kSettingsKeyParam), key);
        // The number of rows changed. An UPDATE counts a matched row even when its value stays the
        // same, so 0 means that the key has no row.
        return query.exec();
    } catch (const SQLite::Exception& e) {
        logger_->error() << "Error occurred: " << e.what() << " upon " << name;
        return std::nullopt;
    }
}

template <typename T>
bool ConfDbManager::setValue(const std::string& key, const T& value) const {
    const auto changed = write(kUpdateValue, key, value, "setValue");
    // A key without a row changes nothing: that is a failed write, not a success.
    if (changed && *changed == 0) {
        logger_->error() << "Key '" << key << "' not found";
        return false;
    }
    return changed.has_value();
}

bool ConfDbManager::putValue(const std::string& key, int value) const {
    return write(kPutValue, key, value, "putValue").has_value();
}

bool ConfDbManager::putValue(const std::string& key, const std::string& value) const {
    return write(kPutValue, key, value, "putValue").has_value();
}

std::optional<std::string> ConfDbManager::findText(const std::string& key) const {
    std::lock_guard lock(connectionMutex());
    if (!isOpen()) {
        logger_->error("Database is not opened, cannot perform operation: findText");
        return std::nullopt;
    }
    try {
        SQLite::Statement query(*database_, kSelectValue);
        query.bind(std::string(constants::kSettingsKeyParam), key);
        // The step comes first, since a column can be read only when there is a row. A value
        // stored as a number gives nothing here, whereas getValue<std::string> returns its digits.
        if (!query.executeStep() || query.getColumn(0).getType() != SQLITE_TEXT) {
            return std::nullopt;
        }
        return query.getColumn(0).getString();
    } catch (const SQLite::Exception& e) {
        logger_->error() << "Error occurred: " << e.what() << " upon findText";
        return std::nullopt;
    }
}

// The template bodies are in this .cpp, so other sources can link only the types listed here. A
// wider integer type would also need its own branches in ReadColumn and BindValue, whose last
// branches pass through 32 bits.
template std::optional<std::string> ConfDbManager::getValue<std::string>(const std::string&) const;
template std::optional<int> ConfDbManager::getValue<int>(const std::string&) const;
template std::optional<unsigned int> ConfDbManager::getValue<unsigned int>(const std::string&) const;
template std::optional<unsigned short> ConfDbManager::getValue<unsigned short>(const std::string&) const;
template std::optional<unsigned char> ConfDbManager::getValue<unsigned char>(const std::string&) const;
template bool ConfDbManager::setValue<std::string>(const std::string&, const std::string&) const;
template bool ConfDbManager::setValue<int>(const std::string&, const int&) const;
template bool ConfDbManager::setValue<unsigned int>(const std::string&, const unsigned int&) const;
template bool ConfDbManager::setValue<unsigned short>(const std::string&, const unsigned short&) const;
template bool ConfDbManager::setValue<unsigned char>(const std::string&, const unsigned char&) const;

}  // namespace qim::foundation
