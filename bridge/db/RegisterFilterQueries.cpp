/*
 * Turns lists of DevEUIs, filter keys or registers into the text of one SELECT and the list of
 * values to bind to it. Each condition builder returns a fragment with its own bindings, or
 * nothing for an empty list, which means no restriction. The query builders put the fragments
 * behind a fixed head from the sql constants and gather the bindings, so values reach the
 * statement only through bindParams, once the text is prepared.
 */
#include "bridge/db/RegisterFilterQueries.h"

#include "bridge/db/BridgeDbSql.h"
#include "bridge/model/DevEui.h"

namespace qim::bridge::db {

namespace {

std::string joinTexts(const std::vector<std::string>& texts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += texts[i];
    }
    return out;
}

// Wraps each condition in parentheses and joins them with OR, keeping the pairs in list order.
model::RegisterKeyCondition joinOr(const std::vector<model::RegisterKeyCondition>& conditions) {
    model::RegisterKeyCondition out;
    std::vector<std::string> texts;
    texts.reserve(conditions.size());
    for (const auto& c : conditions) {
        texts.push_back("( " + c.condition + " )");
        out.bindings.insert(out.bindings.end(), c.bindings.begin(), c.bindings.end());
    }
    out.condition = joinTexts(texts, " OR ");
    return out;
}

// The two groups narrow each other, while the entries within a group are alternatives. The
// parentheses are needed because AND binds tighter than OR: without them a device restriction
// would apply to the first key alone. One device and two keys give "WHERE ( dev_eui = $dev_eui_0 )
// AND ( ( k0 ) OR ( k1 ) )".
BuiltQuery buildFiltered(const std::string& head, const std::string& order,
                         const std::vector<std::string>& devEuis,
                         const std::vector<model::RegisterFilterKey>& keys) {
    std::vector<model::RegisterKeyCondition> kept;
    if (auto c = buildDevEuisCondition(devEuis)) {
        kept.push_back(std::move(*c));
    }
    if (auto c = buildFilterKeysCondition(keys)) {
        kept.push_back(std::move(*c));
    }
    BuiltQuery query;
    if (kept.empty()) {
        query.text = head + order + ";";
        return query;
    }
    std::vector<std::string> texts;
    for (auto& c : kept) {
        texts.push_back(c.condition);
        query.params.insert(query.params.end(), c.bindings.begin(), c.bindings.end());
    }
    query.text = head + " WHERE ( " + joinTexts(texts, " ) AND ( ") + " )" + order + ";";
    return query;
}

}  // namespace

std::optional<model::RegisterKeyCondition> buildDevEuisCondition(const std::vector<std::string>& devEuis) {
    if (devEuis.empty()) {
        return std::nullopt;
    }
    model::RegisterKeyCondition out;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < devEuis.size(); ++i) {
        // The position makes each name unique, since one name used twice would be a single
        // parameter holding one value. Two devices give "dev_eui IN ( $dev_eui_0, $dev_eui_1 )"; a
        // repeated DevEUI just gets a second parameter.
        names.push_back(sql::Param(sql::kDevEui) + "_" + std::to_string(i));
        out.bindings.emplace_back(names.back(), model::NormalizedDevEui(devEuis[i]));
    }
    if (devEuis.size() == 1) {
        out.condition = sql::kDevEui + " = " + names.front();
    } else {
        out.condition = sql::kDevEui + " IN ( " + joinTexts(names, ", ") + " )";
    }
    return out;
}

std::optional<model::RegisterKeyCondition> buildFilterKeysCondition(
    const std::vector<model::RegisterFilterKey>& keys) {
    if (keys.empty()) {
        return std::nullopt;
    }
    std::vector<model::RegisterKeyCondition> conditions;
    conditions.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The position goes along with the key because all conditions end up in one statement,
        // where their parameter names must not collide.
        conditions.push_back(model::buildFilterKeyCondition(keys[i], i));
    }
    return joinOr(conditions);
}

std::optional<model::RegisterKeyCondition> buildRegisterKeysCondition(
    const std::vector<model::RegisterModel>& regs) {
    if (regs.empty()) {
        return std::nullopt;
    }
    std::vector<model::RegisterKeyCondition> conditions;
    conditions.reserve(regs.size());
    for (std::size_t i = 0; i < regs.size(); ++i) {
        conditions.push_back(model::buildRegKeyCondition(regs[i], i));
    }
    return joinOr(conditions);
}

BuiltQuery buildRegistersQuery(const std::vector<std::string>& devEuis,
                               const std::vector<model::RegisterFilterKey>& keys) {
    return buildFiltered(sql::kRegistersHead, sql::kRegistersOrder, devEuis, keys);
}

BuiltQuery buildModbusRegistersQuery(const std::vector<std::string>& devEuis,
                                     const std::vector<model::RegisterFilterKey>& keys) {
    return buildFiltered(sql::kModbusRegistersHead, sql::kModbusRegistersOrder, devEuis, keys);
}

BuiltQuery buildRegistersByKeyQuery(const std::vector<model::RegisterModel>& regs) {
    BuiltQuery query;
    auto condition = buildRegisterKeysCondition(regs);
    // No registers means no condition, so the query reads the whole table rather than nothing.
    if (!condition) {
        query.text = sql::kAllRegisters;
        return query;
    }
    query.text = sql::kRegistersHead + " WHERE " + condition->condition + sql::kRegistersOrder + ";";
    query.params = std::move(condition->bindings);
    return query;
}

std::string joinPlaceholders(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += (i == 0) ? "?" : ", ?";
    }
    return out;
}

// Closes the statement with its semicolon, so nothing can follow it: 3 gives " IN ( ?, ?, ? );".
// SQLite numbers each "?" one above the highest parameter so far, so after a head that already
// holds one named parameter the ids start at index 2, otherwise at 1.
std::string buildInPlaceholders(std::size_t count) { return " IN ( " + joinPlaceholders(count) + " );"; }

// Binds each value as text under its name; SQLiteCpp throws if the statement has no such
// parameter.
void bindParams(SQLite::Statement& statement,
                const std::vector<std::pair<std::string, std::string>>& params) {
    for (const auto& [name, value] : params) {
        statement.bind(name, value);
    }
}

}  // namespace qim::bridge::db
