#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bridge/model/RegisterValue.h"
#include "foundation/base/NotCopiableNotMovable.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::bacnetgate {

class BacnetManager;

using DevEuiBytes = std::array<std::uint8_t, 8>;

// Exactly 16 hexadecimal digits of either case, first pair first; nothing otherwise.
std::optional<DevEuiBytes> parseDevEui(const std::string& text);

// A library object that stands for one register (or one 16-bit half of a split register): it owns
// the library instance, whose name and context point into this object, and deletes the instance when
// it is destroyed. The eight concrete classes are in BacnetRegObjects.h.
class AbsBacnetRegObj : public foundation::NotCopiableNotMovable {
public:
    using DeleteAction = std::function<bool()>;

    // Deletes the library instance when it was created (ERROR line when the library refuses).
    ~AbsBacnetRegObj() override;

    // Writes a new register value (BacnetRegModel::getPresentValue's form) into the library instance;
    // false (ERROR line) when the value is of the wrong kind, does not fit, or the library refuses.
    virtual bool updateFromBridge(const bridge::model::RegisterDbValue& value, BacnetManager& manager) = 0;
    // A client's write of the value was stored: the commandable types take it at priority 16 and as
    // Relinquish_Default at once, as the register update that follows will, so that a relinquish of
    // the client's priority (or of every priority) meanwhile shows and sends no older value; the
    // client's slot stays until that update. The others: true. False (ERROR line) as updateFromBridge.
    virtual bool keepWrittenValue(const bridge::model::RegisterDbValue& value, BacnetManager& manager) = 0;

    const DevEuiBytes& devEui() const { return devEui_; }
    std::int64_t registerId() const { return registerId_; }
    std::uint16_t stackDeviceIndex() const { return stackDeviceIndex_; }
    std::uint16_t objectType() const { return objectType_; }
    std::uint32_t instance() const { return instance_; }
    const std::string& name() const { return name_; }

protected:
    AbsBacnetRegObj(const DevEuiBytes& devEui, std::int64_t registerId, std::uint16_t stackDeviceIndex,
                    std::uint16_t objectType, std::uint32_t instance, std::string name,
                    const foundation::AbsLogger& logger, DeleteAction deleteAction);

    void markCreated() { created_ = true; }
    const foundation::AbsLogger& logger() const { return logger_; }

private:
    DevEuiBytes devEui_;
    std::int64_t registerId_;
    std::uint16_t stackDeviceIndex_;
    std::uint16_t objectType_;
    std::uint32_t instance_;
    std::string name_;
    const foundation::AbsLogger& logger_;
    bool created_ = false;
    DeleteAction deleteAction_;
};

}  // namespace qim::bacnetgate
