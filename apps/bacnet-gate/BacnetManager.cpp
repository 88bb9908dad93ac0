/*
 * Builds the BACnet services, runs them around one loop thread and stops that thread again. The
 * services are created first, with the view mode and the datalink chosen by factory or
 * configuration; the start then prepares the library, opens the datalink and launches the thread.
 * Two flags are shared with that thread: loopAlive_ tells the loop to go on, running_ tells the
 * others whether it still does. The order is init, start, stop, and a started manager must be
 * stopped before it is destroyed.
 */
#include "apps/bacnet-gate/BacnetManager.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <system_error>

#include "apps/bacnet-gate/AbsBacnetDatalinkService.h"
#include "apps/bacnet-gate/AbsBacnetViewModeService.h"
#include "apps/bacnet-gate/BacnetDatalinkIpService.h"
#include "apps/bacnet-gate/BacnetDatalinkMstpService.h"
#include "apps/bacnet-gate/BacnetHandlersService.h"
#include "apps/bacnet-gate/BacnetLoopService.h"
#include "apps/bacnet-gate/BacnetModeDeviceService.h"
#include "apps/bacnet-gate/BacnetModeObjectService.h"
#include "apps/bacnet-gate/BacnetObjService.h"
#include "apps/bacnet-gate/BacnetObjectTable.h"
#include "apps/bacnet-gate/BacnetTimeSyncService.h"
#include "apps/bacnet-gate/BacnetTxService.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "bacnet/stack/Debug.h"
#include "bacnet/stack/datalink/BipDatalink.h"
#include "bacnet/stack/datalink/Datalink.h"
#include "bacnet/stack/datalink/MstpDatalink.h"
#include "bacnet/stack/object/Device.h"
#include "bridge/core/BridgeManager.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/ConsoleWriter.h"

namespace qim::bacnetgate {

BacnetManager::BacnetManager(foundation::ConfManager& conf, const bridge::db::BridgeDbManager& db,
                             bridge::core::BridgeManager& bridge, bridge::core::BridgeEventManager& events,
                             bridge::core::ChirpStackBridgeManager& chirpStackBridge,
                             const foundation::AbsLogger& parent)
    : logger_(parent.createSubLogger("bridge/bacnet", 0)),
      conf_(conf),
      db_(db),
      bridge_(bridge),
      events_(events),
      chirpStackBridge_(chirpStackBridge) {}

BacnetManager::~BacnetManager() {
    if (loopThread_.joinable()) {
        // Destroying a joinable thread ends the process; stop must come first.
        std::terminate();
    }
    freeServices();
}

// The reverse of the order of creation in init: the loop holds references to the view mode and the
// sender, so it goes before them.
void BacnetManager::freeServices() {
    loop_.reset();
    handlers_.reset();
    timeSync_.reset();
    datalink_.reset();
    viewMode_.reset();
    obj_.reset();
    tx_.reset();
}

bool BacnetManager::init() {
    logger_->info() << "Initializing BACnet manager";
    freeServices();
    tx_ = std::make_unique<BacnetTxService>(*this);
    // worker_ is handed over here, so setDownlinkWorker has to be called before init.
    obj_ = std::make_unique<BacnetObjService>(*this, db_, bridge_.getRegistersService(), events_, worker_);
    // A factory, where set, wins over the configuration. If it returns null, init ends with loop_
    // still empty, and start then refuses to run.
    if (viewModeFactory_) {
        viewMode_ = viewModeFactory_(*this);
    } else if (conf_.isBacnetDeviceMode()) {
        viewMode_ = std::make_unique<BacnetModeDeviceService>(*this, chirpStackBridge_, *obj_, *tx_);
    } else {
        viewMode_ = std::make_unique<BacnetModeObjectService>(*this, *obj_);
    }
    if (!viewMode_) {
        logger_->error() << "Failed to instanciate BACnet view mode";
        return false;
    }
    if (datalinkFactory_) {
        datalink_ = datalinkFactory_(*this);
    } else if (conf_.isBacnetIpEnabled()) {
        datalink_ = std::make_unique<BacnetDatalinkIpService>(*this);
    } else {
        datalink_ = std::make_unique<BacnetDatalinkMstpService>(*this);
    }
    if (!datalink_) {
        logger_->error() << "Failed to instanciate BACnet datalink";
        return false;
    }
    timeSync_ = std::make_unique<BacnetTimeSyncService>(
        *this, clockLayer_ ? *clockLayer_ : SystemClockLayer::System());
    handlers_ = std::make_unique<BacnetHandlersService>(*this, conf_);
    loop_ = std::make_unique<BacnetLoopService>(*this, *viewMode_, *tx_, events_);
    logger_->debug() << "BACnet manager initialized";
    return true;
}

void BacnetManager::routeStackLines() {
    std::lock_guard<std::recursive_mutex> lock(stackMutex_);
    // One line per COV step, thousands in a burst: the console writer's queue takes them, or drops and
    // counts them when full, so that an output nobody reads never holds the stack.
    bacnet::debug_sink_set([](std::string_view line) {
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
        }
        logger::ConsoleWriter::Process().write(line, true, false);
    });
    // Captures a copy of the shared logger and not this, so the sink does not depend on the
    // manager's lifetime.
    bacnet::debug_notice_sink_set([logger = logger_](std::string_view line) { logger->info() << line; });
}

