// A Modbus TCP client's byte stream as modbus-gate's server takes it: read into the framer in pieces
// whose sizes come from the input, each whole request's MBAP header parsed and its PDU decoded, until the
// framer says nothing tells where the next request begins (the server closes the connection there).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "apps/modbus-gate/ModbusCommand.h"
#include "apps/modbus-gate/ModbusMbapHeader.h"
#include "apps/modbus-gate/ModbusTcpFramer.h"
#include "fuzz/common/InterestingBytes.h"
#include "fuzz/common/ModbusBytes.h"
#include "fuzz/common/Quiet.h"

namespace {

using qim::modbusgate::ModbusCommand;
using qim::modbusgate::ModbusMbapHeader;
using qim::modbusgate::ModbusTcpFramer;

using qim::fuzz::Quiet;

// As the server's processAdu: the header, then the PDU of the length the header declares.
void Serve(std::span<const std::uint8_t> frame) {
    // A copy of exactly the frame's size, so that a read past its end is seen.
    const std::vector<std::uint8_t> adu(frame.begin(), frame.end());
    const auto header = ModbusMbapHeader::Parse(adu.data(), static_cast<int>(adu.size()), Quiet());
    if (!header) {
        return;
    }
    if (header->length < 1 || ModbusMbapHeader::kLength - 1 + header->length > static_cast<int>(adu.size())) {
        __builtin_trap();  // the framer handed out a frame shorter than its header declares
    }
    (void)ModbusCommand::FromPdu(adu.data() + ModbusMbapHeader::kLength,
                                 static_cast<std::uint8_t>(header->length - 1), Quiet(), Quiet());
}

}  // namespace

std::span<const std::uint8_t> qim::fuzz::InterestingBytes() { return qim::fuzz::kModbusBytes; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> stream(data, size);
    ModbusTcpFramer framer;
    std::size_t at = 0;
    std::size_t piece = stream.empty() ? 1 : 1 + stream[0] % 13;
    while (!framer.unframeable()) {
        for (auto frame = framer.frame(); !frame.empty(); frame = framer.frame()) {
            Serve(frame);
            framer.pop();
        }
        const auto space = framer.space();
        if (at >= stream.size() || space.empty()) {
            break;
        }
        const std::size_t n = std::min({piece, space.size(), stream.size() - at});
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
        framer.received(n);
        at += n;
        piece = 1 + (piece * 7 + n) % 17;
    }
    return 0;
}
