#pragma once

#include "bacnet/stack/service/Dispatch.h"

namespace qim::bacnetgate {

// Registers the services the gateway answers with the library (Who-Is, Who-Has, the property reads and
// writes, Device-Communication-Control, the unrecognized-service reply), with the COV subscription and
// Reinitialize-Device handlers given; a handler left null is not registered, so that service is refused
// as the library refuses any it has no handler for.
void registerGatewayServiceHandlers(bacnet::confirmed_function covSubscribe,
                                    bacnet::confirmed_function reinitializeDevice);

}  // namespace qim::bacnetgate
