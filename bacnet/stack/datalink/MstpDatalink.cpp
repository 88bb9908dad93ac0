/*
 * Connects callers on other threads to one port thread that runs the MS/TP master. sendPdu queues
 * a frame and wakes the port; the thread feeds the octets it reads to the master, which calls back
 * here to take frames, write them and deliver what arrived into the queue where receive waits. The
 * master is touched by the port thread alone once that runs; others leave requests under a mutex
 * and read copies. When the line fails, frames are refused until reopenLine has a new port and a
 * new master.
 */
#include "bacnet/stack/datalink/MstpDatalink.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "bacnet/stack/Debug.h"
#include "bacnet/stack/datalink/Datalink.h"
#include "bacnet/stack/npdu/Npdu.h"
#include "bacnet/stack/object/NetworkPort.h"
#include "bacnet/stack/object/Routing.h"

namespace bacnet {

namespace {

// The port thread's longest wait for octets.
constexpr std::chrono::milliseconds kLongestWait{1000};
// The port thread's real-time priority: above every thread of normal scheduling, below the kernel's
// own (interrupt threads run at 50).
constexpr int kPortThreadPriority = 10;

// The port thread's scheduling: it answers the line's frames within the line's times, and what else
// the board runs meanwhile must not hold it back. Its waits are all bounded, so it never holds a core.
void raisePortThreadPriority() {
    sched_param param{};
    param.sched_priority = kPortThreadPriority;
    // The pthread call returns its error instead of setting errno. SCHED_FIFO usually needs a
    // privilege, so a refusal is only reported and the thread goes on with normal scheduling.
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (error != 0) {
        debug_printf_stderr(
            "MS/TP: the port thread runs without real-time priority (%s): under load it may "
            "use a token late\n",
            std::strerror(error));
    }
}

// The APDU of an NPDU, or empty for a network-layer message or a malformed header.
std::span<const uint8_t> apduOf(std::span<const uint8_t> npdu) {
    BACNET_NPDU_DATA info;
    BacnetAddress dest;
    BacnetAddress src;
    const int n = bacnet_npdu_decode(npdu.data(), static_cast<uint16_t>(npdu.size()), &dest, &src, &info);
    // n is the header's length and so the offset of the APDU; a header with nothing behind it
    // gives an empty result too.
    if (n < 0 || info.network_layer_message || static_cast<size_t>(n) >= npdu.size()) {
        return {};
    }
    return npdu.subspan(static_cast<size_t>(n));
}

// The invoke id of a confirmed request, and of the answers to one.
std::optional<uint8_t> requestInvokeId(std::span<const uint8_t> apdu) {
    // A confirmed request has its type in the high half of octet 0, its size limits in octet 1 and
    // the invoke id in octet 2.
    if (apdu.size() < 3 || (apdu[0] & 0xF0) != PDU_TYPE_CONFIRMED_SERVICE_REQUEST) {
        return std::nullopt;
    }
    return apdu[2];
}

std::optional<uint8_t> answerInvokeId(std::span<const uint8_t> apdu) {
    // The types from the simple ack upwards (acks, error, reject, abort) carry the invoke id in
    // octet 1; the two request types lie below it.
    if (apdu.size() < 2 || (apdu[0] & 0xF0) < PDU_TYPE_SIMPLE_ACK) {
        return std::nullopt;
    }
    return apdu[1];
}

// Whether a queued frame may go out as the immediate reply to a request. A confirmed request from
// station 5 whose APDU starts 00 05 09 asks with invoke id 9: a frame to 5 starting 30 09 answers
// it, one starting 30 08 does not. A frame that expects a reply itself is never an answer.
bool answers(const MstpOutgoing& candidate, const MstpFrame& request) {
    if (candidate.dest != request.src || candidate.expectingReply) {
        return false;
    }
    const auto asked = requestInvokeId(apduOf(request.data));
    // Network-layer requests carry no invoke id: the first answer to that station is the one.
    return !asked || answerInvokeId(apduOf(candidate.npdu)) == asked;
}

}  // namespace

std::unique_ptr<MstpDatalink> MstpDatalink::Open(const MstpOptions& options) {
    if (options.device.empty()) {
        debug_printf(BACNET_DEBUG_ERROR, "MS/TP: no serial device given\n");
        return nullptr;
    }
    auto port = SerialPort::Open(options.device, options.baud);
    if (!port) {
        return nullptr;
    }
    // The failure's line has said that the line is gone: each reopening that fails is quiet.
    return Create(std::move(port), options,
                  [device = options.device, baud = options.baud]() -> std::unique_ptr<ISerialPort> {
                      std::string why;
                      return SerialPort::Open(device, baud, &why);
                  });
}

std::unique_ptr<MstpDatalink> MstpDatalink::Create(std::unique_ptr<ISerialPort> port,
                                                   const MstpOptions& options, Reopen reopen) {
    if (!port || options.mac > kMstpMaxMasterAddress ||
        !mstpLimitsValid(options.mac, options.maxMaster, options.maxInfoFrames)) {
        debug_printf(BACNET_DEBUG_ERROR, "MS/TP: MAC %u, Max_Master %u, Max_Info_Frames %u out of range\n",
                     options.mac, options.maxMaster, options.maxInfoFrames);
        return nullptr;
    }
    std::unique_ptr<MstpDatalink> d(new MstpDatalink(std::move(port), options, std::move(reopen)));
    // Started only once the object is whole, since run uses the port and the master at once. The
    // raw pointer stays valid because the destructor joins the thread.
    d->thread_ = std::thread([raw = d.get()] { raw->run(); });
    return d;
}

MstpDatalink::MstpDatalink(std::unique_ptr<ISerialPort> port, const MstpOptions& options, Reopen reopen)
    : port_(std::move(port)),
      options_(options),
      reopen_(std::move(reopen)),
      runningMaxMaster_(options.maxMaster),
      runningMaxInfoFrames_(options.maxInfoFrames) {
    // Reads the running limits, so it must follow their initialisation above.
    makeMaster();
}

MstpDatalink::~MstpDatalink() {
    {
        // Held while stop_ changes, so that reopenLine cannot test it, miss the notification and
        // then sleep its full wait.
        std::lock_guard lock(stopMutex_);
        stop_ = true;
    }
    stopped_.notify_all();
    // The thread may be waiting between two reopenings or in a read: the notification ends the
    // first, this the second.
    wakePort();
    if (thread_.joinable()) {
        thread_.join();
    }
    // After the join, so that no later drop or failed write escapes the last line.
    tellTallies(true);
}

void MstpDatalink::tellTallies(bool atEnd) {
    const long long interval = kTallyInterval.count();
    // The sender is read apart from the count, so it may belong to a frame dropped just after
    // those counted here.
    if (const uint64_t dropped = rxDropped_.due(atEnd)) {
        debug_printf_stderr(
            "MS/TP: receive queue full, %llu frames dropped (the last from %u) since the last such line, at "
            "most one a %lld s\n",
            static_cast<unsigned long long>(dropped), rxDroppedFrom_.load(), interval);
    }
    if (const uint64_t failed = writesFailed_.due(atEnd)) {
        debug_printf_stderr(
            "MS/TP: writing to the serial line failed, %llu frames since the last such line, at most one a "
            "%lld s\n",
            static_cast<unsigned long long>(failed), interval);
    }
}

// Replaces the master, if there is one. It starts from the running limits, not the options, so
// limits the old master had applied outlive a reopening. No lock is needed: it runs before the
// thread starts, and later on that thread only.
void MstpDatalink::makeMaster() {
    MstpMaster::Clock clock = options_.clock;
    if (!clock) {
        clock = [] { return std::chrono::steady_clock::now(); };
    }
    master_.emplace(MstpSettings{options_.mac, runningMaxMaster_, runningMaxInfoFrames_, options_.timing},
                    static_cast<IMstpHost&>(*this), std::move(clock));
}

void MstpDatalink::wakePort() {
    // Keeps reopenLine from destroying the port during the wake; while the line is down there is
    // no port to wake. The port thread reads without this lock because it alone replaces the port.
    std::lock_guard lock(portMutex_);
    if (port_) {
        port_->wake();
    }
}

void MstpDatalink::run() {
    pthread_setname_np(pthread_self(), "mstp-port");
    if (options_.realtime) {
        raisePortThreadPriority();
    }
    uint8_t buf[512];
    while (!stop_) {
        {
            std::lock_guard lock(limitsMutex_);
            // limitsHanded_ keeps one request from being handed over again on every turn while the
            // master waits to apply it.
            if (requestedLimits_ && !limitsHanded_) {
                master_->requestLimits(requestedLimits_->maxMaster, requestedLimits_->maxInfoFrames);
                limitsHanded_ = true;
            }
        }
        // Until an octet comes, a frame is queued or the master's next timer is due; a second at most.
        const int n = port_->read(buf, std::min(master_->untilDue(), kLongestWait));
        // A negative result means that the line failed. If it cannot be reopened, or the datalink
        // is stopping, the thread ends here.
        if (n < 0) {
            if (!reopenLine()) {
                return;
            }
            continue;
        }
        if (n > 0) {
            master_->receive(std::span(buf, static_cast<size_t>(n)));
        }
        // Runs after an empty read as well: that is a timer falling due or a wake for a newly
        // queued frame, and both need the master to act.
        master_->poll();
        // Copies for the other threads, which must not touch the master.
        runningMaxMaster_ = master_->maxMaster();
        runningMaxInfoFrames_ = master_->maxInfoFrames();
        {
            // The request stays the base of the next one until the master has applied it: a request
            // that comes in between keeps what it asked.
            std::lock_guard lock(limitsMutex_);
            // A request made since the last hand-over has cleared limitsHanded_, so it is kept
            // here and handed over on the next turn.
            if (limitsHanded_ && !master_->limitsPending()) {
                requestedLimits_.reset();
                limitsHanded_ = false;
            }
        }
    }
}

// Runs on the port thread: gives up the failed port and tries for a new one until it succeeds
// (true), or until the datalink stops or has no way to reopen (false).
bool MstpDatalink::reopenLine() {
    const auto failedAt = std::chrono::steady_clock::now();
    size_t dropped = 0;
    {
        // Emptying the queue and setting failed_ under one lock leaves no gap: sendPdu tests
        // failed_ under the same lock, so no frame slips into the queue of a dead line.
        std::lock_guard lock(txMutex_);
        dropped = txQueue_.size();
        txQueue_.clear();
        refused_ = 0;
        failed_ = true;
    }
    {
        std::lock_guard lock(portMutex_);
        // Given up before the first retry, and under the lock because wakePort may be using it.
        port_.reset();
    }
    debug_printf_stderr("MS/TP: the serial line %s failed, %zu frames waiting for it dropped; %s\n",
                        options_.device.c_str(), dropped,
                        reopen_ ? "it is opened again as soon as it can be" : "the datalink stops");
    if (!reopen_) {
        return false;
    }
    auto wait = options_.reopenFirst;
    while (true) {
        {
            std::unique_lock lock(stopMutex_);
            // Waits before the first attempt too. The result is the predicate's, so true means
            // stopping and false that it is time to try.
            if (stopped_.wait_for(lock, wait, [this] { return stop_.load(); })) {
                return false;
            }
        }
        if (auto port = reopen_()) {
            {
                std::lock_guard lock(portMutex_);
                port_ = std::move(port);
            }
            // The old master's view of the token is out of date after an outage, so a new one
            // starts over. Frames are accepted again only after this, with the failed flag cleared
            // below.
            makeMaster();
            failed_ = false;
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - failedAt);
            debug_printf_stderr(
                "MS/TP: the serial line %s is back after %lld s, %zu frames refused meanwhile\n",
                options_.device.c_str(), static_cast<long long>(seconds.count()), refused_.load());
            return true;
        }
        // The wait doubles up to its limit: from 1 s with a longest of 30 s, the attempts are 1,
        // 2, 4, 8, 16, 30 and again 30 s apart.
        wait = std::min(wait * 2, options_.reopenLongest);
    }
}

