#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/bacnet-gate/BacnetStackCalls.h"
#include "apps/bacnet-gate/BacnetTimeSyncService.h"
#include "bacnet/stack/object/ObjectTable.h"
#include "foundation/base/AbsManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace bacnet {
class BipDatalink;
class MstpDatalink;
}  // namespace bacnet
namespace qim::foundation {
class ConfManager;
}
namespace qim::bridge::db {
class BridgeDbManager;
}
namespace qim::bridge::core {
class BridgeDownlinkWorker;
class BridgeManager;
class BridgeEventManager;
class ChirpStackBridgeManager;
}  // namespace qim::bridge::core

namespace qim::bacnetgate {

class AbsBacnetDatalinkService;
class AbsBacnetViewModeService;
class BacnetHandlersService;
class BacnetLoopService;
class BacnetObjService;
class BacnetTxService;

// bacnet-gate's whole BACnet run-time: creates the program's BACnet services, brings the protocol
// library up and runs the one loop thread that receives, dispatches and drives the library's timers.
// Every access to the library, from any thread, holds the stack mutex (through DeviceIndexGuard).
class BacnetManager : public foundation::AbsManager {
public:
    // Makes the view mode in place of the configured one (tests give a stand-in).
    using ViewModeFactory = std::function<std::unique_ptr<AbsBacnetViewModeService>(BacnetManager&)>;
    // Makes the datalink service in place of the configured one (tests link the node in memory).
    using DatalinkFactory = std::function<std::unique_ptr<AbsBacnetDatalinkService>(BacnetManager&)>;

    BacnetManager(foundation::ConfManager& conf, const bridge::db::BridgeDbManager& db,
                  bridge::core::BridgeManager& bridge, bridge::core::BridgeEventManager& events,
                  bridge::core::ChirpStackBridgeManager& chirpStackBridge,
                  const foundation::AbsLogger& parent);
    // The loop thread must have been joined (stop); a joinable thread here ends the process.
    ~BacnetManager() override;

    // Before init: the library calls and clock of the loop, and the makers of the view mode and the
    // datalink service.
    void setStackCalls(BacnetStackCalls calls) { calls_ = std::move(calls); }
    void setViewModeFactory(ViewModeFactory factory) { viewModeFactory_ = std::move(factory); }
    void setDatalinkFactory(DatalinkFactory factory) { datalinkFactory_ = std::move(factory); }
    // Before init: the worker that carries the configuration downlinks of BACnet writes (it must
    // outlive the manager). Without one a write calls ChirpStack on the loop thread.
    void setDownlinkWorker(bridge::core::BridgeDownlinkWorker* worker) { worker_ = worker; }
    // Before init: the clock layer of time synchronisation in place of the system's (tests).
    void setClockLayer(SystemClockLayer clock) { clockLayer_ = std::move(clock); }

    // Creates the services; false (with its ERROR line) when the view mode or datalink cannot be made.
    bool init() override;
    // The library's lines to standard error through the process's console writer, never waiting for
    // the output, and its notices to this manager's log (INFO), as the program has them.
    void routeStackLines();
    // Brings the library up and starts the loop thread, then lets the view mode go on with the known
    // sensors (device mode makes their devices on a thread of its own, the loop answering meanwhile).
    // False when the datalink did not open or the thread could not be created (nothing runs then);
    // other set-up failures are logged and the loop runs with what was set up. A second call while
    // running changes nothing and returns true.
    bool start();
    // Ends what the view mode's start left running (its ChirpStack calls cancelled), then asks the loop
    // to end and joins its thread. Once it returns, nothing more is sent: the bridge events' handlers
    // still apply what they bring to the objects, but notify no subscriber.
    void stop();
    // Called on the loop thread when the loop has ended, by itself or by stop (before the thread ends).
    void onLoopEnded(std::function<void()> hook) { loopEnded_ = std::move(hook); }

    std::condition_variable& waitCondition() { return waitCondition_; }
    std::mutex& waitMutex() { return waitMutex_; }
    bool isRunning() const { return running_.load(); }
    // After start: whether a datalink is open. False when a stored setting the line cannot run with
    // left the program off the line (the datalink service has said why).
    bool hasDatalink() const { return hasDatalink_; }
    // From an ordinary thread, once a second (the program's wait for a stop): the counts the datalink
    // keeps instead of writing lines itself (MS/TP's port thread, BACnet/IP's full receive buffers), each
    // kind once per interval. Takes no stack lock.
    void tellOverdue() const;
    bool isLoopAlive() const { return loopAlive_.load(); }
    std::recursive_mutex& stackMutex() { return stackMutex_; }
    const foundation::AbsLogger& logger() const { return *logger_; }

    foundation::ConfManager& conf() const { return conf_; }
    bridge::core::BridgeEventManager& events() const { return events_; }
    const bridge::db::BridgeDbManager& db() const { return db_; }
    bridge::core::BridgeManager& bridge() const { return bridge_; }
    bridge::core::ChirpStackBridgeManager& chirpStackBridge() const { return chirpStackBridge_; }
    const BacnetStackCalls& stackCalls() const { return calls_; }

    BacnetTxService* txService() const { return tx_.get(); }
    BacnetObjService* objService() const { return obj_.get(); }
    AbsBacnetViewModeService* viewModeService() const { return viewMode_.get(); }
    // The objects of these sensors that are not served yet, made from the store (see the view mode's).
    void addMissingObjects(const std::vector<std::string>& devEuis);
    AbsBacnetDatalinkService* datalinkService() const { return datalink_.get(); }
    BacnetTimeSyncService* timeSyncService() const { return timeSync_.get(); }
    BacnetHandlersService* handlersService() const { return handlers_.get(); }
    BacnetLoopService* loopService() const { return loop_.get(); }

private:
    void loopThreadBody();
    void freeServices();

    std::condition_variable waitCondition_;
    std::mutex waitMutex_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::atomic<bool> running_{false};
    std::atomic<bool> loopAlive_{false};
    bool hasDatalink_ = false;
    std::shared_ptr<bacnet::MstpDatalink> mstpLink_;  // when the datalink is MS/TP
    std::shared_ptr<bacnet::BipDatalink> bipLink_;    // when it is BACnet/IP
    foundation::ConfManager& conf_;
    const bridge::db::BridgeDbManager& db_;
    bridge::core::BridgeManager& bridge_;
    bridge::core::BridgeEventManager& events_;
    bridge::core::ChirpStackBridgeManager& chirpStackBridge_;
    std::recursive_mutex stackMutex_;
    std::thread loopThread_;
    std::function<void()> loopEnded_;
    BacnetStackCalls calls_ = BacnetStackCalls::Library();
    ViewModeFactory viewModeFactory_;
    DatalinkFactory datalinkFactory_;
    bridge::core::BridgeDownlinkWorker* worker_ = nullptr;
    std::optional<SystemClockLayer> clockLayer_;
    // The library keeps a pointer into it and changes its Device record in place: it lives as long as
    // the manager and never moves once handed over.
    std::vector<bacnet::object_functions_t> objectTable_;

    std::unique_ptr<BacnetTxService> tx_;
    std::unique_ptr<BacnetObjService> obj_;
    std::unique_ptr<AbsBacnetViewModeService> viewMode_;
    std::unique_ptr<AbsBacnetDatalinkService> datalink_;
    std::unique_ptr<BacnetTimeSyncService> timeSync_;
    std::unique_ptr<BacnetHandlersService> handlers_;
    std::unique_ptr<BacnetLoopService> loop_;
};

}  // namespace qim::bacnetgate