bool BacnetManager::start() {
    if (running_) {
        logger_->warn() << "BACnet manager already running";
        return true;
    }
    if (!loop_) {
        logger_->error() << "BACnet manager not initialized, cannot start";
        return false;
    }
    // The loop had ended by itself and left its thread unjoined; assigning a new std::thread over
    // a joinable one would end the process.
    if (loopThread_.joinable()) {
        logger_->debug() << "Freeing previous thread";
        loopThread_.join();
    }
    logger_->info() << "Starting BACnet manager";
    {
        DeviceIndexGuard guard(*this, 0);
        if (!guard) {
            return false;
        }
        // Built at the first start and reused by later ones; after a failed build it stays empty,
        // so the next start tries again.
        if (objectTable_.empty()) {
            if (auto table = buildBacnetObjectTable(*logger_)) {
                objectTable_ = std::move(*table);
            }
        }
        bacnet::Device_Init(objectTable_.empty() ? nullptr : objectTable_.data());
    }
    // A node that cannot send or receive is no service: the service manager must see it fail.
    if (!datalink_->setup()) {
        logger_->error() << "Failed to setup datalink service";
        return false;
    }
    {
        DeviceIndexGuard guard(*this, 0);
        // Read after the setup, which can succeed without opening a datalink (an unusable MS/TP
        // setting); hasDatalink_ is then false and the start still goes on.
        hasDatalink_ = bacnet::datalink_get() != nullptr;
        mstpLink_ = bacnet::mstp_datalink();
        bipLink_ = bacnet::bip_datalink();
    }
    // From here on only a thread that cannot be created fails the start; what fails in the
    // services before it is logged and passed over.
    if (!obj_->init()) {
        logger_->error() << "Failed to init BACnet object service";
    }
    if (!viewMode_->setup()) {
        logger_->error() << "Failed to setup view mode service";
    }
    timeSync_->setup();
    if (!handlers_->setup()) {
        logger_->error() << "Failed to register BACnet handlers";
    }
    // Set before the thread exists: the loop tests loopAlive_ before its first pass, and setting
    // the flags later could overwrite the false of a loop that has already ended.
    loopAlive_ = true;
    running_ = true;
    try {
        loopThread_ = std::thread([this] { loopThreadBody(); });
    } catch (const std::system_error& e) {
        logger_->error() << "Failed to start BACnet loop thread: " << e.what();
        running_ = false;
        loopAlive_ = false;
        return false;
    }
    // With the loop running: the gateway answers while the sensors' devices are made.
    viewMode_->startSensors();
    return true;
}

void BacnetManager::tellOverdue() const {
    if (bipLink_) {
        bipLink_->tellTallies();
    }
    if (mstpLink_) {
        mstpLink_->tellTallies();
    }
}

void BacnetManager::loopThreadBody() {
    // Named, so that its wake-ups and CPU time can be told apart (top -H, /proc/<pid>/task).
    pthread_setname_np(pthread_self(), "bacnet-loop");
    logger_->debug() << "Starting BACnet loop";
    bool ok = false;
    try {
        ok = loop_->run();
    } catch (const std::exception& e) {
        logger_->error() << "Exception in BACnet loop: " << e.what();
    }
    if (!ok) {
        logger_->error() << "BACnet loop died unexpectedly";
    }
    {
        // The flags change under the mutex used with the condition, so a waiter that checks them
        // under it cannot miss the notification.
        std::lock_guard<std::mutex> lock(waitMutex_);
        running_ = false;
        loopAlive_ = false;
        waitCondition_.notify_all();
    }
    // Comes after running_ is cleared: RunBacnetGate's callback wakes its wait, which then tests
    // isRunning. Called earlier, it could find the loop still running and wait again.
    if (loopEnded_) {
        loopEnded_();
    }
}

void BacnetManager::addMissingObjects(const std::vector<std::string>& devEuis) {
    if (viewMode_ && !devEuis.empty()) {
        viewMode_->addMissingObjects(devEuis);
    }
}

void BacnetManager::stop() {
    // First, and also when the loop has ended by itself: what the start left running ends at once.
    if (viewMode_) {
        viewMode_->stop();
    }
    if (!running_) {
        logger_->debug() << "BACnet manager not running, ignoring stop call";
        // A loop that ended by itself still leaves a thread to join, without which the destructor
        // would end the process.
        if (loopThread_.joinable()) {
            loopThread_.join();
        }
        return;
    }
    logger_->info() << "BACnet manager stopping";
    // Cleared before the wake: a loop woken first could see the flag still set and go back to
    // waiting for a frame, for up to 1001 ms.
    loopAlive_ = false;
    if (loop_) {
        loop_->wake();
    }
    // The caller must be neither the loop thread, which cannot join itself, nor a holder of the
    // stack mutex, which the loop may need to finish its pass.
    if (loopThread_.joinable()) {
        logger_->debug() << "Waiting for BACnet loop thread to finish";
        loopThread_.join();
    }
    // A bridge event's notifications that began before the flag was cleared end before the stop
    // returns; later ones see it and send nothing.
    const std::lock_guard<std::recursive_mutex> barrier(stackMutex_);
}

}  // namespace qim::bacnetgate