void MstpDatalink::debugLine(const char* direction, uint8_t type, uint8_t dest, uint8_t src, size_t length) {
    if (!options_.debug) {
        return;
    }
    char line[128];
    const int n = std::snprintf(line, sizeof line, "MS/TP: %s %s (%u) from %u to %u, %zu octets\n", direction,
                                mstpFrameTypeName(type), type, src, dest, length);
    if (n <= 0) {
        return;
    }
    if (options_.debugSink) {
        // snprintf returns the length it wanted, even when it cut the text: for 140 the view
        // covers the 127 characters that line really holds.
        options_.debugSink(std::string_view(line, std::min(static_cast<size_t>(n), sizeof line - 1)));
    } else {
        debug_printf_stderr("%s", line);
    }
}

void MstpDatalink::transmit(std::span<const uint8_t> frame) {
    if (frame.size() >= kMstpHeaderLen) {
        // After the two preamble octets come type, destination, source and a big-endian data
        // length: 01 F4 is 500 octets.
        debugLine("sent", frame[2], frame[3], frame[4], static_cast<size_t>(frame[5]) << 8 | frame[6]);
    }
    if (!port_->write(frame)) {
        // Only counted, since this is the real-time thread; tellTallies writes the line from
        // another one.
        writesFailed_.add();
    }
}

