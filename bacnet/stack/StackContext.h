#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bacnet/stack/Debug.h"
#include "bacnet/stack/Types.h"
#include "bacnet/stack/datalink/IDatalink.h"
#include "bacnet/stack/object/Device.h"
#include "bacnet/stack/object/NetworkPort.h"
#include "bacnet/stack/object/ObjectTable.h"
#include "bacnet/stack/object/Routing.h"
#include "bacnet/stack/service/Cov.h"
#include "bacnet/stack/service/Dispatch.h"
#include "bacnet/stack/service/Services.h"
#include "bacnet/stack/service/Tsm.h"
#include "bacnet/stack/service/WhoIs.h"

namespace bacnet {

// All state of the protocol library in one place, reached by its free functions. Not thread-safe:
// callers serialise every call into the library.
class StackContext {
public:
    static StackContext& Instance();
    // Back to the state of a fresh process (tests).
    void reset();

    int debugLevel = BACNET_DEBUG_DEFAULT_LEVEL;
    std::function<void(std::string_view)> debugSink;
    std::function<void(std::string_view)> noticeSink;

    std::shared_ptr<IDatalink> datalink;
    uint16_t networkNumber = 0;
    uint8_t networkNumberStatus = 0;
    // Whether the request being handled came as a broadcast (local or global): its answers that go to
    // everyone (I-Am, I-Have) are then broadcast too, else sent to the requester alone.
    bool receivedBroadcast = true;

    std::array<confirmed_function, MAX_BACNET_CONFIRMED_SERVICE> confirmedHandlers{};
    std::array<unconfirmed_function, MAX_BACNET_UNCONFIRMED_SERVICE> unconfirmedHandlers{};
    confirmed_function unrecognizedHandler = nullptr;

    DeviceData device;
    object_functions_t* objectTable = nullptr;  // null: the built-in table
    // The built-in table, rebuilt at every reset since callers may change its records in place.
    std::vector<object_functions_t> builtInTable;
    RoutedDeviceTable routed;

    // DeviceCommunicationControl: one state for the whole node, whichever device was asked.
    BACNET_COMMUNICATION_ENABLE_DISABLE dccStatus = COMMUNICATION_ENABLE;
    uint32_t dccSecondsLeft = 0;  // 0: until changed
    std::string dccPassword;
    timesync_callback timesyncCallback = nullptr;
    mstp_limits_store_function mstpLimitsStore;

    TsmState tsm;
    CovState cov;
    WaitingIAms waitingIAms;

private:
    StackContext();
};

}  // namespace bacnet
