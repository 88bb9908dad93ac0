#pragma once

#include <memory>

#include "apps/core-gate/frame/GlobalManager.h"

namespace qim::foundation {
class SystemManager;
}

namespace qim::hmi {

class HmiAgent;
class LedsManager;
class NetworkManager;
class ResetButtonManager;
class UBootEnvManager;

// hmi-agent's managers on the shared frame: LEDs, reset button, Ethernet link, reboot, the MQTT client
// with the event bus, the boot-loader environment and the front-panel logic that joins them.
class HmiAgentGlobalManager : public app::GlobalManager {
public:
    static constexpr const char* kMqttClientId = "kesto-lorawan-hmi";

    HmiAgentGlobalManager();
    ~HmiAgentGlobalManager() override;

    HmiAgent* getHmiAgent() const { return agent_.get(); }
    LedsManager* getLedsManager() const { return leds_.get(); }

protected:
    // A manager that fails has logged why; the program goes on with what still works. False when
    // any step failed.
    bool init() override;

private:
    std::unique_ptr<LedsManager> leds_;
    std::unique_ptr<ResetButtonManager> resetButton_;
    std::unique_ptr<NetworkManager> network_;
    std::unique_ptr<foundation::SystemManager> system_;
    std::unique_ptr<UBootEnvManager> uboot_;
    std::unique_ptr<HmiAgent> agent_;
};

// The program: set-up, then wait for SIGINT or SIGTERM (systemd stops services with SIGTERM), then the
// closing steps; 0 after a stop. A second signal of either kind ends it at once.
int RunHmiAgent();

}  // namespace qim::hmi
