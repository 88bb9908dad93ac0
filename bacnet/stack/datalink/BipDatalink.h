#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>

#include "bacnet/stack/datalink/IDatalink.h"

namespace bacnet {

struct BipOptions {
    // An interface name ("end0"), or an IPv4 address of this host inside one interface's subnet.
    std::string iface;
    uint16_t port = 0xBAC0;  // 0: the system picks a free port (tests read it back)
};

// BACnet/IP (Annex J) for a node that is never a BBMD: Original-Unicast and Original-Broadcast both ways,
// Forwarded-NPDU received, every BBMD and foreign-device request answered with its NAK.
class BipDatalink final : public IDatalink {
public:
    // Opens the sockets; empty (with an error line) when the interface has no IPv4 address and mask or
    // a socket cannot be bound. There is no fallback to 255.255.255.255.
    static std::unique_ptr<BipDatalink> Open(const BipOptions& options);
    ~BipDatalink() override;
    BipDatalink(const BipDatalink&) = delete;
    BipDatalink& operator=(const BipDatalink&) = delete;

    int sendPdu(const BacnetAddress& dest, std::span<const uint8_t> npdu) override;
    int receive(BacnetAddress& src, std::span<uint8_t> buf, std::chrono::milliseconds wait) override;
    void wake() override;
    BacnetAddress myAddress() const override;
    BacnetAddress broadcastAddress() const override;
    bool lastReceiveBroadcast() const override { return lastBroadcast_; }

    in_addr address() const { return address_; }
    in_addr netmask() const { return netmask_; }
    in_addr broadcast() const { return broadcast_; }
    uint16_t port() const { return port_; }

private:
    BipDatalink() = default;
    int sendDatagram(const sockaddr_in& to, std::span<const uint8_t> datagram);
    // Handles one datagram; returns the NPDU length copied into buf, 0 when there is none to pass up.
    int handleDatagram(const sockaddr_in& from, std::span<const uint8_t> datagram, BacnetAddress& src,
                       std::span<uint8_t> buf);

    in_addr address_{};
    in_addr netmask_{};
    in_addr broadcast_{};
    uint16_t port_ = 0;
    int unicastFd_ = -1;
    int broadcastFd_ = -1;
    int wakeFd_ = -1;  // an eventfd beside the sockets in receive()'s wait
    bool lastBroadcast_ = true;
};

// Describes the link in the gateway device's Network Port (instance 1, "BACnet/IP Port").
void bip_network_port_init(const BipDatalink& link);

// Encodes an IPv4 address and port as a 6-byte B/IP MAC.
void bipEncodeMac(BacnetAddress& a, in_addr ip, uint16_t port);

}  // namespace bacnet
