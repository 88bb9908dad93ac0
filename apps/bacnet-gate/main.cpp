#include "apps/bacnet-gate/BacnetGateMain.h"

int main() { return qim::bacnetgate::RunBacnetGate(); }
