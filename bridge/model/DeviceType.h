#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace qim::bridge::model {

// The brand of a device or profile: the appliance maker's own ("tavrin") or third party.
class DeviceType {
public:
    enum Enum : int32_t { TAVRIN = 0, THIRD_PARTY = 1 };

    DeviceType(Enum value = TAVRIN) : value_(value) {}  // NOLINT: implicit on purpose
    explicit DeviceType(int32_t number) : value_(static_cast<Enum>(number)) {}

    Enum value() const { return value_; }
    int32_t number() const { return static_cast<int32_t>(value_); }
    bool operator==(const DeviceType& other) const { return value_ == other.value_; }
    bool isOwnBrand() const { return value_ == TAVRIN; }

    // "tavrin", "thirdparty", or the empty text for any other number.
    static std::string ToString(DeviceType type);

private:
    Enum value_;
};

std::ostream& operator<<(std::ostream& os, const DeviceType& type);

}  // namespace qim::bridge::model
