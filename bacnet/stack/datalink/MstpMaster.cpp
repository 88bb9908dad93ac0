#include "bacnet/stack/datalink/MstpMaster.h"

namespace bacnet {

namespace {

constexpr uint8_t type(MstpFrameType t) { return static_cast<uint8_t>(t); }

}  // namespace

MstpMaster::MstpMaster(const MstpSettings& settings, IMstpHost& host, Clock clock)
    : host_(host),
      clock_(std::move(clock)),
      timing_(settings.timing),
      receiver_(settings.mac, settings.timing.frameAbort),
      ts_(settings.mac),
      maxMaster_(settings.maxMaster),
      maxInfoFrames_(settings.maxInfoFrames),
      ns_(settings.mac),
      ps_(settings.mac),
      // A node that just started polls for its successor the first time it holds the token.
      tokenCount_(settings.timing.npoll),
      silenceStart_(clock_()) {}

bool MstpMaster::requestLimits(uint8_t maxMaster, uint8_t maxInfoFrames) {
    if (!mstpLimitsValid(ts_, maxMaster, maxInfoFrames)) {
        return false;
    }
    pendingLimits_ = std::pair{maxMaster, maxInfoFrames};
    return true;
}

std::chrono::milliseconds MstpMaster::silence() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - silenceStart_);
}

void MstpMaster::send(MstpFrameType t, uint8_t dest, std::span<const uint8_t> data) {
    uint8_t frame[kMstpMaxFrame];
    const size_t n = encodeMstpFrame(frame, type(t), dest, ts_, data);
    if (n != 0) {
        host_.transmit(std::span(frame, n));
    }
    // The line was busy until our last octet left.
    silenceStart_ = clock_();
}

void MstpMaster::sendToken() {
    send(MstpFrameType::Token, ns_);
    retryCount_ = 0;
    eventCount_ = 0;
    state_ = State::PassToken;
}

void MstpMaster::sendPollForMaster(uint8_t station) {
    ps_ = station;
    send(MstpFrameType::PollForMaster, ps_);
    retryCount_ = 0;
    state_ = State::PollForMaster;
}

void MstpMaster::receive(std::span<const uint8_t> octets) {
    for (uint8_t octet : octets) {
        const MstpTime now = clock_();
        silenceStart_ = now;
        ++eventCount_;
        // Another node is on the line: whoever we passed the token to has taken it, or someone
        // else holds one.
        if ((state_ == State::PassToken || state_ == State::NoToken) && eventCount_ > timing_.minOctets) {
            state_ = State::Idle;
        }
        switch (receiver_.feed(octet, now)) {
            case MstpReceiver::Event::ValidFrame:
                host_.seen(receiver_.frame());
                onValidFrame(receiver_.frame());
                break;
            case MstpReceiver::Event::InvalidFrame:
                onInvalidFrame();
                break;
            case MstpReceiver::Event::None:
                break;
        }
    }
}

