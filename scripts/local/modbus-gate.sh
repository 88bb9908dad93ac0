# Sourced by run-local.sh before modbus-gate starts: Modbus TCP on a free loopback port, no RTU (the
# serial port does not exist on the temporary root).
modbus_port=$(free_port)
conf_set modbus.tcp-ip.enabled 1
conf_set modbus.tcp-ip.host 127.0.0.1
conf_set modbus.tcp-ip.port "$modbus_port"
conf_set modbus.rtu-rs485.enabled 0
echo "run-local: modbus-gate will answer Modbus TCP on 127.0.0.1:$modbus_port (mbpoll -m tcp -0 -a 1 -r 1 -c 10 -t 3 -1 -p $modbus_port 127.0.0.1)"
