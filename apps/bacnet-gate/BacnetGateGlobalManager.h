#pragma once

#include <memory>

#include "apps/bacnet-gate/IBacnetManagerHolder.h"
#include "apps/core-gate/frame/GlobalManager.h"

namespace qim::bridge::core {
class BridgeDownlinkWorker;
}

namespace qim::bacnetgate {

class BacnetManager;

// bacnet-gate's managers: the shared ones (ChirpStack right after the configuration), then the BACnet
// manager.
class BacnetGateGlobalManager : public app::GlobalManager, public IBacnetManagerHolder {
public:
    static constexpr const char* kMqttClientId = "kesto-lorawan-bacnet";

    BacnetGateGlobalManager();
    ~BacnetGateGlobalManager() override;

    BacnetManager* getBacnetManager() const override { return bacnet_.get(); }

protected:
    // Stops at the first manager that fails, after an ERROR line with its role. Throws when ChirpStack
    // cannot be used.
    bool init() override;
    // The BACnet loop, which uses the event bus, then the downlink worker (what waits stays recorded).
    void stopOwnThreads() override;

private:
    // Before the BACnet manager, which hands it the downlinks of the clients' writes.
    std::unique_ptr<bridge::core::BridgeDownlinkWorker> downlinks_;
    std::unique_ptr<BacnetManager> bacnet_;
};

}  // namespace qim::bacnetgate
