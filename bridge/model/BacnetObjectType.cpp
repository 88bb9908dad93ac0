/*
 * Translates BACnet object types between enum, text and database number through one table. All
 * three lookups scan that table, so a type is known to them only if it has a row there. Refused
 * input is logged and gives an empty result, while an unknown type turned into text gives a fixed
 * word.
 */
#include "bridge/model/BacnetObjectType.h"

#include <array>
#include <string_view>
#include <utility>

namespace qim::bridge::model {

namespace {
// A new enum value needs a row here and a larger array size, otherwise it is refused when read
// back from the database.
constexpr std::array<std::pair<BacnetObjectType::Enum, std::string_view>, 8> kTexts{{
    {BacnetObjectType::ANALOG_INPUT, "analogInput"},
    {BacnetObjectType::ANALOG_OUTPUT, "analogOutput"},
    {BacnetObjectType::ANALOG_VALUE, "analogValue"},
    {BacnetObjectType::BINARY_INPUT, "binaryInput"},
    {BacnetObjectType::BINARY_OUTPUT, "binaryOutput"},
    {BacnetObjectType::BINARY_VALUE, "binaryValue"},
    {BacnetObjectType::ACCUMULATOR, "accumulator"},
    {BacnetObjectType::CHARACTERSTRING_VALUE, "characterstringValue"},
}};
}  // namespace

std::optional<BacnetObjectType> BacnetObjectType::FromString(const std::string& text,
                                                             const foundation::AbsLogger& logger) {
    for (const auto& [value, word] : kTexts) {
        if (word == text) {
            return BacnetObjectType(value);
        }
    }
    logger.warn() << "Unknown BACnet object type string: '" << text << "'";
    return std::nullopt;
}

std::string BacnetObjectType::ToString(BacnetObjectType type) {
    for (const auto& [value, word] : kTexts) {
        if (value == type.value()) {
            return std::string(word);
        }
    }
    return "unknown";
}

std::optional<BacnetObjectType> BacnetObjectType::FromDbValue(int64_t number,
                                                              const foundation::AbsLogger& logger) {
    for (const auto& entry : kTexts) {
        // Compared at 64 bits, before any narrowing: 4294967296 is refused, where a cast to 32
        // bits would turn it into 0, ANALOG_INPUT.
        if (entry.first == number) {
            return BacnetObjectType(entry.first);
        }
    }
    logger.warn() << "Unknown BACnet object type DB value: " << number;
    return std::nullopt;
}

}  // namespace qim::bridge::model
