#pragma once

#include <memory>

#include "apps/core-gate/ChirpStackEventsService.h"
#include "apps/core-gate/frame/GlobalManager.h"

namespace qim::app {

// core-gate's managers: the shared ones, then the intake of ChirpStack's events.
class CoreGateGlobalManager : public GlobalManager {
public:
    static constexpr const char* kMqttClientId = "kesto-lorawan-shared";

    CoreGateGlobalManager();
    ~CoreGateGlobalManager() override;
    CoreGateGlobalManager(const CoreGateGlobalManager&) = delete;
    CoreGateGlobalManager& operator=(const CoreGateGlobalManager&) = delete;

    ChirpStackEventsService* getChirpStackEventsService() const { return eventsService_.get(); }

    // The traffic verbosity of the event lines from the stored value: 0..6 as stored, 1 otherwise.
    static int TrafficVerbosity(int stored);

protected:
    // Every step runs, whatever the steps before it reported. A step that cannot do without its
    // predecessors (the register store, the event subscriptions) is skipped when they are missing and
    // counts as failed. The MQTT client's first connection failing is no failure: it keeps reconnecting,
    // nor is ChirpStack's absence: it is looked up in the background. Throws when the ChirpStack
    // connection is not configured.
    bool init() override;
    // The uplinks' store thread, once it has stored what waits; the MQTT client stops after it.
    void stopOwnThreads() override;

private:
    std::unique_ptr<ChirpStackEventsService> eventsService_;
};

}  // namespace qim::app
