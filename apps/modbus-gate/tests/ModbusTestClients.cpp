/*
 * Client side of the gateway's tests: it opens Modbus connections over loopback TCP or a serial
 * line, sends a PDU through them and strips the framing from the answer. The functions that open a
 * context return it connected and owned by the caller, or free it and return null on failure.
 * Small helpers for frame checksums, shell output and counting text stand beside them and share no
 * state.
 */
#include "apps/modbus-gate/tests/ModbusTestClients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace qim::modbusgate::testing {

namespace {
// Far beyond what any load makes an answer take: a test that expects none sets its own.
constexpr std::uint32_t kResponseSeconds = 60;
}  // namespace

modbus_t* TcpClient(int port) {
    modbus_t* context = modbus_new_tcp("127.0.0.1", port);
    if (context == nullptr) {
        return nullptr;
    }
    // Set before connecting, since libmodbus also limits the TCP connect by this timeout.
    modbus_set_response_timeout(context, kResponseSeconds, 0);
    if (modbus_connect(context) == -1) {
        modbus_free(context);
        return nullptr;
    }
    return context;
}

int SocketFrom(int port, const std::string& from) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    // The source port stays 0, so bind fixes only the address and the kernel picks a free port.
    source.sin_family = AF_INET;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind has to come before the connect, which would otherwise choose the source address
    // itself.
    if (socket < 0 || ::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
        ::bind(socket, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0 ||
        ::connect(socket, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
        if (socket >= 0) {
            ::close(socket);
        }
        return -1;
    }
    return socket;
}

modbus_t* TcpClientFrom(int port, const std::string& from) {
    modbus_t* context = modbus_new_tcp("127.0.0.1", port);
    if (context == nullptr) {
        return nullptr;
    }
    modbus_set_response_timeout(context, kResponseSeconds, 0);
    const int socket = SocketFrom(port, from);
    if (socket < 0) {
        modbus_free(context);
        return nullptr;
    }
    // The socket is already connected; modbus_connect here would open another one without the
    // chosen source address.
    modbus_set_socket(context, socket);
    return context;
}

modbus_t* RtuClient(const std::string& device, int slaveId) {
    modbus_t* context = modbus_new_rtu(device.c_str(), 19200, 'N', 8, 1);
    if (context == nullptr) {
        return nullptr;
    }
    modbus_set_slave(context, slaveId);
    modbus_set_response_timeout(context, kResponseSeconds, 0);
    if (modbus_connect(context) == -1) {
        modbus_free(context);
        return nullptr;
    }
    return context;
}

std::optional<Bytes> Exchange(modbus_t* context, const Bytes& pdu) {
    Bytes raw;
    raw.push_back(1);  // the unit id; the TCP server answers every one
    raw.insert(raw.end(), pdu.begin(), pdu.end());
    if (modbus_send_raw_request(context, raw.data(), static_cast<int>(raw.size())) == -1) {
        return std::nullopt;
    }
    std::array<std::uint8_t, MODBUS_MAX_ADU_LENGTH> reply{};
    const int length = modbus_receive_confirmation(context, reply.data());
    if (length <= 0) {
        return std::nullopt;
    }
    const int header = modbus_get_header_length(context);
    // A one-byte header means RTU, whose frame ends in a two-byte CRC. The RTU reply 01 03 02 12
    // 34 F1 33 gives 03 02 12 34; over TCP seven header bytes go and nothing is cut at the end.
    const int checksum = header == 1 ? 2 : 0;
    return Bytes(reply.begin() + header, reply.begin() + length - checksum);
}

Bytes WithCrc(Bytes frame) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t byte : frame) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                                 : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    // 01 03 00 02 00 01 gives 0xCA25, so 25 CA is appended.
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

std::string RunCapture(const std::string& commandLine, int* status) {
    std::string out;
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) {
            *status = -1;
        }
        return out;
    }
    std::array<char, 256> chunk{};
    // A line longer than 255 characters arrives in several chunks, which the appending joins
    // again.
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) {
        out += chunk.data();
    }
    const int rc = ::pclose(pipe);
    // A shell ended by a signal gives -1, as a failed popen does.
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

int Occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    // Stepping by one counts overlapping matches: "aa" stands three times in "aaaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace qim::modbusgate::testing
