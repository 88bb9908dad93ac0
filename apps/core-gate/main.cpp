#include "apps/core-gate/CoreGateMain.h"

int main() { return qim::app::RunCoreGate(); }
