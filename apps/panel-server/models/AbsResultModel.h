#pragma once

#include <iosfwd>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qim::panel {

// The compact text of a JSON value as the REST API sends it. Texts that are not UTF-8 (a stored name or
// location) are written with replacement characters instead of failing the whole reply.
std::string ToJsonText(const nlohmann::json& value);

// Root of every REST body and websocket item: the model writes itself as JSON.
class AbsResultModel {
public:
    AbsResultModel() = default;
    AbsResultModel(const AbsResultModel&) = default;
    AbsResultModel(AbsResultModel&&) = default;
    AbsResultModel& operator=(const AbsResultModel&) = default;
    AbsResultModel& operator=(AbsResultModel&&) = default;
    virtual ~AbsResultModel() = default;

    virtual nlohmann::json ToJson() const = 0;
};

// The compact JSON text of the model, for log lines.
std::ostream& operator<<(std::ostream& out, const AbsResultModel& model);

// An item that lists sort by its id text.
class AbsItemModel {
public:
    AbsItemModel() = default;
    AbsItemModel(const AbsItemModel&) = default;
    AbsItemModel(AbsItemModel&&) = default;
    AbsItemModel& operator=(const AbsItemModel&) = default;
    AbsItemModel& operator=(AbsItemModel&&) = default;
    virtual ~AbsItemModel() = default;

    virtual const std::string& getId() const = 0;
};

// Base of the item rows that are not links.
class AbsResultItemModel : public AbsResultModel, public AbsItemModel {};

}  // namespace qim::panel
