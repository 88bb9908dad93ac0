#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// A free unit text of a mapping field, for display; empty when the mapping gives none.
class DataTypeUnit {
public:
    DataTypeUnit() = default;
    explicit DataTypeUnit(std::string text) : text_(std::move(text)) {}

    const std::string& getText() const { return text_; }
    bool operator==(const DataTypeUnit& other) const { return text_ == other.text_; }

    static std::optional<DataTypeUnit> FromJson(const nlohmann::json& object, const std::string& key,
                                                const foundation::AbsLogger& logger,
                                                bool optionalField = false);
    // The empty text whenever FromJson gives nothing.
    static DataTypeUnit FromJsonOrDefault(const nlohmann::json& object, const std::string& key,
                                          const foundation::AbsLogger& logger, bool optionalField = true);

private:
    std::string text_;
};

std::ostream& operator<<(std::ostream& os, const DataTypeUnit& unit);

}  // namespace qim::bridge::model
