#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bacnet/stack/datalink/DatalinkTally.h"
#include "bacnet/stack/datalink/IDatalink.h"
#include "bacnet/stack/datalink/MstpMaster.h"
#include "bacnet/stack/datalink/SerialPort.h"

namespace bacnet {

struct MstpOptions {
    std::string device;
    uint32_t baud = 38400;
    uint8_t mac = 1;
    uint8_t maxMaster = 127;
    uint8_t maxInfoFrames = 1;
    // Frame type, addresses and length of every frame sent and received (never the data).
    bool debug = false;
    // Where those lines go; empty: the library's standard error.
    std::function<void(std::string_view)> debugSink;
    MstpTiming timing;
    // The master node's clock; empty: the steady clock (tests give their own).
    std::function<MstpTime()> clock;
    // A line that failed (an adapter unplugged, a device node removed) is opened again after the
    // first wait, each further wait twice the one before, up to the longest.
    std::chrono::milliseconds reopenFirst{1000};
    std::chrono::milliseconds reopenLongest{30000};
    // The port thread asks for real-time scheduling (SCHED_FIFO), so that the board's load never makes
    // it use a token later than the line allows (Tusage_delay, 15 ms); a process without the right to it
    // runs the thread as any other, with one line. False: always as any other (a bench's reference).
    bool realtime = true;
};

// The values the node runs with now; Max_Master and Max_Info_Frames change at the next token after
// a request.
struct MstpRunningSettings {
    uint8_t mac = 0;
    uint32_t baud = 0;
    uint8_t maxMaster = 0;
    uint8_t maxInfoFrames = 0;
};

// BACnet MS/TP as a master node on a serial line. The line belongs to the port thread, which runs
// the master node; sendPdu() queues a frame that leaves when the node holds the token, receive()
// waits for the frames the port thread has taken in. When the line fails, the port thread says so
// once, drops the frames waiting for it and opens it again on a back-off (MstpOptions), with one
// line when it is back; the node then starts afresh, as at power-up.
class MstpDatalink final : public IDatalink, private IMstpHost {
public:
    // Frames waiting for the token; one global Who-Is in device mode alone makes 501 I-Ams.
    static constexpr size_t kTransmitQueueLimit = 1024;
    static constexpr size_t kReceiveQueueLimit = 256;

    // Opens the serial device; empty (with an error line) when it cannot be opened or set up, or a
    // setting is out of range.
    static std::unique_ptr<MstpDatalink> Open(const MstpOptions& options);
    // Opens the line again after it failed; empty while it cannot be opened.
    using Reopen = std::function<std::unique_ptr<ISerialPort>()>;
    // The same on a line the caller provides; without `reopen` a failed line stays failed.
    static std::unique_ptr<MstpDatalink> Create(std::unique_ptr<ISerialPort> port, const MstpOptions& options,
                                                Reopen reopen = {});
    ~MstpDatalink() override;
    MstpDatalink(const MstpDatalink&) = delete;
    MstpDatalink& operator=(const MstpDatalink&) = delete;

    // -1 (with an error line) when the NPDU is longer than a frame carries, the MAC is not an MS/TP
    // one or the transmit queue is full; -1 also while the line has failed, counted in the line that
    // says it is back. Nothing is dropped silently.
    int sendPdu(const BacnetAddress& dest, std::span<const uint8_t> npdu) override;
    // Waits its whole time while the line has failed.
    int receive(BacnetAddress& src, std::span<uint8_t> buf, std::chrono::milliseconds wait) override;
    void wake() override;
    BacnetAddress myAddress() const override;
    BacnetAddress broadcastAddress() const override;
    // Frames without COBS encoding carry an APDU of at most 480 octets.
    uint16_t maxApdu() const override { return kMstpMaxApdu; }
    std::optional<MasterLimits> masterLimits() const override;
    // Range-checked (Max_Master from this station's address to 127, Max_Info_Frames 1..127).
    bool requestMasterLimits(std::optional<uint8_t> maxMaster, std::optional<uint8_t> maxInfoFrames) override;
    bool lastReceiveBroadcast() const override { return lastBroadcast_; }
    std::optional<TransmitQueue> transmitQueue() const override {
        return TransmitQueue{pending(), kTransmitQueueLimit};
    }

