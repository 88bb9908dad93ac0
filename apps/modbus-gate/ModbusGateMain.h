#pragma once

namespace qim::modbusgate {

// The whole program: set-up, variant gate, transports, wait, stop. Returns the exit status: 1 when the
// set-up failed or when transports that were started all ended without a stop request, else 0.
int RunModbusGate();

}  // namespace qim::modbusgate