void MstpDatalink::seen(const MstpFrame& frame) {
    debugLine("received", frame.type, frame.dest, frame.src, frame.data.size());
}

void MstpDatalink::deliver(const MstpFrame& frame) {
    // A data frame without an NPDU carries nothing for the network layer. The master still treats it as
    // the frame it is: a request expecting a reply gets Reply Postponed, as any we cannot answer.
    if (frame.data.empty()) {
        return;
    }
    {
        std::lock_guard lock(rxMutex_);
        // The newest frame is the one dropped; those already waiting keep their place.
        if (rxQueue_.size() >= kReceiveQueueLimit) {
            // Counted only: a flood above what the loop takes would make this real-time thread write
            // a line per frame through the output every thread shares.
            rxDroppedFrom_ = frame.src;
            rxDropped_.add();
            return;
        }
        rxQueue_.push_back(frame);
    }
    rxArrived_.notify_one();
}

// The frame leaves the queue before it is written: if the write then fails, it is counted but not
// queued again.
std::optional<MstpOutgoing> MstpDatalink::takeNext() {
    std::lock_guard lock(txMutex_);
    if (txQueue_.empty()) {
        return std::nullopt;
    }
    auto f = std::move(txQueue_.front());
    txQueue_.pop_front();
    return f;
}

