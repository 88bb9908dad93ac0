/*
 * Carries BACnet NPDUs over UDP/IPv4, each wrapped in a BVLC frame. Opening resolves the interface
 * to an address and mask, derives the subnet broadcast address, then binds two sockets on one port
 * and makes an event descriptor. Sending goes out through the unicast socket, while receiving
 * polls both sockets and the event descriptor, filters and unwraps a datagram, and hands up its
 * payload with the sender's six-byte MAC. Receiving also counts datagrams the kernel dropped, per
 * socket, for later log lines. The port object is filled from an opened link, since the real port
 * is known only after binding.
 */
#include "bacnet/stack/datalink/BipDatalink.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bacnet/stack/Debug.h"
#include "bacnet/stack/datalink/Bvlc.h"
#include "bacnet/stack/datalink/Datalink.h"
#include "bacnet/stack/object/NetworkPort.h"
#include "bacnet/stack/object/Routing.h"

namespace bacnet {

// Packs an IPv4 address and a host-order port into the six-byte MAC: four address bytes, then the
// port with its high byte first. Port 47808 is 0xBAC0, so mac[4] becomes 0xBA and mac[5] 0xC0.
// Only the MAC and its length are written; the caller sets the network number where it matters.
void bipEncodeMac(BacnetAddress& a, in_addr ip, uint16_t port) {
    a.mac_len = 6;
    std::memcpy(a.mac, &ip.s_addr, 4);  // network order is the wire order
    a.mac[4] = static_cast<uint8_t>(port >> 8);
    a.mac[5] = static_cast<uint8_t>(port);
}

namespace {

// Accepts either an interface name or a dotted IPv4 address. The outputs are written only on a
// match, and the first match in the system's list wins, so an interface with several IPv4
// addresses yields the one listed first.
bool lookUpInterface(const std::string& iface, in_addr& address, in_addr& netmask) {
    in_addr wanted{};
    const bool byAddress = inet_pton(AF_INET, iface.c_str(), &wanted) == 1;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        debug_printf(BACNET_DEBUG_ERROR, "BIP: cannot list interfaces: %s\n", std::strerror(errno));
        return false;
    }
    bool found = false;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
        // An entry may have no address at all, or one of another family; the casts below hold only
        // for AF_INET.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) {
            continue;
        }
        const in_addr ip = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
        const in_addr mask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr;
        if (byAddress) {
            // A given address matches by subnet, not by equality, and is itself what is returned;
            // the interface only supplies the mask. Whether the host really owns that address
            // shows later, when the socket is bound to it.
            if ((ip.s_addr & mask.s_addr) == (wanted.s_addr & mask.s_addr)) {
                address = wanted;
                netmask = mask;
                found = true;
            }
        } else if (iface == i->ifa_name) {
            address = ip;
            netmask = mask;
            found = true;
        }
    }
    freeifaddrs(list);
    return found;
}

// Asks for the receive buffer; the size the kernel grants, read back. Linux grants twice the size asked
// (its own bookkeeping), at most twice net.core.rmem_max; a process with the right to it (root, as the
// service runs) may pass that bound.
int sizeReceiveBuffer(int fd, int wanted) {
    int granted = 0;
    socklen_t length = sizeof granted;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    // Half the granted figure is compared because the kernel reports double. With a limit of
    // 200000 and 1000000 wanted, 400000 is read back, half of it falls short, and the forced
    // variant is tried. If that is refused, the first grant stands.
    if (granted / 2 < wanted && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) == 0) {
        // getsockopt overwrites the length with what it wrote, so it is set again before the
        // second call.
        length = sizeof granted;
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    }
    return granted;
}

