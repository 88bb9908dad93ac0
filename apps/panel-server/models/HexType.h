#pragma once

#include <optional>
#include <string>

#include "apps/panel-server/models/AbsResultModel.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {
class JsonValue;
}

namespace qim::panel {

// An identifier of exactly N hexadecimal digits, held lower-case: DevEUIs and AppEUIs (16), AppKeys (32).
// Written as a bare JSON string.
template <unsigned N>
class HexType : public AbsResultModel {
public:
    // The text lower-cased when it has N characters, all hexadecimal digits; nothing otherwise. No log.
    static std::optional<HexType> Validate(const std::string& text);
    // As Validate; a refused text logs ERROR "Invalid value from data: <text>" (the text left out for
    // AppKeys, N = 32).
    static std::optional<HexType> FromData(const std::string& text, const foundation::AbsLogger& logger);
    // A text of a ChirpStack message; a refused one logs ERROR "Invalid value from data: <text>".
    static std::optional<HexType> FromChirpStack(const std::string& text,
                                                 const foundation::AbsLogger& logger);
    // The member key of a body (getField), then, when nothing was read, "Invalid value from JSON key:
    // <key>" at DEBUG when quiet, else at WARN.
    static std::optional<HexType> FromJsonObject(const foundation::JsonValue& body, const std::string& key,
                                                 const foundation::AbsLogger& logger, bool quiet);

    // The empty text, for a value ChirpStack does not hold (the AppKey of a sensor left without keys).
    static HexType Absent() { return HexType(std::string()); }

    const std::string& getData() const { return value_; }
    nlohmann::json ToJson() const override;

    bool operator==(const HexType& other) const { return value_ == other.value_; }

private:
    explicit HexType(std::string value) : value_(std::move(value)) {}
    std::string value_;
};

extern template class HexType<16u>;
extern template class HexType<32u>;

using DevEuiType = HexType<16u>;

}  // namespace qim::panel
