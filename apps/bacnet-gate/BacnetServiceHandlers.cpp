/*
 * Fills the library's dispatch tables with the functions that answer the gateway's services and
 * keeps no state of its own. Most handlers are the library's; the COV subscription and
 * Reinitialize-Device handlers come from the caller.
 */
#include "apps/bacnet-gate/BacnetServiceHandlers.h"

#include "bacnet/stack/Stack.h"

namespace qim::bacnetgate {

void registerGatewayServiceHandlers(bacnet::confirmed_function covSubscribe,
                                    bacnet::confirmed_function reinitializeDevice) {
    using namespace bacnet;
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_WHO_IS, handler_who_is);
    apdu_set_unconfirmed_handler(SERVICE_UNCONFIRMED_WHO_HAS, handler_who_has);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROPERTY, handler_read_property);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROP_MULTIPLE, handler_read_property_multiple);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_RANGE, handler_read_range);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_WRITE_PROPERTY, handler_write_property);
    // A null is tested here instead of being passed on, so the library's table entry for this
    // service stays as it was before the call. The Reinitialize-Device handler below follows the
    // same rule.
    if (covSubscribe != nullptr) {
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_SUBSCRIBE_COV, covSubscribe);
    }
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_DEVICE_COMMUNICATION_CONTROL,
                               handler_device_communication_control);
    if (reinitializeDevice != nullptr) {
        apdu_set_confirmed_handler(SERVICE_CONFIRMED_REINITIALIZE_DEVICE, reinitializeDevice);
    }
    apdu_set_unrecognized_service_handler_handler(handler_unrecognized_service);
}

}  // namespace qim::bacnetgate
