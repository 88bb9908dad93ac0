#pragma once

namespace qim::testing {

// A TCP port on 127.0.0.1 held for the whole life of the object: a socket bound to it with
// SO_REUSEADDR, never listening. The kernel gives that port to no other socket, so tests that run at
// the same time under `ctest -j` never race for it, while the server a test starts on it (mosquitto,
// modbus-gate and the stand-in set SO_REUSEADDR) still binds and listens there. Until a server
// listens, a connection to the port is refused: the same object serves as "a port where nothing
// listens".
class LoopbackPort {
public:
    // Throws std::runtime_error when the kernel gives no port.
    LoopbackPort();
    ~LoopbackPort();
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace qim::testing
