/*
 * Reserves the standard descriptors before anything else runs, then returns RunCoreGate's result
 * as the exit status.
 */
#include "apps/core-gate/CoreGateMain.h"
#include "foundation/sys/StandardDescriptors.h"

int main() {
    qim::foundation::StandardDescriptors::Reserve();
    return qim::app::RunCoreGate();
}
