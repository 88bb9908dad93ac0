#pragma once

namespace qim::bacnetgate {

// The whole program: set-up, variant gate, BACnet start, wait, stop. Returns the exit status: 1 when
// the set-up or the BACnet start failed, else 0 (also after the loop ended by itself).
int RunBacnetGate();

}  // namespace qim::bacnetgate