// Searches the whole queue, so an answer may overtake frames queued before it; the others keep
// their order. Empty when the answer is not there yet.
std::optional<MstpOutgoing> MstpDatalink::takeReplyTo(const MstpFrame& request) {
    std::lock_guard lock(txMutex_);
    for (auto it = txQueue_.begin(); it != txQueue_.end(); ++it) {
        if (answers(*it, request)) {
            auto f = std::move(*it);
            txQueue_.erase(it);
            return f;
        }
    }
    return std::nullopt;
}

int MstpDatalink::sendPdu(const BacnetAddress& dest, std::span<const uint8_t> npdu) {
    uint8_t mac = kMstpBroadcast;
    // Without a MAC the frame is a broadcast. A longer one, such as a 6-byte B/IP MAC, cannot name
    // a station on this line.
    if (dest.mac_len == 1) {
        mac = dest.mac[0];
    } else if (dest.mac_len != 0) {
        debug_printf(BACNET_DEBUG_ERROR, "MS/TP: cannot send to a MAC of %u bytes\n", dest.mac_len);
        return -1;
    }
    if (npdu.empty() || npdu.size() > kMstpMaxData) {
        debug_printf(BACNET_DEBUG_ERROR, "MS/TP: NPDU of %zu octets does not fit a frame\n", npdu.size());
        return -1;
    }
    // The control octet's data-expecting-reply bit: a confirmed request waits for its answer
    // before the token moves on.
    const bool expectingReply = npdu.size() >= 2 && (npdu[1] & 0x04) != 0;
    {
        std::lock_guard lock(txMutex_);
        // The failure's line has said it; the one that says the line is back counts these.
        if (failed_) {
            ++refused_;
            return -1;
        }
        if (txQueue_.size() >= kTransmitQueueLimit) {
            debug_printf(BACNET_DEBUG_ERROR, "MS/TP: transmit queue full (%zu frames), frame to %u refused\n",
                         txQueue_.size(), mac);
            return -1;
        }
        txQueue_.push_back(MstpOutgoing{mac, expectingReply, std::vector<uint8_t>(npdu.begin(), npdu.end())});
    }
    // Ends the port thread's read, which could otherwise leave the frame waiting up to
    // kLongestWait. Done after txMutex_ is released, so the two locks are never held together
    // here.
    wakePort();
    // Means queued, not sent: a later failure shows only in the tallies or in the line about the
    // failed port.
    return static_cast<int>(npdu.size());
}

void MstpDatalink::wake() {
    {
        std::lock_guard lock(rxMutex_);
        woken_ = true;
    }
    rxArrived_.notify_all();
}

int MstpDatalink::receive(BacnetAddress& src, std::span<uint8_t> buf, std::chrono::milliseconds wait) {
    std::unique_lock lock(rxMutex_);
    // Returns at once when a frame is already queued or a wake came before the call.
    rxArrived_.wait_for(lock, wait, [this] { return !rxQueue_.empty() || woken_; });
    // Cleared even when a frame is returned: a wake that comes together with a frame does not also
    // end the next call.
    woken_ = false;
    if (rxQueue_.empty()) {
        return 0;
    }
    MstpFrame f = std::move(rxQueue_.front());
    rxQueue_.pop_front();
    // Released before the copy, so the port thread can deliver the next frame meanwhile.
    lock.unlock();
    // The frame is already off the queue, so it is lost; src and lastBroadcast_ keep their earlier
    // values.
    if (f.data.size() > buf.size()) {
        debug_printf(BACNET_DEBUG_ERROR, "MS/TP: frame of %zu octets from %u does not fit the buffer\n",
                     f.data.size(), f.src);
        return 0;
    }
    lastBroadcast_ = f.dest == kMstpBroadcast;
    src = BacnetAddress{};
    src.mac_len = 1;
    src.mac[0] = f.src;
    std::memcpy(buf.data(), f.data.data(), f.data.size());
    return static_cast<int>(f.data.size());
}

