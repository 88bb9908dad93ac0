#pragma once

// A serial line: the interface the MS/TP datalink reads and writes through, and the termios port
// behind it (raw, 8 data bits, no parity, 1 stop bit).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace bacnet {

class ISerialPort {
public:
    virtual ~ISerialPort() = default;
    // Waits up to `wait` for octets, or until wake() is called; returns how many were read (0: none
    // yet), or -1 when the line failed.
    virtual int read(std::span<uint8_t> buf, std::chrono::milliseconds wait) = 0;
    // Writes every octet and returns once they have left; false when the line failed.
    virtual bool write(std::span<const uint8_t> octets) = 0;
    // Ends a read() that waits, from any thread.
    virtual void wake() = 0;
};

// How a rate is set: a termios speed code, or (76800, which has none) a rate given to termios2.
struct SerialLineSpeed {
    unsigned termiosCode = 0;  // 0: through termios2
    uint32_t baud = 0;
};
// The rates an MS/TP port runs at: 9600, 19200, 38400, 57600, 76800 and 115200; empty for others.
std::optional<SerialLineSpeed> serialLineSpeed(uint32_t baud);

// Sets and reads back a rate through termios2 (the other settings of the line stay as they are).
bool serialSetTermios2Speed(int fd, uint32_t baud);
std::optional<uint32_t> serialTermios2Speed(int fd);

class SerialPort final : public ISerialPort {
public:
    // Opens and sets up the device; empty, with an error line, when it cannot be opened, is no
    // terminal, or the rate is not one of the six. With `why`, the line goes there instead.
    static std::unique_ptr<SerialPort> Open(const std::string& device, uint32_t baud,
                                            std::string* why = nullptr);
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    int read(std::span<uint8_t> buf, std::chrono::milliseconds wait) override;
    bool write(std::span<const uint8_t> octets) override;
    void wake() override;
    int fd() const { return fd_; }

private:
    SerialPort(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
    int fd_;
    int wakeFd_;
};

}  // namespace bacnet
