/*
 * Reads and prints the number that tells the low word from the high one, refusing a stored number
 * that is neither.
 */
#include "bridge/model/WordIndex.h"

namespace qim::bridge::model {

std::string WordIndex::ToString(WordIndex index) { return std::to_string(index.number()); }

std::optional<WordIndex> WordIndex::FromDbValue(int64_t number, const foundation::AbsLogger& logger) {
    // Tested at 64 bits, before the narrowing cast could turn 4294967296 into 0.
    if (number != LOW && number != HIGH) {
        logger.error() << "Unknown word_index value: " << number;
        return std::nullopt;
    }
    return WordIndex(static_cast<int32_t>(number));
}

std::ostream& operator<<(std::ostream& os, const WordIndex& index) {
    return os << "WordIndex: " << index.number();
}

}  // namespace qim::bridge::model
