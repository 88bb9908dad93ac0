/*
 * Calls Reserve before anything else, then returns RunModbusGate's result as exit status.
 */
#include "apps/modbus-gate/ModbusGateMain.h"
#include "foundation/sys/StandardDescriptors.h"

int main() {
    qim::foundation::StandardDescriptors::Reserve();
    return qim::modbusgate::RunModbusGate();
}