BacnetAddress MstpDatalink::myAddress() const {
    BacnetAddress a;
    a.mac_len = 1;
    a.mac[0] = options_.mac;
    return a;
}

BacnetAddress MstpDatalink::broadcastAddress() const {
    BacnetAddress a;
    a.mac_len = 1;
    a.mac[0] = kMstpBroadcast;
    a.net = BACNET_BROADCAST_NETWORK;
    return a;
}

MstpRunningSettings MstpDatalink::running() const {
    return MstpRunningSettings{options_.mac, options_.baud, runningMaxMaster_, runningMaxInfoFrames_};
}

std::optional<MasterLimits> MstpDatalink::masterLimits() const {
    return MasterLimits{runningMaxMaster_, runningMaxInfoFrames_};
}

bool MstpDatalink::requestMasterLimits(std::optional<uint8_t> maxMaster,
                                       std::optional<uint8_t> maxInfoFrames) {
    std::lock_guard lock(limitsMutex_);
    // Builds on a request still waiting, else on the running limits. With 127 and 1 running,
    // asking for a Max_Master of 40 gives 40 and 1; asking for 5 info frames before that is
    // applied gives 40 and 5, not 127 and 5.
    MasterLimits next = requestedLimits_.value_or(MasterLimits{runningMaxMaster_, runningMaxInfoFrames_});
    next.maxMaster = maxMaster.value_or(next.maxMaster);
    next.maxInfoFrames = maxInfoFrames.value_or(next.maxInfoFrames);
    // The merged pair is checked, and a refusal leaves an earlier waiting request as it was.
    if (!mstpLimitsValid(options_.mac, next.maxMaster, next.maxInfoFrames)) {
        return false;
    }
    requestedLimits_ = next;
    // Makes run hand over the merged request even if it had already handed over the earlier one.
    limitsHanded_ = false;
    wakePort();
    return true;
}

namespace {

constexpr uint32_t kGatewayPort = 1;

// Called when pending Network Port changes are activated: passes the object's two limits to the
// running link, or does nothing when the datalink is not MS/TP.
void applyPortLimits() {
    if (auto link = mstp_datalink()) {
        link->requestMasterLimits(Network_Port_MSTP_Max_Master(kGatewayPort),
                                  Network_Port_MSTP_Max_Info_Frames(kGatewayPort));
    }
}

}  // namespace

void mstp_network_port_init(const MstpDatalink& link) {
    // The object calls below act on the selected routed device, so the gateway (index 0) is
    // selected for them and the caller's choice restored at the end.
    const uint16_t before = Get_Routed_Device_Object_Index();
    Set_Routed_Device_Object_Index(0);
    const auto r = link.running();
    // Comes first because the setters that follow find the port by this instance number.
    Network_Port_Object_Instance_Number_Set(0, kGatewayPort);
    Network_Port_Name_Set(kGatewayPort, "MS/TP Port");
    Network_Port_Type_Set(kGatewayPort, PORT_TYPE_MSTP);
    Network_Port_MAC_Address_Set(kGatewayPort, &r.mac, 1);
    Network_Port_Link_Speed_Set(kGatewayPort, static_cast<float>(r.baud));
    Network_Port_APDU_Length_Set(kGatewayPort, link.maxApdu());
    Network_Port_MSTP_Max_Master_Set(kGatewayPort, r.maxMaster);
    Network_Port_MSTP_Max_Info_Frames_Set(kGatewayPort, r.maxInfoFrames);
    // In BACnet, network number 0 means not known, which agrees with the quality set next.
    Network_Port_Network_Number_Set(kGatewayPort, 0);
    Network_Port_Quality_Set(kGatewayPort, PORT_QUALITY_UNKNOWN);
    Network_Port_Changes_Pending_Set(kGatewayPort, false);
    Network_Port_Changes_Pending_Activate_Callback_Set(applyPortLimits);
    Set_Routed_Device_Object_Index(before);
}

size_t MstpDatalink::pending() const {
    std::lock_guard lock(txMutex_);
    // A frame the master has already taken no longer counts.
    return txQueue_.size();
}

// Empty when no datalink is installed or it is of another kind; otherwise the result shares
// ownership and keeps the link alive while in use.
std::shared_ptr<MstpDatalink> mstp_datalink() {
    return std::dynamic_pointer_cast<MstpDatalink>(datalink_get());
}

}  // namespace bacnet
