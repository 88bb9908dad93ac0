#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// Which 16-bit half of a 32-bit value one Modbus register or one BACnet object holds.
class WordIndex {
public:
    enum Enum : int32_t { LOW = 0, HIGH = 1 };

    WordIndex(Enum value = LOW) : value_(value) {}  // NOLINT: implicit on purpose
    explicit WordIndex(int32_t number) : value_(static_cast<Enum>(number)) {}

    Enum value() const { return value_; }
    int32_t number() const { return static_cast<int32_t>(value_); }
    bool operator==(const WordIndex& other) const { return value_ == other.value_; }

    // The number in decimal.
    static std::string ToString(WordIndex index);
    static int32_t ToDbValue(WordIndex index) { return index.number(); }
    // Logs ERROR "Unknown word_index value: " for a number other than 0 or 1.
    static std::optional<WordIndex> FromDbValue(int64_t number, const foundation::AbsLogger& logger);

private:
    Enum value_;
};

std::ostream& operator<<(std::ostream& os, const WordIndex& index);

}  // namespace qim::bridge::model
