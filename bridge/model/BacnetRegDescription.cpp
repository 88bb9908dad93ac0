/*
 * Builds the BACnet part of a register from raw numbers or from a database row. The row reader
 * only extracts the columns and hands them to Create, which does the checking, so both ways in
 * refuse the same object types and word indexes.
 */
#include "bridge/model/BacnetRegDescription.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

namespace qim::bridge::model {

BacnetRegDescription::BacnetRegDescription(BacnetObjectType objectType, int32_t objectIndexInDevice,
                                           int32_t objectIndexGlobal, std::optional<WordIndex> wordIndex)
    : objectType_(objectType),
      objectIndexInDevice_(objectIndexInDevice),
      objectIndexGlobal_(objectIndexGlobal),
      wordIndex_(wordIndex) {}

std::optional<BacnetRegDescription> BacnetRegDescription::Create(int64_t objectTypeNumber,
                                                                 int32_t objectIndexInDevice,
                                                                 int32_t objectIndexGlobal,
                                                                 std::optional<int64_t> wordIndexNumber,
                                                                 const foundation::AbsLogger& logger) {
    const auto objectType = BacnetObjectType::FromDbValue(objectTypeNumber, logger);
    if (!objectType) {
        return std::nullopt;
    }
    // Stays empty when no number was given, which is valid; a number that is given but refused
    // fails the whole description, so a bad word index is never mistaken for a whole-value object.
    std::optional<WordIndex> wordIndex;
    if (wordIndexNumber) {
        wordIndex = WordIndex::FromDbValue(*wordIndexNumber, logger);
        if (!wordIndex) {
            return std::nullopt;
        }
    }
    return BacnetRegDescription(*objectType, objectIndexInDevice, objectIndexGlobal, wordIndex);
}

std::optional<BacnetRegDescription> BacnetRegDescription::FromDbQuery(const SQLite::Statement& query,
                                                                      const foundation::AbsLogger& logger) {
    // Only the low 16 bits count as the type: a stored 65538 (0x10002) is read as 2, ANALOG_VALUE.
    const int64_t objectType = query.getColumn("object_type").getInt64() & 0xFFFF;
    const int32_t inDevice = query.getColumn("object_index_in_device").getInt();
    const int32_t global = query.getColumn("object_index_global").getInt();
    const auto wordColumn = query.getColumn("word_index");
    std::optional<int64_t> wordIndex;
    // NULL has to be tested first, because SQLite converts it to 0 when read as an integer, and a
    // missing word index would then look like a number.
    if (!wordColumn.isNull()) {
        wordIndex = wordColumn.getInt64();
    }
    return Create(objectType, inDevice, global, wordIndex, logger);
}

}  // namespace qim::bridge::model
