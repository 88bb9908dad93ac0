/*
 * Joins a register with the BACnet object that serves it and works out what that object shows. The
 * word index decides everything: without one the name, unit and value are the register's own, with
 * one they describe a 16-bit half. Rows from the database are built in two parts, register first,
 * and both must succeed.
 */
#include "bridge/model/BacnetRegModel.h"

#include "foundation/util/NumberUtil.h"

namespace qim::bridge::model {

// This constructor and the next always describe an object for the whole value; a word index can
// only come in through the constructor that takes a description.
BacnetRegModel::BacnetRegModel(int64_t id, std::string devEui, std::string codecKey, bool isMetadata,
                               bool isConfig, RegisterValue value, std::string name, RegisterValueUnit unit,
                               std::optional<std::string> latestDownlinkUuid, BacnetObjectType objectType,
                               int32_t objectIndexInDevice, int32_t objectIndexGlobal)
    : RegisterModel(id, std::move(devEui), std::move(codecKey), isMetadata, isConfig, std::move(value),
                    std::move(name), unit, std::move(latestDownlinkUuid)),
      BacnetRegDescription(objectType, objectIndexInDevice, objectIndexGlobal, std::nullopt) {}

BacnetRegModel::BacnetRegModel(std::string devEui, std::string codecKey, bool isMetadata, bool isConfig,
                               RegisterValue value, std::string name, RegisterValueUnit unit,
                               BacnetObjectType objectType, int32_t objectIndexInDevice,
                               int32_t objectIndexGlobal)
    : RegisterModel(std::move(devEui), std::move(codecKey), isMetadata, isConfig, std::move(value),
                    std::move(name), unit),
      BacnetRegDescription(objectType, objectIndexInDevice, objectIndexGlobal, std::nullopt) {}

BacnetRegModel::BacnetRegModel(const RegisterModel& reg, const BacnetRegDescription& description)
    : RegisterModel(reg), BacnetRegDescription(description) {}

std::string BacnetRegModel::getName() const {
    const auto& wordIndex = getWordIndex();
    if (!wordIndex) {
        // The qualified call is needed: a plain getName() would call this override again without
        // end.
        return RegisterModel::getName();
    }
    return RegisterModel::getName() + (*wordIndex == WordIndex(WordIndex::HIGH) ? "_HighWord" : "_LowWord");
}

RegisterValueUnit BacnetRegModel::getUnit() const {
    return getWordIndex() ? RegisterValueUnit() : RegisterModel::getUnit();
}

std::optional<RegisterDbValue> BacnetRegModel::getPresentValue(const foundation::AbsLogger& logger) const {
    RegisterDbValue stored = getValue().toDbValue();
    const auto& wordIndex = getWordIndex();
    const double* number = std::get_if<double>(&stored);
    // Text and other values that are not stored as a double are returned whole, even when a word
    // index is set.
    if (!wordIndex || number == nullptr) {
        return stored;
    }
    const auto whole = foundation::NumberUtil::ToUint64(*number);
    if (!whole) {
        logger.warn() << "Register value " << *number
                      << " doesn't fit in an unsigned integer for word extraction";
        return std::nullopt;
    }
    // Bits above the low 32 are dropped before the split. For 70000 (0x11170) the high word is 1
    // and the low word is 4464, and 1 * 65536 + 4464 gives 70000 again.
    const auto low32 = static_cast<uint32_t>(*whole & 0xFFFFFFFFULL);
    const uint32_t word = *wordIndex == WordIndex(WordIndex::HIGH) ? (low32 >> 16) : (low32 & 0xFFFFU);
    // Returned as a double, the same storage form as a whole number value.
    return static_cast<double>(word);
}

std::optional<RegisterDbValue> BacnetRegModel::getServedPresentValue(
    foundation::TimeUtil::Nanoseconds now, const foundation::AbsLogger& logger) const {
    // Works on a copy, so the stored value of this register stays as it is. The served value is
    // put in before the word is taken, so a half is cut from what the client is shown and not from
    // the stored number.
    BacnetRegModel served = *this;
    served.setValue(servedValue(now, logger));
    return served.getPresentValue(logger);
}

std::optional<BacnetRegModel> BacnetRegModel::FromDbQuery(const SQLite::Statement& query,
                                                          const foundation::AbsLogger& logger) {
    // The register part is checked first, so a row that fails here is reported once and its BACnet
    // columns are not read.
    const auto reg = RegisterModel::FromDbQuery(query, logger);
    if (!reg) {
        logger.error() << "Failed build RegisterModel from DB query row";
        return std::nullopt;
    }
    const auto description = BacnetRegDescription::FromDbQuery(query, logger);
    if (!description) {
        logger.error() << "Failed build BacnetRegDescription from DB query row";
        return std::nullopt;
    }
    return BacnetRegModel(*reg, *description);
}

// On false the list is unchanged, so a caller can skip the row and go on with the ones already
// collected.
bool BacnetRegModel::AppendFromDbQuery(std::vector<BacnetRegModel>& list, const SQLite::Statement& query,
                                       const foundation::AbsLogger& logger) {
    auto model = FromDbQuery(query, logger);
    if (!model) {
        return false;
    }
    list.push_back(std::move(*model));
    return true;
}

}  // namespace qim::bridge::model