// Returns a bound UDP socket, or -1 with nothing left open. The options are set before bind, so
// the address sharing applies to the bind itself and the first datagram already meets the
// full-size buffer.
int openSocket(in_addr ip, uint16_t port, bool broadcast, int receiveBuffer, int& granted) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    // Needed when the second socket falls back to INADDR_ANY: it then overlaps the unicast
    // socket's address on the same port, which Linux allows only if both sockets have this option.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (broadcast) {
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    // Every datagram received carries the count of those the full buffer dropped.
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    granted = sizeReceiveBuffer(fd, receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = ip;
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Each failing step returns null, and the destructor of the half-built object closes the
// descriptors opened by then.
std::unique_ptr<BipDatalink> BipDatalink::Open(const BipOptions& options) {
    std::unique_ptr<BipDatalink> d(new BipDatalink());
    if (options.iface.empty() || !lookUpInterface(options.iface, d->address_, d->netmask_)) {
        debug_printf(BACNET_DEBUG_ERROR, "BIP: no IPv4 address and mask for interface \"%s\"\n",
                     options.iface.c_str());
        return nullptr;
    }
    // Network bits from the address, host bits all ones: a last byte of 5 under a mask byte of 0
    // gives 255. Both operands are in network order, so no swapping is needed.
    d->broadcast_.s_addr = (d->address_.s_addr & d->netmask_.s_addr) | ~d->netmask_.s_addr;
    // An all-zero mask gives the all-ones address, and an all-ones mask gives back the host's own
    // address; neither names a subnet to broadcast to.
    if (d->broadcast_.s_addr == INADDR_BROADCAST || d->broadcast_.s_addr == d->address_.s_addr) {
        debug_printf(BACNET_DEBUG_ERROR, "BIP: interface \"%s\" has no subnet broadcast address\n",
                     options.iface.c_str());
        return nullptr;
    }
    int unicastBuffer = 0;
    int broadcastBuffer = 0;
    // This socket alone may broadcast, because every send uses it; that way frames leave from the
    // address and port that peers answer to.
    d->unicastFd_ = openSocket(d->address_, options.port, true, options.receiveBuffer, unicastBuffer);
    if (d->unicastFd_ < 0) {
        debug_printf(BACNET_DEBUG_ERROR, "BIP: cannot bind UDP port %u: %s\n", options.port,
                     std::strerror(errno));
        return nullptr;
    }
    sockaddr_in bound{};
    socklen_t boundLen = sizeof bound;
    // Port 0 in the options lets the kernel choose one. The number is read back so that the
    // broadcast socket, the MAC and the own-frame check all use the real port.
    getsockname(d->unicastFd_, reinterpret_cast<sockaddr*>(&bound), &boundLen);
    d->port_ = ntohs(bound.sin_port);
    // A socket bound to the unicast address never sees subnet broadcasts; a second socket on the
    // broadcast address does (INADDR_ANY where the broadcast address cannot be bound).
    d->broadcastFd_ = openSocket(d->broadcast_, d->port_, false, options.receiveBuffer, broadcastBuffer);
    if (d->broadcastFd_ < 0) {
        d->broadcastFd_ =
            openSocket(in_addr{htonl(INADDR_ANY)}, d->port_, false, options.receiveBuffer, broadcastBuffer);
    }
    if (d->broadcastFd_ < 0) {
        debug_printf(BACNET_DEBUG_ERROR, "BIP: cannot bind the broadcast socket on port %u: %s\n", d->port_,
                     std::strerror(errno));
        return nullptr;
    }
    d->wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->wakeFd_ < 0) {
        debug_printf(BACNET_DEBUG_ERROR, "BIP: no event descriptor: %s\n", std::strerror(errno));
        return nullptr;
    }
    char ip[INET_ADDRSTRLEN];
    char bc[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &d->address_, ip, sizeof ip);
    inet_ntop(AF_INET, &d->broadcast_, bc, sizeof bc);
    debug_printf(BACNET_DEBUG_INFO, "BIP: address %s:%u, broadcast %s\n", ip, d->port_, bc);
    // The smaller of the two grants is kept, so the notice below also appears when just one socket
    // fell short.
    d->receiveBufferGranted_ = std::min(unicastBuffer, broadcastBuffer);
    if (d->receiveBufferGranted_ / 2 < options.receiveBuffer) {
        debug_notice(
            "BIP: the sockets' receive buffers hold %d bytes, %d asked for (net.core.rmem_max, or the right "
            "to pass it): a burst of requests beyond them is dropped, and counted\n",
            d->receiveBufferGranted_ / 2, options.receiveBuffer);
    }
    return d;
}

// Null when the current datalink is absent or of another kind.
std::shared_ptr<BipDatalink> bip_datalink() { return std::dynamic_pointer_cast<BipDatalink>(datalink_get()); }

BipDatalink::~BipDatalink() {
    if (unicastFd_ >= 0) close(unicastFd_);
    if (broadcastFd_ >= 0) close(broadcastFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    tellTallies(true);
}

// The names stand in the order of the sockets in receive(), 0 unicast and 1 broadcast, which is
// also the index into the drop counters. A count of zero prints nothing.
void BipDatalink::tellTallies(bool atEnd) {
    static constexpr const char* kSockets[] = {"unicast", "broadcast"};
    for (size_t i = 0; i < 2; ++i) {
        if (const uint64_t dropped = dropped_[i].due(atEnd)) {
            debug_printf_stderr(
                "BIP: receive buffer full, %llu datagrams dropped on the %s socket since the last such line, "
                "at "
                "most one a %lld s\n",
                static_cast<unsigned long long>(dropped), kSockets[i],
                static_cast<long long>(DatalinkTally::kInterval.count()));
        }
    }
}

// Finds the kernel's drop counter among the control messages of a received datagram and adds just
// the increase since the last one seen. Unsigned subtraction keeps this right across the wrap:
// from 0xFFFFFFFE to 3 is 5 more drops. A datagram without the counter changes nothing.
void BipDatalink::noteDrops(size_t socket, const msghdr& message) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_RXQ_OVFL ||
            c->cmsg_len < CMSG_LEN(sizeof(uint32_t))) {
            continue;
        }
        uint32_t total = 0;
        std::memcpy(&total, CMSG_DATA(c), sizeof total);
        // The socket's count since it was made, which wraps at 32 bits.
        dropped_[socket].add(static_cast<uint32_t>(total - dropsSeen_[socket]));
        dropsSeen_[socket] = total;
    }
}

