#include "apps/modbus-gate/ModbusGateMain.h"

int main() { return qim::modbusgate::RunModbusGate(); }
