#pragma once

// The receiving side of an MS/TP node: octets in, whole frames out, driven by the octets and by the
// time the caller gives (no clock of its own), so that it runs the same on a serial line and in tests.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "bacnet/stack/datalink/MstpFrame.h"

namespace bacnet {

using MstpTime = std::chrono::steady_clock::time_point;

class MstpReceiver {
public:
    enum class Event : uint8_t {
        None,
        ValidFrame,    // frame() holds a frame of a known type for this station or for all
        InvalidFrame,  // a header or data CRC failed, the frame was too long or it was cut off
    };

    MstpReceiver(uint8_t thisStation, std::chrono::milliseconds frameAbort)
        : station_(thisStation), frameAbort_(frameAbort) {}

    // One octet from the line, received at `now`.
    Event feed(uint8_t octet, MstpTime now);
    // A frame that stalls for longer than the frame-abort time is given up; call this when no octet
    // arrived for a while. InvalidFrame when a header or data was being received.
    Event checkTimeout(MstpTime now);

    // When checkTimeout gives up the frame being received; nothing between frames.
    std::optional<MstpTime> abortDue() const {
        if (state_ == State::Idle) {
            return std::nullopt;
        }
        // checkTimeout gives up once the stall is longer than the frame-abort time.
        return lastOctet_ + frameAbort_ + std::chrono::milliseconds(1);
    }

    const MstpFrame& frame() const { return frame_; }
    // Between frames (also while skipping another station's data: false).
    bool idle() const { return state_ == State::Idle; }

private:
    enum class State : uint8_t { Idle, Preamble, Header, Data, SkipData };
    Event headerDone();
    Event dataOctet(uint8_t octet);

    uint8_t station_;
    std::chrono::milliseconds frameAbort_;
    State state_ = State::Idle;
    MstpTime lastOctet_{};
    std::array<uint8_t, 5> header_{};
    size_t index_ = 0;
    size_t length_ = 0;
    uint8_t headerCrc_ = 0xFF;
    uint16_t dataCrc_ = 0xFFFF;
    MstpFrame frame_;
};

}  // namespace bacnet