BacnetAddress BipDatalink::myAddress() const {
    BacnetAddress a;
    bipEncodeMac(a, address_, port_);
    return a;
}

// Unlike the station's own address, this one also carries the broadcast network number; sendPdu()
// looks only at the MAC.
BacnetAddress BipDatalink::broadcastAddress() const {
    BacnetAddress a;
    bipEncodeMac(a, broadcast_, port_);
    a.net = BACNET_BROADCAST_NETWORK;
    return a;
}

int BipDatalink::sendDatagram(const sockaddr_in& to, std::span<const uint8_t> datagram) {
    const ssize_t n = sendto(unicastFd_, datagram.data(), datagram.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n < 0) {
        debug_printf(BACNET_DEBUG_ERROR, "BIP: send failed: %s\n", std::strerror(errno));
        return -1;
    }
    return static_cast<int>(n);
}

// Call it on an opened link. The routed device index is global state: it is switched to device 0
// for the setters and put back at the end, so a caller working on another device is not disturbed.
void bip_network_port_init(const BipDatalink& link) {
    const uint16_t before = Get_Routed_Device_Object_Index();
    Set_Routed_Device_Object_Index(0);
    constexpr uint32_t kPort = 1;
    // Gives the entry at index 0 its instance number first, as the setters after it find the port
    // by that number.
    Network_Port_Object_Instance_Number_Set(0, kPort);
    Network_Port_Name_Set(kPort, "BACnet/IP Port");
    Network_Port_Type_Set(kPort, PORT_TYPE_BIP);
    const BacnetAddress me = link.myAddress();
    Network_Port_MAC_Address_Set(kPort, me.mac, me.mac_len);
    Network_Port_Link_Speed_Set(kPort, 0.0f);
    Network_Port_APDU_Length_Set(kPort, link.maxApdu());
    const in_addr address = link.address();
    const in_addr mask = link.netmask();
    // The address is held in network order, so its bytes in memory are already the octets in
    // reading order.
    Network_Port_IP_Address_Set(kPort, reinterpret_cast<const uint8_t*>(&address.s_addr));
    Network_Port_IP_Subnet_Mask_Set(kPort, reinterpret_cast<const uint8_t*>(&mask.s_addr));
    Network_Port_BIP_Port_Set(kPort, link.port());
    Network_Port_Network_Number_Set(kPort, 0);
    Network_Port_Quality_Set(kPort, PORT_QUALITY_UNKNOWN);
    Network_Port_Changes_Pending_Set(kPort, false);
    Set_Routed_Device_Object_Index(before);
}

// Returns the NPDU's length on success, without the BVLC header, or -1. A six-byte MAC names the
// address and port; an empty MAC means the local subnet broadcast on our own port.
int BipDatalink::sendPdu(const BacnetAddress& dest, std::span<const uint8_t> npdu) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    uint8_t function = BVLC_ORIGINAL_UNICAST_NPDU;
    if (dest.mac_len == 6) {
        std::memcpy(&to.sin_addr.s_addr, dest.mac, 4);
        to.sin_port = htons(static_cast<uint16_t>(dest.mac[4] << 8 | dest.mac[5]));
        // A broadcast can also be asked for by its full MAC, and the BVLC function must then say
        // so, as for the empty MAC.
        if (to.sin_addr.s_addr == broadcast_.s_addr) {
            function = BVLC_ORIGINAL_BROADCAST_NPDU;
        }
    } else if (dest.mac_len == 0) {
        to.sin_addr = broadcast_;
        to.sin_port = htons(port_);
        function = BVLC_ORIGINAL_BROADCAST_NPDU;
    } else {
        debug_printf(BACNET_DEBUG_ERROR, "BIP: cannot send to a MAC of %u bytes\n", dest.mac_len);
        return -1;
    }
    uint8_t frame[kBvlcHeaderLen + MAX_NPDU];
    const size_t len = encodeBvlcNpdu(frame, function, npdu);
    if (len == 0) {
        debug_printf(BACNET_DEBUG_ERROR, "BIP: NPDU of %zu bytes too long\n", npdu.size());
        return -1;
    }
    return sendDatagram(to, std::span(frame, len)) < 0 ? -1 : static_cast<int>(npdu.size());
}

