#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "bacnet/stack/datalink/IDatalink.h"

namespace bacnet {

// One end of an in-memory link between two nodes with 1-byte MACs; what one end sends, the other
// receives, broadcasts included. Thread-safe, for tests.
class MemoryDatalink final : public IDatalink {
public:
    static std::pair<std::shared_ptr<MemoryDatalink>, std::shared_ptr<MemoryDatalink>> CreatePair(
        uint8_t macA = 1, uint8_t macB = 2);
    int sendPdu(const BacnetAddress& dest, std::span<const uint8_t> npdu) override;
    int receive(BacnetAddress& src, std::span<uint8_t> buf, std::chrono::milliseconds wait) override;
    void wake() override;
    BacnetAddress myAddress() const override;
    BacnetAddress broadcastAddress() const override;
    bool lastReceiveBroadcast() const override { return lastBroadcast_; }

    struct Frame {
        BacnetAddress src;
        bool broadcast = false;
        std::vector<uint8_t> npdu;
    };
    // Takes the next frame sent to this end, waiting up to `wait`.
    bool takeFrame(Frame& frame, std::chrono::milliseconds wait);

private:
    explicit MemoryDatalink(uint8_t mac) : mac_(mac) {}
    void deliver(Frame frame);
    // Takes the next frame, waiting up to `wait`; a wake ends the wait when `wakeable`.
    bool take(Frame& frame, std::chrono::milliseconds wait, bool wakeable);

    uint8_t mac_;
    std::weak_ptr<MemoryDatalink> peer_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Frame> queue_;
    bool woken_ = false;
    bool lastBroadcast_ = true;
};

}  // namespace bacnet
