/*
 * Reserves the standard descriptors before the gateway runs, then returns its exit code.
 */
#include "apps/bacnet-gate/BacnetGateMain.h"
#include "foundation/sys/StandardDescriptors.h"

int main() {
    qim::foundation::StandardDescriptors::Reserve();
    return qim::bacnetgate::RunBacnetGate();
}