// Returns the payload length, or 0 for a datagram that is not to be passed up. src, buf and
// lastBroadcast_ are written only on acceptance, so a dropped datagram leaves the previous values
// alone.
int BipDatalink::handleDatagram(const sockaddr_in& from, std::span<const uint8_t> datagram,
                                BacnetAddress& src, std::span<uint8_t> buf) {
    // Our own broadcasts come back on the broadcast socket.
    if (from.sin_addr.s_addr == address_.s_addr && ntohs(from.sin_port) == port_) {
        return 0;
    }
    auto m = decodeBvlc(datagram);
    if (!m) {
        debug_printf(BACNET_DEBUG_DEBUG, "BIP: dropped malformed datagram of %zu bytes\n", datagram.size());
        return 0;
    }
    // Functions that call for a negative result are answered to the UDP sender and go no further.
    if (const uint16_t nak = bvlcNakFor(m->function); nak != 0) {
        uint8_t reply[6];
        if (encodeBvlcResult(reply, nak) != 0) {
            sendDatagram(from, reply);
        }
        return 0;
    }
    BacnetAddress sender;
    switch (m->function) {
        case BVLC_ORIGINAL_UNICAST_NPDU:
        case BVLC_ORIGINAL_BROADCAST_NPDU:
            bipEncodeMac(sender, from.sin_addr, ntohs(from.sin_port));
            break;
        case BVLC_FORWARDED_NPDU: {
            in_addr ip{};
            // A forwarded frame comes from the forwarder's address, so the real sender is taken
            // from the six originator bytes inside it; replies then go to that station.
            std::memcpy(&ip.s_addr, m->originator->data(), 4);
            const auto port = static_cast<uint16_t>((*m->originator)[4] << 8 | (*m->originator)[5]);
            if (ip.s_addr == address_.s_addr && port == port_) {
                return 0;  // our own broadcast, forwarded back by a BBMD
            }
            bipEncodeMac(sender, ip, port);
            break;
        }
        default:
            return 0;
    }
    // An NPDU too large for the caller's buffer is dropped whole rather than cut.
    if (m->payload.empty() || m->payload.size() > buf.size()) {
        return 0;
    }
    std::memcpy(buf.data(), m->payload.data(), m->payload.size());
    src = sender;
    // Forwarded frames count as broadcasts too.
    lastBroadcast_ = m->function != BVLC_ORIGINAL_UNICAST_NPDU;
    return static_cast<int>(m->payload.size());
}

// Waits up to the given time and returns at most one NPDU. 0 covers a timeout, an interrupted
// poll, a wake-up and datagrams that were all dropped, so the caller simply calls again. A
// negative wait blocks until something arrives.
int BipDatalink::receive(BacnetAddress& src, std::span<uint8_t> buf, std::chrono::milliseconds wait) {
    pollfd fds[3] = {{unicastFd_, POLLIN, 0}, {broadcastFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = poll(fds, 3, static_cast<int>(wait.count()));
    if (ready <= 0) {
        return 0;
    }
    if (fds[2].revents & POLLIN) {
        // Reading resets the event counter, so several wake() calls merge into one; left unread,
        // it would make every later poll return at once.
        uint64_t drained = 0;
        [[maybe_unused]] const ssize_t n = read(wakeFd_, &drained, sizeof drained);
    }
    for (size_t i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) {
            continue;
        }
        uint8_t datagram[2048];
        sockaddr_in from{};
        iovec part{datagram, sizeof datagram};
        // The kernel writes a cmsghdr here, hence the alignment; the space fits exactly the one
        // 32-bit drop counter.
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint32_t))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Readiness is no promise on Linux: a datagram can be discarded after poll, for a bad
        // checksum say, and a blocking read would then hang past the wait.
        const ssize_t n = recvmsg(fds[i].fd, &message, MSG_DONTWAIT);
        if (n <= 0) {
            continue;
        }
        noteDrops(i, message);
        const int len = handleDatagram(from, std::span(datagram, static_cast<size_t>(n)), src, buf);
        // Returning here leaves anything on the other socket queued for the next call, while a
        // dropped datagram lets the loop go on to that socket.
        if (len > 0) {
            return len;
        }
    }
    return 0;
}

// Makes a receive() blocked in poll return early. The counter stays set until read, so a call made
// just before receive() is not lost.
void BipDatalink::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

}  // namespace bacnet