    // What the port thread counted and did not write: frames dropped because the receive queue was
    // full, writes the line refused. Called by an ordinary thread (the program's once-a-second loop):
    // one line per kind with its count since the last such line, at once for the first, then at most
    // one per kTallyInterval; atEnd tells what is left whatever the time (the destructor does).
    void tellTallies(bool atEnd = false);
    static constexpr std::chrono::seconds kTallyInterval = DatalinkTally::kInterval;
    // Frames dropped on a full receive queue so far, told or not.
    uint64_t receiveDropped() const { return rxDropped_.total(); }

    MstpRunningSettings running() const;
    // Frames waiting for the token.
    size_t pending() const;
    // Whether the line has failed and is not open again yet.
    bool failed() const { return failed_; }

private:
    MstpDatalink(std::unique_ptr<ISerialPort> port, const MstpOptions& options, Reopen reopen);
    // The master node, as at power-up, with the limits it runs with now.
    void makeMaster();
    void run();
    // On the port thread, after the line failed: waits and opens it again until it is back (true) or
    // the datalink stops (false).
    bool reopenLine();
    // Ends the port's read from another thread.
    void wakePort();
    void debugLine(const char* direction, uint8_t type, uint8_t dest, uint8_t src, size_t length);

    // IMstpHost, on the port thread.
    void transmit(std::span<const uint8_t> frame) override;
    void deliver(const MstpFrame& frame) override;
    std::optional<MstpOutgoing> takeNext() override;
    std::optional<MstpOutgoing> takeReplyTo(const MstpFrame& request) override;
    void seen(const MstpFrame& frame) override;

    // Replaced by the port thread alone, under portMutex_; other threads only wake it, under the mutex.
    std::unique_ptr<ISerialPort> port_;
    std::mutex portMutex_;
    MstpOptions options_;
    Reopen reopen_;
    std::optional<MstpMaster> master_;  // made anew when the line is back

    mutable std::mutex txMutex_;
    std::deque<MstpOutgoing> txQueue_;
    std::mutex rxMutex_;
    std::condition_variable rxArrived_;
    std::deque<MstpFrame> rxQueue_;
    bool woken_ = false;  // under rxMutex_

    std::atomic<bool> stop_{false};
    std::mutex stopMutex_;
    std::condition_variable stopped_;  // ends a wait before the line is opened again
    std::atomic<bool> failed_{false};
    std::atomic<size_t> refused_{0};  // frames refused since the line failed
    // Counted on the port thread, which never writes a line of them itself (tellTallies does).
    DatalinkTally rxDropped_;
    std::atomic<uint8_t> rxDroppedFrom_{0};  // the source of the last frame dropped
    DatalinkTally writesFailed_;
    std::atomic<uint8_t> runningMaxMaster_;
    std::atomic<uint8_t> runningMaxInfoFrames_;
    std::mutex limitsMutex_;
    std::optional<MasterLimits> requestedLimits_;  // the latest asked, until the master has applied it
    bool limitsHanded_ = false;                    // requestedLimits_ is with the master; under limitsMutex_
    bool lastBroadcast_ = true;                    // the loop thread's, like receive()
    std::thread thread_;
};

// Describes the line in the gateway device's Network Port: instance 1, "MS/TP Port", its MAC,
// rate, APDU length, Max_Master and Max_Info_Frames, network number 0, quality unknown, nothing
// pending. Applying the port's pending changes hands its Max_Master and Max_Info_Frames to the node.
void mstp_network_port_init(const MstpDatalink& link);

// The node's datalink when it is MS/TP (dlenv_init with "mstp"), else empty.
std::shared_ptr<MstpDatalink> mstp_datalink();

}  // namespace bacnet
