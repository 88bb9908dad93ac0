#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace qim::bridge::model {

// The direction of a mapping field: decoded from uplinks (or radio metadata), or sent by downlink.
class FrameType {
public:
    enum Enum : int32_t { UPLINK = 0, DOWNLINK = 1 };

    FrameType(Enum value = UPLINK) : value_(value) {}  // NOLINT: implicit on purpose
    explicit FrameType(int32_t number) : value_(static_cast<Enum>(number)) {}

    static FrameType Uplink() { return FrameType(UPLINK); }
    static FrameType Downlink() { return FrameType(DOWNLINK); }

    Enum value() const { return value_; }
    int32_t number() const { return static_cast<int32_t>(value_); }
    bool operator==(const FrameType& other) const { return value_ == other.value_; }

    static std::optional<FrameType> FromString(const std::string& text);
    // The empty text for a number outside the table.
    static std::string ToString(FrameType type);

private:
    Enum value_;
};

std::ostream& operator<<(std::ostream& os, const FrameType& type);

}  // namespace qim::bridge::model
