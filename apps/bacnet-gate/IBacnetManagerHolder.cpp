#include "apps/bacnet-gate/IBacnetManagerHolder.h"

#include <exception>

#include "apps/core-gate/frame/GlobalManager.h"

namespace qim::bacnetgate {

BacnetManager* RunningBacnetManager() {
    try {
        const auto* holder = dynamic_cast<const IBacnetManagerHolder*>(&app::GlobalManager::GetInstance());
        return holder != nullptr ? holder->getBacnetManager() : nullptr;
    } catch (const std::exception&) {
        // GetInstance has written its line; a callback without a program has nothing to reach.
        return nullptr;
    }
}

}  // namespace qim::bacnetgate
