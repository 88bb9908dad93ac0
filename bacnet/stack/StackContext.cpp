/*
 * Builds the library's single shared state on first use and puts it back to its starting values.
 * The constructor runs the same reset, so a field added to the class needs its line there too.
 */
#include "bacnet/stack/StackContext.h"

namespace bacnet {

StackContext& StackContext::Instance() {
    static StackContext context;
    return context;
}

StackContext::StackContext() { reset(); }

void StackContext::reset() {
    debugLevel = BACNET_DEBUG_DEFAULT_LEVEL;
    debugSink = nullptr;
    noticeSink = nullptr;
    // Drops only this reference; the link lives on while another owner holds it.
    datalink.reset();
    networkNumber = 0;
    networkNumberStatus = 0;
    receivedBroadcast = true;
    confirmedHandlers.fill(nullptr);
    unconfirmedHandlers.fill(nullptr);
    unrecognizedHandler = nullptr;
    device = DeviceData{};
    objectTable = nullptr;
    builtInTable = Device_Built_In_Table();
    routed = RoutedDeviceTable{};
    dccStatus = COMMUNICATION_ENABLE;
    dccSecondsLeft = 0;
    dccPassword.clear();
    timesyncCallback = nullptr;
    mstpLimitsStore = nullptr;
    tsm = TsmState{};
    cov = CovState{};
    waitingIAms = WaitingIAms{};
    value_objects_reset();
    network_port_reset();
}

}  // namespace bacnet
