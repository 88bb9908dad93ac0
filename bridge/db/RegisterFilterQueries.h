#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "bridge/model/RegisterFilterKey.h"
#include "bridge/model/RegisterModel.h"

// Builders of the register queries whose WHERE part comes from the caller's lists. Every DevEUI and
// codec key becomes a bound parameter; only the program's own flags and placeholders enter the text.
namespace qim::bridge::db {

// A statement text with the (parameter name, text value) pairs to bind before its first step.
struct BuiltQuery {
    std::string text;
    std::vector<std::pair<std::string, std::string>> params;
};

std::optional<model::RegisterKeyCondition> buildDevEuisCondition(const std::vector<std::string>& devEuis);
std::optional<model::RegisterKeyCondition> buildFilterKeysCondition(
    const std::vector<model::RegisterFilterKey>& keys);
std::optional<model::RegisterKeyCondition> buildRegisterKeysCondition(
    const std::vector<model::RegisterModel>& regs);

// Without any DevEUI or key the query reads every register (the WHERE group would be empty otherwise,
// which the engine refuses).
BuiltQuery buildRegistersQuery(const std::vector<std::string>& devEuis,
                               const std::vector<model::RegisterFilterKey>& keys);
BuiltQuery buildModbusRegistersQuery(const std::vector<std::string>& devEuis,
                                     const std::vector<model::RegisterFilterKey>& keys);
BuiltQuery buildRegistersByKeyQuery(const std::vector<model::RegisterModel>& regs);

// "?, ?, ?" for 3; the empty text for 0.
std::string joinPlaceholders(std::size_t count);
// " IN ( ?, ? );" for 2; " IN (  );" for 0, an empty list that matches no row.
std::string buildInPlaceholders(std::size_t count);

// Binds every pair of a built query by name, as text.
void bindParams(SQLite::Statement& statement, const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace qim::bridge::db