void MstpMaster::poll() {
    if (receiver_.checkTimeout(clock_()) == MstpReceiver::Event::InvalidFrame) {
        onInvalidFrame();
    }
    const auto quiet = silence();
    switch (state_) {
        case State::Idle:
            if (quiet >= timing_.noToken) {
                eventCount_ = 0;
                state_ = State::NoToken;
            }
            break;
        case State::NoToken:
            // Each master waits a slot per address below its own, so the lowest one left regains
            // the token. A node that wakes late still takes it: the others stayed silent.
            if (quiet >= timing_.noToken + timing_.slot * ts_) {
                ns_ = ts_;
                tokenCount_ = 0;
                eventCount_ = 0;
                sendPollForMaster(after(ts_));
            }
            break;
        case State::PassToken:
            if (quiet >= timing_.usageTimeout) {
                if (retryCount_ < timing_.retryToken) {
                    const unsigned retries = retryCount_ + 1;
                    sendToken();
                    retryCount_ = retries;
                } else {
                    // The successor is gone: look for the next one after it.
                    const uint8_t from = after(ns_);
                    ns_ = ts_;
                    tokenCount_ = 0;
                    eventCount_ = 0;
                    sendPollForMaster(from);
                }
            }
            break;
        case State::PollForMaster:
            if (quiet >= timing_.pollUsageTimeout) {
                pollTimedOut();
            }
            break;
        case State::WaitForReply:
            if (quiet >= timing_.replyTimeout) {
                frameCount_ = maxInfoFrames_;
                doneWithToken();
            }
            break;
        case State::AnswerDataRequest:
            if (auto reply = host_.takeReplyTo(request_)) {
                send(MstpFrameType::DataNotExpectingReply, request_.src, reply->npdu);
                state_ = State::Idle;
            } else if (clock_() - requestReceived_ >= timing_.replyDelay) {
                // The answer goes out later, when this node holds the token.
                send(MstpFrameType::ReplyPostponed, request_.src);
                state_ = State::Idle;
            }
            break;
        case State::UseToken:
        case State::DoneWithToken:
            break;
    }
}

