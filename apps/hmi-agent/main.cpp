/*
 * Reserves the standard descriptors before the agent starts, then returns its result.
 */
#include "apps/hmi-agent/HmiAgentGlobalManager.h"
#include "foundation/sys/StandardDescriptors.h"

int main() {
    qim::foundation::StandardDescriptors::Reserve();
    return qim::hmi::RunHmiAgent();
}
