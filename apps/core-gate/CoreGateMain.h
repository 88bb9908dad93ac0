#pragma once

namespace qim::app {

// The whole of core-gate's main: set-up, then wait for Ctrl+C. The exit status: 0 after a stop on
// SIGINT, 1 when a set-up step failed or ChirpStack could not be used.
int RunCoreGate();

}  // namespace qim::app
