// The octets of an MS/TP line to bacnet-gate's master node: in pieces with pauses between them (from
// none to past the lost-token time), both told by control octets of the input, on a clock the target
// steps. The master node
// takes them, runs its timers after each piece, and every data frame it hands up goes to the library as
// the gate sets it up in object mode, from the frame's source MAC.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "bacnet/stack/Stack.h"
#include "bacnet/stack/datalink/MemoryDatalink.h"
#include "bacnet/stack/datalink/MstpMaster.h"
#include "fuzz/common/BacnetFuzzNode.h"

namespace {

using bacnet::MstpFrame;
using bacnet::MstpOutgoing;

// What the node's line sends goes nowhere; what it hands up waits for the library.
class Host : public bacnet::IMstpHost {
public:
    void transmit(std::span<const std::uint8_t> frame) override {
        if (frame.size() > bacnet::kMstpMaxFrame) {
            __builtin_trap();
        }
    }
    void deliver(const MstpFrame& frame) override { delivered.push_back(frame); }
    std::optional<MstpOutgoing> takeNext() override { return std::nullopt; }
    std::optional<MstpOutgoing> takeReplyTo(const MstpFrame&) override { return std::nullopt; }

    std::deque<MstpFrame> delivered;
};

struct Line {
    std::shared_ptr<bacnet::MemoryDatalink> client;
    std::unique_ptr<qim::fuzz::BacnetFuzzNode> node;
    Line() {
        bacnet::StackContext::Instance().reset();
        bacnet::debug_sink_set([](std::string_view) {});
        auto [server, peer] = bacnet::MemoryDatalink::CreatePair(1, 2);
        client = peer;
        bacnet::datalink_set(server);
        node = std::make_unique<qim::fuzz::BacnetFuzzNode>(qim::fuzz::BacnetFuzzNode::Mode::Object);
    }
    void drain() const {
        bacnet::MemoryDatalink::Frame f;
        while (client->takeFrame(f, std::chrono::milliseconds(0))) {
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Line line;
    const std::span<const std::uint8_t> octets(data, size);
    auto now = bacnet::MstpTime{} + std::chrono::hours(1);
    Host host;
    bacnet::MstpSettings settings;
    settings.mac = 1;
    bacnet::MstpMaster master(settings, host, [&now] { return now; });
    auto handUp = [&] {
        while (!host.delivered.empty()) {
            const MstpFrame frame = std::move(host.delivered.front());
            host.delivered.pop_front();
            if (frame.data.size() > bacnet::kMstpMaxData) {
                __builtin_trap();
            }
            bacnet::BACNET_ADDRESS src{};
            src.mac_len = 1;
            src.mac[0] = frame.src;
            line.node->handle(src, frame.data);
            line.drain();
        }
    };
    // Records of one control octet, then up to 32 octets of the line: the control's low five bits
    // and one are the count, its high three bits the pause after them.
    constexpr int kPausesMs[] = {0, 0, 1, 2, 10, 60, 101, 501};
    std::size_t at = 0;
    while (at < octets.size()) {
        const std::uint8_t control = octets[at++];
        const std::size_t n = std::min<std::size_t>((control & 0x1F) + 1, octets.size() - at);
        master.receive(octets.subspan(at, n));
        at += n;
        now += std::chrono::milliseconds(kPausesMs[control >> 5]);
        master.poll();
        handUp();
    }
    now += std::chrono::seconds(1);
    master.poll();
    handUp();
    return 0;
}
