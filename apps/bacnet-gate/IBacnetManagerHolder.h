#pragma once

namespace qim::bacnetgate {

class BacnetManager;

// What the library's plain-function callbacks find behind the process's GlobalManager: the running
// BACnet manager (null before it exists).
class IBacnetManagerHolder {
public:
    virtual ~IBacnetManagerHolder() = default;
    virtual BacnetManager* getBacnetManager() const = 0;
};

// The process's BACnet manager, through GlobalManager::GetInstance; null without one.
BacnetManager* RunningBacnetManager();

}  // namespace qim::bacnetgate
