#pragma once

// A master node of an MS/TP segment: token passing, poll-for-master, replies within the reply delay
// or postponed to the next token. Pure logic: octets come in through receive(), time comes from the
// injected clock, and everything it sends or hands up goes through IMstpHost, so it runs the same
// behind a serial port and in scenario tests with a fake clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "bacnet/stack/datalink/MstpFrame.h"
#include "bacnet/stack/datalink/MstpReceiver.h"

namespace bacnet {

// The segment's timing. The defaults sit inside the ranges the standard allows, the waits for
// another node at the long end: this node runs in user space behind a serial driver, and so may the
// stations it waits for.
struct MstpTiming {
    std::chrono::milliseconds noToken{500};
    std::chrono::milliseconds slot{10};
    std::chrono::milliseconds usageTimeout{100};
    // A Poll-For-Master waits the shortest usage timeout the standard allows (Tusage_timeout, 20 ms):
    // a sole master goes round the 126 other addresses in under 3 s, and a master that joins is found
    // within one round.
    std::chrono::milliseconds pollUsageTimeout{20};
    std::chrono::milliseconds replyTimeout{300};
    std::chrono::milliseconds replyDelay{250};
    std::chrono::milliseconds frameAbort{100};
    unsigned npoll = 50;      // tokens between two polls for a new master
    unsigned retryToken = 1;  // token passes retried before a successor is looked for
    unsigned minOctets = 4;   // octets that show another node is using the line
};

struct MstpSettings {
    uint8_t mac = 1;
    uint8_t maxMaster = 127;
    uint8_t maxInfoFrames = 1;
    MstpTiming timing;
};

// Max_Master 0..127 and at least the station's own address (the highest address a master may have: a
// station above it would poll the addresses up to Max_Master for ever and never be given, nor make
// itself, a token), Max_Info_Frames 1..127, wherever the values come from.
inline bool mstpLimitsValid(uint8_t mac, uint8_t maxMaster, uint8_t maxInfoFrames) {
    return mac <= maxMaster && maxMaster <= kMstpMaxMasterAddress && maxInfoFrames >= 1 &&
           maxInfoFrames <= 127;
}

// A frame waiting for the token: its destination MAC (255 for all) and its NPDU.
struct MstpOutgoing {
    uint8_t dest = kMstpBroadcast;
    bool expectingReply = false;
    std::vector<uint8_t> npdu;
};

class IMstpHost {
public:
    virtual ~IMstpHost() = default;
    // Puts one encoded frame on the line; returns once it has left.
    virtual void transmit(std::span<const uint8_t> frame) = 0;
    // A data frame (expecting a reply or not) for this node's network layer.
    virtual void deliver(const MstpFrame& frame) = 0;
    // Takes the oldest frame waiting for the token, if any.
    virtual std::optional<MstpOutgoing> takeNext() = 0;
    // Takes the waiting answer to a Data-Expecting-Reply, if the network layer has made it yet.
    virtual std::optional<MstpOutgoing> takeReplyTo(const MstpFrame& request) = 0;
    // Every intact frame for this node or for all, whatever the node does with it (debug lines).
    virtual void seen(const MstpFrame& /*frame*/) {}
};

class MstpMaster {
public:
    enum class State : uint8_t {
        Idle,
        UseToken,
        WaitForReply,
        DoneWithToken,
        PassToken,
        NoToken,
        PollForMaster,
        AnswerDataRequest,
    };
    using Clock = std::function<MstpTime()>;

    MstpMaster(const MstpSettings& settings, IMstpHost& host, Clock clock);

    // Octets from the line.
    void receive(std::span<const uint8_t> octets);
    // Runs the timers (lost token, token and poll retries, reply delay, frame abort) and looks for a
    // reply the network layer made; call it often (every few milliseconds) and after queueing.
    void poll();
    // How long from now until poll() has something to do: a timer of the state the node is in, or a
    // frame being received giving up. Zero when something is due now. The port waits this long for
    // octets (or until a frame is queued) instead of looking every few milliseconds.
    std::chrono::milliseconds untilDue() const;

    // New limits, applied when this node next gets the token; false (nothing changes) when out of
    // range: Max_Master below this station or above 127, Max_Info_Frames outside 1..127. A successor
    // past the new Max_Master is let go: the node polls for one from its own address on, within the
    // new bound, before it passes the token.
    bool requestLimits(uint8_t maxMaster, uint8_t maxInfoFrames);
    // Limits requested and not yet applied.
    bool limitsPending() const { return pendingLimits_.has_value(); }

    State state() const { return state_; }
    uint8_t thisStation() const { return ts_; }
    uint8_t nextStation() const { return ns_; }
    uint8_t pollStation() const { return ps_; }
    bool soleMaster() const { return soleMaster_; }
    uint8_t maxMaster() const { return maxMaster_; }
    uint8_t maxInfoFrames() const { return maxInfoFrames_; }

private:
    std::chrono::milliseconds silence() const;
    void send(MstpFrameType type, uint8_t dest, std::span<const uint8_t> data = {});
    void sendToken();
    void sendPollForMaster(uint8_t station);
    uint8_t after(uint8_t station) const { return static_cast<uint8_t>((station + 1) % (maxMaster_ + 1)); }

    void onValidFrame(const MstpFrame& f);
    void onInvalidFrame();
    void idleFrame(const MstpFrame& f);
    // The states that pass without waiting: use token, done with token.
    void useToken();
    void doneWithToken();
    // Done with the token: true when this node uses it again, false when it passed it on or polls.
    bool keepToken();
    // Takes the limits asked for; a successor or a polled station past Max_Master is forgotten.
    void applyPendingLimits();
    void pollTimedOut();

    IMstpHost& host_;
    Clock clock_;
    MstpTiming timing_;
    MstpReceiver receiver_;
    uint8_t ts_;
    uint8_t maxMaster_;
    uint8_t maxInfoFrames_;
    std::optional<std::pair<uint8_t, uint8_t>> pendingLimits_;

    State state_ = State::Idle;
    uint8_t ns_;
    uint8_t ps_;
    unsigned tokenCount_;
    unsigned frameCount_ = 0;
    unsigned retryCount_ = 0;
    unsigned eventCount_ = 0;
    bool soleMaster_ = false;
    MstpTime silenceStart_;
    MstpTime requestReceived_{};
    MstpFrame request_;
};

}  // namespace bacnet
