#pragma once

#include <optional>
#include <string>

#include "foundation/db/TavrinSqliteDbManager.h"

namespace qim::foundation {

// The configuration database: the table settings (key, value) in configuration.db under the data
// folder. The file holds the ChirpStack API token and the password hash, so it is private to its owner.
class ConfDbManager : public TavrinSqliteDbManager {
public:
    explicit ConfDbManager(const logger::LoggerManager& loggers);

    // Opens, sets the 1000 ms busy timeout and migrates.
    bool init() override;

    // T: std::string, int, unsigned int, unsigned short, unsigned char. Empty when the key has no row
    // (ERROR "Key '<key>' not found"), a NULL value (WARN "Key '<key>' is NULL") or on a database error.
    // A stored number beyond int reads as int's nearest limit; the unsigned types keep its low bits.
    template <typename T>
    std::optional<T> getValue(const std::string& key) const;
    // Updates the key's row; never inserts. False on a database error and when the key has no row.
    template <typename T>
    bool setValue(const std::string& key, const T& value) const;
    // Writes the key's row, making it when it is missing (a row a damaged store lost); false on a
    // database error.
    bool putValue(const std::string& key, int value) const;
    bool putValue(const std::string& key, const std::string& value) const;
    // The key's text, for a key that a program writes itself (putValue): nothing, without a line, when
    // it has no row or holds no text; a database error is logged as by getValue.
    std::optional<std::string> findText(const std::string& key) const;

private:
    // Runs a statement of the key and the value; the rows it changed, empty on a database error (ERROR
    // "Error occurred: <text> upon <name>").
    template <typename T>
    std::optional<int> write(const char* statement, const std::string& key, const T& value,
                             const char* name) const;
};

}  // namespace qim::foundation
