#pragma once

#include <cstdint>
#include <memory>

#include "foundation/logger/SubLoggerHelper.h"

namespace qim::bacnetgate {

class BacnetManager;

// The node's announcements: the I-Am of a routed device and the I-Am-Router-To-Network of the
// virtual network (device mode only). A failed announcement is logged and not repeated.
class BacnetTxService {
public:
    explicit BacnetTxService(BacnetManager& manager);
    virtual ~BacnetTxService() = default;
    BacnetTxService(const BacnetTxService&) = delete;
    BacnetTxService& operator=(const BacnetTxService&) = delete;

    // The device's I-Am; nothing while the loop is not running (a stopped manager sends nothing).
    void announceDevice(std::uint16_t index);
    void announceVirtualNetwork();

private:
    BacnetManager& manager_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
};

}  // namespace qim::bacnetgate
