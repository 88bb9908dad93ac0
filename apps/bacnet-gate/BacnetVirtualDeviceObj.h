#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/NotCopiableNotMovable.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::bacnetgate {

class BacnetManager;

// One sensor's virtual BACnet device: a slot of the library's routed-device table (1..500) with the
// sensor's Device properties, its routed address (the instance as a 4-byte MAC on the virtual network)
// and its Network Port. The library never shrinks its table: a destroyed object blanks its slot and
// hands it back for the next creation (newest freed first). A slot changing hands loses its COV
// subscriptions, so a client subscribed to one sensor never hears another.
class BacnetVirtualDeviceObj : public foundation::NotCopiableNotMovable {
public:
    static constexpr std::uint32_t kNoInstance = 4194303;
    static constexpr const char* kFreedName = "*** freed ***";

    // Takes a slot and fills it in; nothing (ERROR line) when the table is full or a property cannot
    // be set, and then no slot is lost.
    static std::unique_ptr<BacnetVirtualDeviceObj> Create(
        const std::string& devEui, std::uint16_t virtualNetwork, std::uint32_t instance,
        const std::string& name, const std::string& location, const std::string& modelName,
        std::uint16_t vendorIdentifier, const std::string& vendorName, BacnetManager& manager,
        const foundation::AbsLogger& logger);
    // Blanks the slot and hands it back (free).
    ~BacnetVirtualDeviceObj() override;

    std::uint16_t stackIndex() const { return stackIndex_; }

    // Sets the object name of any slot, cut to 31 bytes; false (ERROR line) when refused.
    static bool rename(std::uint16_t index, const std::string& name, BacnetManager& manager,
                       const foundation::AbsLogger& logger);
    // Location cut to 63 bytes, model name to 31; false (ERROR line) when refused.
    bool setLocation(const std::string& location);
    bool setModelName(const std::string& modelName);
    // Blanks the slot (instance 4194303, name "*** freed ***", no description, no vendor name, zero
    // routed address), drops its COV subscriptions and hands the index back; false (ERROR line) when a
    // step failed.
    bool free();

    // The freed slots, oldest first (the next creation takes the last); for diagnostics and tests.
    static std::vector<std::uint16_t> FreedIndexes();
    // The routed table was emptied (routing set up again): no freed slot remains to be taken.
    static void ForgetFreedIndexes();
    // Whether a creation would find a slot (a freed one, or one the table has not used yet); with the
    // stack mutex held.
    static bool HasFreeSlot();

private:
    BacnetVirtualDeviceObj(std::uint16_t stackIndex, std::string vendorName, BacnetManager& manager,
                           const foundation::AbsLogger& logger);
    // One text property of this slot, cut to its limit; what names it in the failure line.
    bool setText(const std::string& text, std::size_t limit, bool (*setter)(const char*, std::size_t),
                 const char* what);

    std::uint16_t stackIndex_;
    // The library points at these characters while the slot shows them.
    std::shared_ptr<const std::string> vendorName_;
    BacnetManager& manager_;
    const foundation::AbsLogger& logger_;
};

}  // namespace qim::bacnetgate
