#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/NotCopiableNotMovable.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::hmi {

// Follows one interface's link (up while the driver reports a carrier, IFF_RUNNING) from the kernel's
// routing-netlink link notifications, on a thread started with the first callback. Callbacks run on
// that thread with the monitor's lock held, so they must not register further callbacks.
class NetworkLinkMonitor : public foundation::NotCopiableNotMovable {
public:
    using LinkCallback = std::function<void(bool up)>;

    NetworkLinkMonitor(std::string interfaceName, const foundation::AbsLogger& logger);
    // Wakes the thread through the stop pipe and joins it.
    ~NetworkLinkMonitor() override;

    // Asked from the kernel; false (logged) also when it cannot be asked.
    bool isLinkUp() const;
    // False (logged) for an empty callback or when the thread's stop pipe cannot be made (the callback
    // then stays registered for a later start).
    bool registerLinkStatusChangeCallback(const LinkCallback& callback);

private:
    void run();
    // Handles one received block of notifications.
    void dispatch(const unsigned char* data, std::size_t size);
    void notify(bool up);
    // Sleeps up to the time, ending early when a stop is asked; true when it was.
    bool sleepUnlessStopped(int seconds);

    std::string interfaceName_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    std::shared_ptr<logger::SubLoggerHelper> threadLogger_;
    std::thread thread_;
    std::vector<LinkCallback> callbacks_;
    std::mutex mutex_;
    int stopRead_ = -1;
    int stopWrite_ = -1;
};

}  // namespace qim::hmi