std::chrono::milliseconds MstpMaster::untilDue() const {
    const MstpTime now = clock_();
    MstpTime due{};
    switch (state_) {
        case State::Idle:
            due = silenceStart_ + timing_.noToken;
            break;
        case State::NoToken:
            due = silenceStart_ + timing_.noToken + timing_.slot * ts_;
            break;
        case State::PassToken:
            due = silenceStart_ + timing_.usageTimeout;
            break;
        case State::PollForMaster:
            due = silenceStart_ + timing_.pollUsageTimeout;
            break;
        case State::WaitForReply:
            due = silenceStart_ + timing_.replyTimeout;
            break;
        case State::AnswerDataRequest:
            // The network layer's answer ends the wait sooner: queueing a frame wakes the port.
            due = requestReceived_ + timing_.replyDelay;
            break;
        case State::UseToken:
        case State::DoneWithToken:
            return std::chrono::milliseconds(0);
    }
    if (const auto abort = receiver_.abortDue(); abort && *abort < due) {
        due = *abort;
    }
    if (due <= now) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

void MstpMaster::onValidFrame(const MstpFrame& f) {
    switch (state_) {
        case State::Idle:
            idleFrame(f);
            break;
        case State::WaitForReply:
            if (f.dest == ts_ && (f.type == type(MstpFrameType::DataNotExpectingReply) ||
                                  f.type == type(MstpFrameType::TestResponse) ||
                                  f.type == type(MstpFrameType::ReplyPostponed))) {
                if (f.type == type(MstpFrameType::DataNotExpectingReply)) {
                    host_.deliver(f);
                }
                doneWithToken();
            } else {
                // Someone else talks while we wait: there may be two tokens; drop ours. The frame is
                // taken as in Idle, where the node goes to follow the line: a broadcast sent then (a
                // Who-Is) is not lost.
                state_ = State::Idle;
                idleFrame(f);
            }
            break;
        case State::PollForMaster:
            // A successor is never one past Max_Master.
            if (f.dest == ts_ && f.type == type(MstpFrameType::ReplyToPollForMaster) && f.src <= maxMaster_) {
                soleMaster_ = false;
                ns_ = f.src;
                ps_ = ts_;
                tokenCount_ = 0;
                sendToken();
            } else {
                // As above: another node holds a token; ours is dropped, the frame taken.
                state_ = State::Idle;
                idleFrame(f);
            }
            break;
        default:
            // Passing states do not see frames; an answer is being prepared.
            break;
    }
}

void MstpMaster::idleFrame(const MstpFrame& f) {
    const bool toUs = f.dest == ts_;
    switch (static_cast<MstpFrameType>(f.type)) {
        case MstpFrameType::Token:
            if (toUs) {
                frameCount_ = 0;
                soleMaster_ = false;
                useToken();
            }
            break;
        case MstpFrameType::PollForMaster:
            if (toUs) {
                send(MstpFrameType::ReplyToPollForMaster, f.src);
            }
            break;
        case MstpFrameType::DataNotExpectingReply:
            host_.deliver(f);
            break;
        case MstpFrameType::DataExpectingReply:
            if (toUs) {
                request_ = f;
                requestReceived_ = clock_();
                state_ = State::AnswerDataRequest;
                host_.deliver(f);
            }
            break;
        case MstpFrameType::TestRequest:
            if (toUs) {
                send(MstpFrameType::TestResponse, f.src, f.data);
            }
            break;
        default:
            // Replies nobody here waits for, and broadcasts of frames that must not be broadcast.
            break;
    }
}

void MstpMaster::onInvalidFrame() {
    if (state_ == State::WaitForReply) {
        doneWithToken();
    } else if (state_ == State::PollForMaster) {
        pollTimedOut();
    }
}

void MstpMaster::applyPendingLimits() {
    if (!pendingLimits_) {
        return;
    }
    maxMaster_ = pendingLimits_->first;
    maxInfoFrames_ = pendingLimits_->second;
    pendingLimits_.reset();
    if (ps_ > maxMaster_) {
        ps_ = ts_;
    }
    if (ns_ > maxMaster_) {
        // The successor is past the new bound: once its frames are sent, the node polls for one from its
        // own address on, as after a lost token. Alone in the bound (Max_Master 0), it is the sole master.
        ns_ = ts_;
        ps_ = ts_;
        soleMaster_ = after(ts_) == ts_;
        if (!soleMaster_) {
            tokenCount_ = timing_.npoll;
        }
    }
}

void MstpMaster::useToken() {
    applyPendingLimits();
    // A loop, not a recursion: a sole master goes round its own token up to Npoll times at once.
    do {
        state_ = State::UseToken;
        if (frameCount_ < maxInfoFrames_) {
            auto out = host_.takeNext();
            if (!out) {
                frameCount_ = maxInfoFrames_;
            } else {
                ++frameCount_;
                // A broadcast never waits for a reply, whatever its network header asks.
                if (out->expectingReply && out->dest != kMstpBroadcast) {
                    send(MstpFrameType::DataExpectingReply, out->dest, out->npdu);
                    state_ = State::WaitForReply;
                    return;
                }
                send(MstpFrameType::DataNotExpectingReply, out->dest, out->npdu);
            }
        }
    } while (keepToken());
}

void MstpMaster::doneWithToken() {
    if (keepToken()) {
        useToken();
    }
}

bool MstpMaster::keepToken() {
    state_ = State::DoneWithToken;
    if (frameCount_ < maxInfoFrames_) {
        return true;
    }
    if (tokenCount_ + 1 < timing_.npoll) {
        ++tokenCount_;
        if (soleMaster_) {
            frameCount_ = 0;
            return true;
        }
        sendToken();
        return false;
    }
    // Every Npoll tokens, one address between this node and its successor is polled.
    if (after(ps_) != ns_) {
        sendPollForMaster(after(ps_));
        return false;
    }
    tokenCount_ = 1;
    if (!soleMaster_) {
        ps_ = ts_;
        sendToken();
        return false;
    }
    // A sole master that polled every address starts the round again after itself.
    const uint8_t from = after(ns_);
    ns_ = ts_;
    eventCount_ = 0;
    sendPollForMaster(from);
    return false;
}

void MstpMaster::pollTimedOut() {
    if (soleMaster_) {
        frameCount_ = 0;
        useToken();
    } else if (ns_ != ts_) {
        eventCount_ = 0;
        sendToken();
    } else if (after(ps_) != ts_) {
        sendPollForMaster(after(ps_));
    } else {
        soleMaster_ = true;
        frameCount_ = 0;
        useToken();
    }
}

}  // namespace bacnet
