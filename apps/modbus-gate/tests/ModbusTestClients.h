#pragma once

#include <modbus.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qim::modbusgate::testing {

using Bytes = std::vector<std::uint8_t>;

// A libmodbus client connected to 127.0.0.1:port (null when the connection failed).
modbus_t* TcpClient(int port);
// The same from the loopback address from (all of 127/8 is this machine), so that the server counts it
// as a host of its own. A reconnect of libmodbus's own comes from 127.0.0.1.
modbus_t* TcpClientFrom(int port, const std::string& from);
// A plain socket connected to 127.0.0.1:port from the loopback address from; -1 when that failed.
int SocketFrom(int port, const std::string& from);
// A libmodbus RTU master on the given serial device, talking to the slave id.
modbus_t* RtuClient(const std::string& device, int slaveId);
// Sends the PDU (function code first) to the context's slave and gives the reply's PDU; none when
// nothing came back in time.
std::optional<Bytes> Exchange(modbus_t* context, const Bytes& pdu);
// The standard Modbus RTU CRC, low byte first, appended to the frame.
Bytes WithCrc(Bytes frame);
// Runs a shell command line, its standard output as the result, its exit status in *status.
std::string RunCapture(const std::string& commandLine, int* status = nullptr);
// How often part stands in text (a program's output: how many lines of a kind it wrote).
int Occurrences(const std::string& text, const std::string& part);

}  // namespace qim::modbusgate::testing
