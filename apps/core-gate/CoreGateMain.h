#pragma once

namespace qim::app {

// The whole of core-gate's main: set-up, wait for SIGINT or SIGTERM, then stop every thread in order.
// The exit status: 0 after a stop signal, 1 when a set-up step failed or ChirpStack could not be used.
int RunCoreGate();

}  // namespace qim::app
