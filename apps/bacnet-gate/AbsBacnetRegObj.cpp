/*
 * Parses device EUIs and manages the end of life of a register's library object. The base class
 * stores the identity and a delete action; a derived class calls markCreated once its library
 * instance exists, and that flag decides whether the destructor runs the action.
 */
#include "apps/bacnet-gate/AbsBacnetRegObj.h"

#include "foundation/util/HexUtil.h"

namespace qim::bacnetgate {

std::optional<DevEuiBytes> parseDevEui(const std::string& text) {
    if (text.size() != 16 || !foundation::HexUtil::IsHexString(text)) {
        return std::nullopt;
    }
    const auto bytes = foundation::HexUtil::HexToBytes(text);
    if (!bytes || bytes->size() != 8) {
        return std::nullopt;
    }
    DevEuiBytes result{};
    for (std::size_t i = 0; i < result.size(); ++i) {
        result[i] = static_cast<std::uint8_t>((*bytes)[i]);
    }
    return result;
}

AbsBacnetRegObj::AbsBacnetRegObj(const DevEuiBytes& devEui, std::int64_t registerId,
                                 std::uint16_t stackDeviceIndex, std::uint16_t objectType,
                                 std::uint32_t instance, std::string name,
                                 const foundation::AbsLogger& logger, DeleteAction deleteAction)
    : devEui_(devEui),
      registerId_(registerId),
      stackDeviceIndex_(stackDeviceIndex),
      objectType_(objectType),
      instance_(instance),
      name_(std::move(name)),
      logger_(logger),
      deleteAction_(std::move(deleteAction)) {}

// Without markCreated there is no instance to delete, so a half-made object goes quietly. The
// action runs while name_ is still alive, but the derived part is already destroyed, so it must
// not use derived members.
AbsBacnetRegObj::~AbsBacnetRegObj() {
    if (created_ && deleteAction_ && !deleteAction_()) {
        logger_.error() << "Failed to delete BACnet stack object instance " << instance_ << " for " << name_
                        << " register on BACnet device index " << stackDeviceIndex_;
    }
}

}  // namespace qim::bacnetgate
