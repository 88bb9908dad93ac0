/*
 * Turns numbers from the database or from a mapping into unit codes by testing them against one
 * fixed set. Both logging readers go through the silent one, so they accept the same numbers and
 * differ only in their warning text.
 */
#include "bridge/model/RegisterValueUnit.h"
#include "foundation/util/JsonValue.h"

namespace qim::bridge::model {

bool RegisterValueUnit::IsAccepted(int64_t number) {
    return (number >= 0 && number <= 254) || number == 256 || (number >= 47808 && number <= 47812) ||
           number == 47814 || number == 47815 || number == 65535;
}

std::optional<RegisterValueUnit> RegisterValueUnit::FromDbValueSilent(int64_t number) {
    if (!IsAccepted(number)) {
        return std::nullopt;
    }
    // The cast loses nothing because the accepted set ends at 65535; without the check above,
    // 65536 would wrap to 0 and pass as a code.
    return RegisterValueUnit(static_cast<uint16_t>(number));
}

RegisterValueUnit RegisterValueUnit::FromDbValue(int64_t number, const foundation::AbsLogger& logger) {
    if (auto unit = FromDbValueSilent(number)) {
        return *unit;
    }
    logger.warn() << "Unknown or out-of-range register value unit: " << number;
    return RegisterValueUnit();
}

RegisterValueUnit RegisterValueUnit::FromJsonValue(int64_t number, const foundation::AbsLogger& logger) {
    if (auto unit = FromDbValueSilent(number)) {
        return *unit;
    }
    logger.warn() << "Unknown or out-of-range  register value unit: " << number;
    return RegisterValueUnit();
}

}  // namespace qim::bridge::model
