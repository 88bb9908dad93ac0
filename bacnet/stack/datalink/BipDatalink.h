#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "bacnet/stack/datalink/DatalinkTally.h"
#include "bacnet/stack/datalink/IDatalink.h"

namespace bacnet {

struct BipOptions {
    // An interface name ("end0"), or an IPv4 address of this host inside one interface's subnet.
    std::string iface;
    uint16_t port = 0xBAC0;  // 0: the system picks a free port (tests read it back)
    // The receive buffer asked for each socket: a BMS's burst (1,000 SubscribeCOV as it starts, a
    // global Who-Is answered by every device echoing back on the broadcast socket) waits there whole.
    // The kernel doubles it for its own bookkeeping (a small datagram takes about 830 bytes on the
    // loopback, more on a network card): 4 MiB in all, which a few thousand datagrams fill.
    int receiveBuffer = 2 << 20;
};

// BACnet/IP (Annex J) for a node that is never a BBMD: Original-Unicast and Original-Broadcast both ways,
// Forwarded-NPDU received, every BBMD and foreign-device request answered with its NAK. The datagrams
// a socket's full receive buffer dropped are counted (SO_RXQ_OVFL, seen with the next datagram it
// receives) and told by tellTallies.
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

    // What the full receive buffers dropped, told by an ordinary thread (the program's once-a-second
    // loop): one line per socket with its count since the last such line, at once for the first, then at
    // most one per DatalinkTally::kInterval; atEnd tells what is left whatever the time (the destructor
    // does).
    void tellTallies(bool atEnd = false);
    // Datagrams dropped so far, on both sockets, told or not.
    uint64_t receiveDropped() const { return dropped_[0].total() + dropped_[1].total(); }
    // The receive buffer the kernel granted each socket (twice the size asked, for its bookkeeping).
    int receiveBufferGranted() const { return receiveBufferGranted_; }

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
    // Counts the rise of the socket's drop count that a datagram received carries.
    void noteDrops(size_t socket, const msghdr& message);

    in_addr address_{};
    in_addr netmask_{};
    in_addr broadcast_{};
    uint16_t port_ = 0;
    int unicastFd_ = -1;
    int broadcastFd_ = -1;
    int wakeFd_ = -1;  // an eventfd beside the sockets in receive()'s wait
    bool lastBroadcast_ = true;
    int receiveBufferGranted_ = 0;
    // Per socket (unicast, broadcast): the drop count last seen, on the loop's thread, and the tally.
    uint32_t dropsSeen_[2] = {0, 0};
    DatalinkTally dropped_[2];
};

// The node's datalink when it is BACnet/IP, else empty.
std::shared_ptr<BipDatalink> bip_datalink();

// Describes the link in the gateway device's Network Port (instance 1, "BACnet/IP Port").
void bip_network_port_init(const BipDatalink& link);

// Encodes an IPv4 address and port as a 6-byte B/IP MAC.
void bipEncodeMac(BacnetAddress& a, in_addr ip, uint16_t port);

}  // namespace bacnet
