#pragma once

#include "foundation/logger/AbsLogger.h"

namespace qim::modbusgate {

class AbsModbusTransportManager;

// The whole program: set-up, variant gate, transports, wait, stop. Returns the exit status: 1 when the
// set-up failed or when transports that were started all ended without a stop request, else 0.
int RunModbusGate();

// Starts the enabled transports, waits until a stop signal or until no transport thread runs, stops
// both and gives the exit status as RunModbusGate does.
int ServeTransports(AbsModbusTransportManager& tcp, AbsModbusTransportManager& rtu,
                    const foundation::AbsLogger& root);

}  // namespace qim::modbusgate
