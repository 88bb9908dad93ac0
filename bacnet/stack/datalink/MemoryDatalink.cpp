/*
 * Links two nodes in one process by putting each frame straight into the other end's queue.
 * sendPdu locks the peer's mutex, not its own, through deliver, which then signals the peer.
 * receive and takeFrame both draw on the same queue through take, so a frame goes to whichever
 * asks first. A wake is a flag under that mutex, so it is not lost when nobody waits.
 */
#include "bacnet/stack/datalink/MemoryDatalink.h"

#include <cstring>

namespace bacnet {

std::pair<std::shared_ptr<MemoryDatalink>, std::shared_ptr<MemoryDatalink>> MemoryDatalink::CreatePair(
    uint8_t macA, uint8_t macB) {
    std::shared_ptr<MemoryDatalink> a(new MemoryDatalink(macA));
    std::shared_ptr<MemoryDatalink> b(new MemoryDatalink(macB));
    // The references are weak, so the ends do not keep each other alive; once one is gone, the
    // other's sendPdu returns -1.
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
}

BacnetAddress MemoryDatalink::myAddress() const {
    BacnetAddress a;
    a.mac_len = 1;
    a.mac[0] = mac_;
    return a;
}

BacnetAddress MemoryDatalink::broadcastAddress() const {
    BacnetAddress a;
    a.net = BACNET_BROADCAST_NETWORK;
    return a;
}

void MemoryDatalink::deliver(Frame frame) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(frame));
    }
    arrived_.notify_all();
}

int MemoryDatalink::sendPdu(const BacnetAddress& dest, std::span<const uint8_t> npdu) {
    auto peer = peer_.lock();
    if (!peer) {
        return -1;
    }
    const bool broadcast = dest.mac_len == 0;
    if (!broadcast && (dest.mac_len != 1 || dest.mac[0] != peer->mac_)) {
        // Counts as sent, since a real line does not tell the sender that nobody listens.
        return static_cast<int>(npdu.size());  // nobody with that MAC on this link
    }
    peer->deliver(Frame{myAddress(), broadcast, std::vector<uint8_t>(npdu.begin(), npdu.end())});
    return static_cast<int>(npdu.size());
}

bool MemoryDatalink::takeFrame(Frame& frame, std::chrono::milliseconds wait) {
    return take(frame, wait, false);
}

bool MemoryDatalink::take(Frame& frame, std::chrono::milliseconds wait, bool wakeable) {
    std::unique_lock lock(mutex_);
    const auto ready = [this, wakeable] { return !queue_.empty() || (wakeable && woken_); };
    // A wait of zero or less only looks at the queue.
    if (wait.count() > 0) {
        arrived_.wait_for(lock, wait, ready);
    }
    // receive uses up the wake even when a frame also came; takeFrame leaves it for the next
    // receive.
    if (wakeable) {
        woken_ = false;
    }
    if (queue_.empty()) {
        return false;
    }
    frame = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

int MemoryDatalink::receive(BacnetAddress& src, std::span<uint8_t> buf, std::chrono::milliseconds wait) {
    Frame f;
    // A frame too big for buf has already left the queue and is lost; src and lastBroadcast_ stay
    // as they were.
    if (!take(f, wait, true) || f.npdu.size() > buf.size()) {
        return 0;
    }
    src = f.src;
    lastBroadcast_ = f.broadcast;
    std::memcpy(buf.data(), f.npdu.data(), f.npdu.size());
    return static_cast<int>(f.npdu.size());
}

void MemoryDatalink::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    arrived_.notify_all();
}

}  // namespace bacnet
