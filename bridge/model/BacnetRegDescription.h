#pragma once

#include <cstdint>
#include <optional>

#include "bridge/model/BacnetObjectType.h"
#include "bridge/model/WordIndex.h"
#include "foundation/logger/AbsLogger.h"

namespace SQLite {
class Statement;
}

namespace qim::bridge::model {

// The BACnet object serving a register: one row of table bacnet_regs. A word index is present when the
// object serves one half of a 32-bit value.
class BacnetRegDescription {
public:
    BacnetRegDescription(BacnetObjectType objectType, int32_t objectIndexInDevice, int32_t objectIndexGlobal,
                         std::optional<WordIndex> wordIndex);

    BacnetObjectType getObjectType() const { return objectType_; }
    int32_t getObjectIndexInDevice() const { return objectIndexInDevice_; }
    int32_t getObjectIndexGlobal() const { return objectIndexGlobal_; }
    const std::optional<WordIndex>& getWordIndex() const { return wordIndex_; }

    // Empty when the object type or the word index number is refused (the enumerations log why); the
    // indexes are taken unchanged.
    static std::optional<BacnetRegDescription> Create(int64_t objectTypeNumber, int32_t objectIndexInDevice,
                                                      int32_t objectIndexGlobal,
                                                      std::optional<int64_t> wordIndexNumber,
                                                      const foundation::AbsLogger& logger);
    // Reads "object_type", "object_index_in_device", "object_index_global" and "word_index" (NULL: none).
    static std::optional<BacnetRegDescription> FromDbQuery(const SQLite::Statement& query,
                                                           const foundation::AbsLogger& logger);

private:
    BacnetObjectType objectType_;
    int32_t objectIndexInDevice_;
    int32_t objectIndexGlobal_;
    std::optional<WordIndex> wordIndex_;
};

}  // namespace qim::bridge::model
