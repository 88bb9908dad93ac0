#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bacnet/stack/Types.h"

namespace bacnet {

struct MasterLimits {
    uint8_t maxMaster = 0;
    uint8_t maxInfoFrames = 0;
    bool operator==(const MasterLimits&) const = default;
};

// The frames a datalink keeps for a slower line: how many wait now and how many it holds at most.
struct TransmitQueue {
    size_t waiting = 0;
    size_t limit = 0;
};

// One way of carrying NPDUs (BACnet/IP, MS/TP, an in-memory pair); the core sees only this.
class IDatalink {
public:
    virtual ~IDatalink() = default;
    // Sends one NPDU to dest's MAC; a MAC length of 0 (or the broadcast MAC) broadcasts locally.
    // Returns the number of NPDU bytes sent, or -1 when the frame could not be sent.
    virtual int sendPdu(const BacnetAddress& dest, std::span<const uint8_t> npdu) = 0;
    // Waits up to `wait` for one NPDU; returns its length (0: nothing arrived, or a wake), src gets its
    // MAC.
    virtual int receive(BacnetAddress& src, std::span<uint8_t> buf, std::chrono::milliseconds wait) = 0;
    // From any thread: ends the receive() that waits now, or else the next one, at once (with 0). One
    // that cannot be woken lets receive() wait its time.
    virtual void wake() {}
    virtual BacnetAddress myAddress() const = 0;
    // The local broadcast MAC, with network 65535 so that a message sent to it is a global broadcast.
    virtual BacnetAddress broadcastAddress() const = 0;
    // The largest APDU its frames carry.
    virtual uint16_t maxApdu() const { return MAX_APDU; }
    // A token-passing datalink's Max_Master and Max_Info_Frames as it runs now; others have none.
    virtual std::optional<MasterLimits> masterLimits() const { return std::nullopt; }
    // New limits (an empty one stays as it is or as asked before), applied when the node next holds
    // the token; false when out of range or when the datalink passes no token.
    virtual bool requestMasterLimits(std::optional<uint8_t> /*maxMaster*/,
                                     std::optional<uint8_t> /*maxInfoFrames*/) {
        return false;
    }
    // A datalink whose sendPdu queues frames for its line (MS/TP sends when it holds the token); one
    // that sends at once has none.
    virtual std::optional<TransmitQueue> transmitQueue() const { return std::nullopt; }
    virtual void maintenanceTimer(uint16_t /*seconds*/) {}
    // Whether the NPDU that receive returned last came as a local broadcast; a datalink that cannot
    // tell says true, so that its answers stay broadcasts.
    virtual bool lastReceiveBroadcast() const { return true; }
};

}  // namespace bacnet
