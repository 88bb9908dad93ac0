#pragma once

#include <cstdint>
#include <optional>

#include "foundation/logger/AbsLogger.h"

namespace qim::bridge::model {

// The engineering unit of a register as a BACnet engineering-unit code; 95 means no units.
class RegisterValueUnit {
public:
    static constexpr uint16_t kNoUnits = 95;

    RegisterValueUnit() = default;
    explicit RegisterValueUnit(uint16_t code) : code_(code) {}

    uint16_t getCode() const { return code_; }
    bool operator==(const RegisterValueUnit& other) const { return code_ == other.code_; }

    // Whether the number is one of the codes BACnet defines (0..254, 256, 47808..47812, 47814, 47815, 65535).
    static bool IsAccepted(int64_t number);
    // A refused number becomes 95 after WARN "Unknown or out-of-range register value unit: ".
    static RegisterValueUnit FromDbValue(int64_t number, const foundation::AbsLogger& logger);
    // The unit number of a mapping field; as FromDbValue, with the mapping reader's own warning text.
    static RegisterValueUnit FromJsonValue(int64_t number, const foundation::AbsLogger& logger);
    // Empty for a refused number, without a message.
    static std::optional<RegisterValueUnit> FromDbValueSilent(int64_t number);

private:
    uint16_t code_ = kNoUnits;
};

}  // namespace qim::bridge::model
