#include "bacnet/stack/datalink/MstpReceiver.h"

namespace bacnet {

MstpReceiver::Event MstpReceiver::checkTimeout(MstpTime now) {
    if (state_ == State::Idle || now - lastOctet_ <= frameAbort_) {
        return Event::None;
    }
    // A stall after the preamble alone, or inside data that was not for us, is no frame at all.
    const bool inFrame = state_ == State::Header || state_ == State::Data;
    state_ = State::Idle;
    return inFrame ? Event::InvalidFrame : Event::None;
}

MstpReceiver::Event MstpReceiver::feed(uint8_t octet, MstpTime now) {
    // An octet after a stall starts over: the frame it cut off is gone.
    Event stalled = checkTimeout(now);
    lastOctet_ = now;
    Event result = Event::None;
    switch (state_) {
        case State::Idle:
            if (octet == 0x55) {
                state_ = State::Preamble;
            }
            break;
        case State::Preamble:
            if (octet == 0xFF) {
                state_ = State::Header;
                index_ = 0;
                headerCrc_ = 0xFF;
            } else if (octet != 0x55) {
                state_ = State::Idle;
            }
            break;
        case State::Header:
            headerCrc_ = mstpHeaderCrc(octet, headerCrc_);
            if (index_ < header_.size()) {
                header_[index_++] = octet;
            } else {
                result = headerDone();
            }
            break;
        case State::Data:
            result = dataOctet(octet);
            break;
        case State::SkipData:
            if (++index_ >= length_ + 2) {
                state_ = State::Idle;
            }
            break;
    }
    // A frame that completes with this octet outranks the report of the stall before it, which the
    // caller would otherwise lose; a stall then a new frame is still reported when nothing completes.
    return result != Event::None ? result : stalled;
}

MstpReceiver::Event MstpReceiver::headerDone() {
    if (headerCrc_ != kMstpHeaderCrcResidue) {
        state_ = State::Idle;
        return Event::InvalidFrame;
    }
    const uint8_t type = header_[0];
    const uint8_t dest = header_[1];
    length_ = static_cast<size_t>(header_[3]) << 8 | header_[4];
    index_ = 0;
    const bool forUs = dest == station_ || dest == kMstpBroadcast;
    if (!forUs || !mstpKnownType(type) || length_ > kMstpMaxData) {
        // Another station's frame, an extended or proprietary frame, or one longer than any this node
        // takes: its data is passed over without looking at it.
        state_ = length_ == 0 ? State::Idle : State::SkipData;
        return forUs && mstpKnownType(type) ? Event::InvalidFrame : Event::None;
    }
    frame_.type = type;
    frame_.dest = dest;
    frame_.src = header_[2];
    frame_.data.clear();
    if (length_ == 0) {
        state_ = State::Idle;
        return Event::ValidFrame;
    }
    frame_.data.reserve(length_);
    dataCrc_ = 0xFFFF;
    state_ = State::Data;
    return Event::None;
}

MstpReceiver::Event MstpReceiver::dataOctet(uint8_t octet) {
    dataCrc_ = mstpDataCrc(octet, dataCrc_);
    if (index_ < length_) {
        frame_.data.push_back(octet);
    }
    if (++index_ < length_ + 2) {
        return Event::None;
    }
    state_ = State::Idle;
    return dataCrc_ == kMstpDataCrcResidue ? Event::ValidFrame : Event::InvalidFrame;
}

}  // namespace bacnet
