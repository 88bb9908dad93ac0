#include "apps/hmi-agent/HmiAgentGlobalManager.h"

int main() { return qim::hmi::RunHmiAgent(); }
