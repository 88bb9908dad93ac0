// The MS/TP datalink on a pty pair: the serial set-up, the port thread and its queues, against a
// scripted station on the other side of the line.

#include "bacnet/stack/datalink/MstpDatalink.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "bacnet/stack/Stack.h"
#include "bacnet/stack/tests/DatalinkWake.h"
#include "bacnet/stack/tests/Facade.h"
#include "bacnet/stack/tests/Hex.h"
#include "bacnet/stack/tests/MstpStation.h"
#include "bacnet/stack/tests/MstpTestSupport.h"
#include "testing/WaitFor.h"

namespace bacnet {
namespace {

using namespace std::chrono_literals;
using qim::testing::waitFor;
using testing::hex;

TEST(SerialLineSpeed, TheSixRatesOfTheNetworkPort) {
    struct Case {
        uint32_t baud;
        std::optional<unsigned> code;  // empty: refused; 0: through termios2
    };
    const Case cases[] = {
        {9600, B9600},         {19200, B19200},        {38400, B38400},      {57600, B57600},
        {76800, 0u},           {115200, B115200},      {1200, std::nullopt}, {4800, std::nullopt},
        {20000, std::nullopt}, {230400, std::nullopt}, {0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        const auto s = serialLineSpeed(c.baud);
        ASSERT_EQ(s.has_value(), c.code.has_value());
        if (s) {
            EXPECT_EQ(s->termiosCode, *c.code);
        }
    }
}

TEST(SerialPort, SetsTheRateOnTheLine) {
    for (uint32_t baud : {38400u, 76800u, 115200u}) {
        SCOPED_TRACE(baud);
        testing::PtyPair pty;
        ASSERT_TRUE(pty.ok());
        auto port = SerialPort::Open(pty.slaveName(), baud);
        ASSERT_NE(port, nullptr);
        // termios2 reads the rate back as a number, 76800 included.
        EXPECT_EQ(serialTermios2Speed(port->fd()), baud);
        termios t{};
        ASSERT_EQ(tcgetattr(port->fd(), &t), 0);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    }
}

TEST(SerialPort, RefusesWhatItCannotOpen) {
    std::string errors;
    debug_sink_set([&](std::string_view l) { errors += l; });
    testing::PtyPair pty;
    EXPECT_EQ(SerialPort::Open(pty.slaveName(), 20000), nullptr);
    EXPECT_EQ(SerialPort::Open("/nonexistent/ttyMSTP", 38400), nullptr);
    EXPECT_EQ(SerialPort::Open("/dev/null", 38400), nullptr);
    debug_sink_set(nullptr);
    EXPECT_NE(errors.find("20000 bps is not a rate of the port"), std::string::npos) << errors;
    EXPECT_NE(errors.find("cannot open /nonexistent/ttyMSTP"), std::string::npos) << errors;
    EXPECT_NE(errors.find("/dev/null is not a serial port"), std::string::npos) << errors;
}

// A line where nothing ever arrives.
class SilentLine : public ISerialPort {
public:
    int read(std::span<uint8_t>, std::chrono::milliseconds wait) override {
        std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(2)));
        return 0;
    }
    bool write(std::span<const uint8_t>) override { return true; }
    void wake() override {}
};

// A line nobody else is on, with the node's clock: a read that finds no octet moves the clock on by
// the whole wait it was given, as a port that blocks until then does. Counts the reads per wait.
class SilentLineWithClock : public ISerialPort {
public:
    int read(std::span<uint8_t>, std::chrono::milliseconds wait) override {
        std::lock_guard lock(mutex_);
        now_ += wait;
        ++reads_;
        if (wait < std::chrono::milliseconds(10)) ++shortReads_;
        return 0;
    }
    bool write(std::span<const uint8_t> octets) override {
        std::lock_guard lock(mutex_);
        if (auto f = decodeMstpFrame(octets); f && f->type == 1) ++polls_;
        return true;
    }
    void wake() override {}
    MstpTime now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // The clock, the reads, the reads given less than 10 ms and the Poll-For-Master frames so far.
    std::tuple<MstpTime, unsigned, unsigned, unsigned> counts() const {
        std::lock_guard lock(mutex_);
        return {now_, reads_, shortReads_, polls_};
    }

private:
    mutable std::mutex mutex_;
    MstpTime now_{};
    unsigned reads_ = 0;
    unsigned shortReads_ = 0;
    unsigned polls_ = 0;
};

MstpOptions options(uint8_t mac = 1, uint8_t maxMaster = 1) {
    MstpOptions o;
    o.mac = mac;
    o.maxMaster = maxMaster;
    return o;
}

BacnetAddress macAddress(uint8_t mac) {
    BacnetAddress a;
    a.mac_len = 1;
    a.mac[0] = mac;
    return a;
}

TEST(MstpDatalink, ATransmitQueuePastItsBoundRefusesAndDropsNothing) {
    std::string errors;
    debug_sink_set([&](std::string_view l) { errors += l; });
    auto o = options();
    o.timing.noToken = std::chrono::hours(1);  // the node never gets a token
    auto link = MstpDatalink::Create(std::make_unique<SilentLine>(), o);
    ASSERT_NE(link, nullptr);
    const auto npdu = hex("0100 1000c4020027102201e0910321 04");
    for (size_t i = 0; i < MstpDatalink::kTransmitQueueLimit; ++i) {
        ASSERT_EQ(link->sendPdu(link->broadcastAddress(), npdu), static_cast<int>(npdu.size())) << i;
    }
    EXPECT_GE(MstpDatalink::kTransmitQueueLimit, 501u);
    EXPECT_EQ(link->sendPdu(link->broadcastAddress(), npdu), -1);
    EXPECT_EQ(link->pending(), MstpDatalink::kTransmitQueueLimit);
    link.reset();
    debug_sink_set(nullptr);
    EXPECT_NE(errors.find("transmit queue full"), std::string::npos) << errors;
}

// Alone on the line (Max_Master 127), the port thread reads once per timer of its node: it polls
// the other addresses one after the other, each poll waiting 20 ms, and waits the whole time between,
// not in slices of a few milliseconds. Counted over 10 s of the node's clock.
TEST(MstpDatalink, AnIdlePortReadsOnlyAsOftenAsItsTimersAsk) {
    auto line = std::make_unique<SilentLineWithClock>();
    SilentLineWithClock& fake = *line;
    auto o = options(1, 127);
    o.clock = [&fake] { return fake.now(); };
    auto link = MstpDatalink::Create(std::move(line), o);
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(waitFor([&] { return fake.now() >= MstpTime{} + 10s; }));
    const auto [now, reads, shortReads, polls] = fake.counts();
    link.reset();
    const double seconds = std::chrono::duration<double>(now - MstpTime{}).count();
    std::printf(
        "MS/TP idle, sole master: %.1f reads and %.1f polls a second of the node's clock, %u reads "
        "given under 10 ms\n",
        reads / seconds, polls / seconds, shortReads);
    // At most one read per poll and a few others (the lost token's wait at the start), never 500.
    EXPECT_LE(reads, polls + 5);
    EXPECT_LE(reads / seconds, 1000.0 / 20 + 5);
    EXPECT_GE(polls / seconds, 1000.0 / 25) << "a poll every 20 ms or so";
    EXPECT_LE(shortReads, 5u);
}

TEST(MstpDatalink, RefusesWhatNoFrameCarries) {
    std::string errors;
    debug_sink_set([&](std::string_view l) { errors += l; });
    auto o = options();
    o.timing.noToken = std::chrono::hours(1);
    auto link = MstpDatalink::Create(std::make_unique<SilentLine>(), o);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->sendPdu(macAddress(2), std::vector<uint8_t>(502, 1)), -1);
    EXPECT_EQ(link->sendPdu(macAddress(2), std::vector<uint8_t>(501, 1)), 501);
    BacnetAddress sixBytes;
    sixBytes.mac_len = 6;
    EXPECT_EQ(link->sendPdu(sixBytes, hex("0100")), -1);
    EXPECT_EQ(link->maxApdu(), 480);
    // Nothing arrives: receive waits its time and reports nothing.
    BacnetAddress src;
    uint8_t buf[600];
    EXPECT_EQ(link->receive(src, buf, 20ms), 0);
    link.reset();
    debug_sink_set(nullptr);
    EXPECT_NE(errors.find("MS/TP: NPDU of 502 octets does not fit a frame"), std::string::npos) << errors;
    EXPECT_NE(errors.find("MS/TP: cannot send to a MAC of 6 bytes"), std::string::npos) << errors;
}

// A line that brings a given number of frames as fast as the port thread reads, then nothing; a write
// fails for the first `failingWrites` frames.
class FloodLine : public ISerialPort {
public:
    FloodLine(std::vector<uint8_t> frame, size_t frames, size_t failingWrites)
        : frame_(std::move(frame)), left_(frames), failingWrites_(failingWrites) {}
    int read(std::span<uint8_t> buf, std::chrono::milliseconds wait) override {
        size_t n = 0;
        while (left_ > 0 && n + frame_.size() <= buf.size()) {
            std::copy(frame_.begin(), frame_.end(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            n += frame_.size();
            --left_;
        }
        if (n == 0) {
            std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(2)));
        }
        return static_cast<int>(n);
    }
    bool write(std::span<const uint8_t>) override {
        const size_t n = writes_++;
        return n >= failingWrites_;
    }
    void wake() override {}
    size_t writes() const { return writes_; }

private:
    std::vector<uint8_t> frame_;
    size_t left_;
    const size_t failingWrites_;
    std::atomic<size_t> writes_{0};
};

// A flood above what the node's loop takes: the real-time port thread counts the frames the full
// receive queue drops and writes no line itself; an ordinary thread tells the count, a few lines in
// all, and the stop tells what is left.
TEST(MstpDatalink, FramesDroppedOnAFullReceiveQueueAreCountedAndToldByAnotherThread) {
    std::mutex mutex;
    std::vector<std::pair<std::thread::id, std::string>> lines;
    debug_sink_set([&](std::string_view l) {
        std::lock_guard lock(mutex);
        lines.emplace_back(std::this_thread::get_id(), std::string(l));
    });
    constexpr size_t kFrames = 10000;
    constexpr size_t kFailingWrites = 3;
    // A global Who-Is from station 2, to all.
    std::vector<uint8_t> frame(kMstpMaxFrame);
    frame.resize(encodeMstpFrame(frame, 6, kMstpBroadcast, 2, hex("0120ffff00ff1008")));
    auto o = options(1, 127);
    auto owned = std::make_unique<FloodLine>(frame, kFrames, kFailingWrites);
    const FloodLine& flood = *owned;
    auto link = MstpDatalink::Create(std::move(owned), o);
    ASSERT_NE(link, nullptr);
    const size_t dropped = kFrames - MstpDatalink::kReceiveQueueLimit;
    // This thread, as a program's once-a-second loop, tells the counts while the flood runs; the
    // receive queue is never read.
    ASSERT_TRUE(waitFor([&] {
        link->tellTallies();
        return link->receiveDropped() == dropped;
    }));
    // The node, alone on the line, polls for masters once the flood is over: its first writes fail.
    ASSERT_TRUE(waitFor([&] { return flood.writes() > kFailingWrites; }));
    // The stop ends the port thread and returns.
    link.reset();
    debug_sink_set(nullptr);

    uint64_t toldDropped = 0;
    uint64_t toldFailed = 0;
    for (const auto& [thread, line] : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(thread, std::this_thread::get_id());
        unsigned long long count = 0;
        unsigned from = 0;
        if (std::sscanf(line.c_str(), "MS/TP: receive queue full, %llu frames dropped (the last from %u)",
                        &count, &from) == 2) {
            EXPECT_EQ(from, 2u);
            toldDropped += count;
        } else if (std::sscanf(line.c_str(), "MS/TP: writing to the serial line failed, %llu frames",
                               &count) == 1) {
            toldFailed += count;
        } else {
            ADD_FAILURE() << "unexpected line";
        }
    }
    EXPECT_EQ(toldDropped, dropped);
    EXPECT_EQ(toldFailed, kFailingWrites);
    EXPECT_LE(lines.size(), 4u);
}

TEST(MstpDatalink, AWakeEndsOneWait) {
    auto o = options();
    o.timing.noToken = std::chrono::hours(1);
    auto link = MstpDatalink::Create(std::make_unique<SilentLine>(), o);
    ASSERT_NE(link, nullptr);
    testing::ExpectAWakeEndsOneWait(*link);
}

TEST(MstpDatalink, SettingsOutOfRangeAreRefused) {
    struct Case {
        const char* name;
        uint8_t mac, maxMaster, maxInfoFrames;
    };
    const Case cases[] = {{"MAC 128", 128, 127, 1},
                          {"MAC above Max_Master", 5, 4, 1},
                          {"Max_Master 128", 1, 128, 1},
                          {"Max_Info_Frames 0", 1, 127, 0},
                          {"Max_Info_Frames 128", 1, 127, 128}};
    debug_sink_set([](std::string_view) {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MstpOptions o;
        o.mac = c.mac;
        o.maxMaster = c.maxMaster;
        o.maxInfoFrames = c.maxInfoFrames;
        EXPECT_EQ(MstpDatalink::Create(std::make_unique<SilentLine>(), o), nullptr);
    }
    debug_sink_set(nullptr);
}

class MstpDatalinkPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        station_ = std::make_unique<testing::ScriptedStation>(pty_.master(), 0, 1);
    }
    void open(MstpOptions o) {
        o.device = pty_.slaveName();
        o.debugSink = [this](std::string_view l) {
            std::lock_guard lock(debugMutex_);
            debug_ += l;
        };
        link_ = MstpDatalink::Open(o);
        ASSERT_NE(link_, nullptr);
        station_->start();
    }
    void TearDown() override {
        station_->stop();
        link_.reset();
    }
    std::string debug() {
        std::lock_guard lock(debugMutex_);
        return debug_;
    }

    testing::PtyPair pty_;
    std::unique_ptr<testing::ScriptedStation> station_;
    std::unique_ptr<MstpDatalink> link_;
    std::mutex debugMutex_;
    std::string debug_;
};

TEST_F(MstpDatalinkPty, FramesLeaveWhenTheNodeHoldsTheTokenAndArriveInOrder) {
    open(options());
    const auto whoIs = hex("0120ffff00ff1008");
    station_->queue(6, 255, whoIs);
    BacnetAddress src;
    uint8_t buf[600];
    int n = 0;
    ASSERT_TRUE(waitFor([&] { return (n = link_->receive(src, buf, 50ms)) > 0; }));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), whoIs);
    EXPECT_EQ(src.mac_len, 1);
    EXPECT_EQ(src.mac[0], 0);

    constexpr int kFrames = 40;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_GT(link_->sendPdu(i % 2 ? macAddress(0) : link_->broadcastAddress(), hex("0100 1000")), 0);
    }
    ASSERT_TRUE(testing::waitForProgress([&] { return station_->dataFromPeer().size() == kFrames; },
                                         [&] { return station_->dataFromPeer().size(); }));
    // Each data frame of the node follows a token to it and comes before it passes the token on.
    EXPECT_TRUE(testing::dataFramesUnderToken(station_->line(), 1));
    EXPECT_TRUE(debug().empty()) << "debug lines without debug";
}

TEST_F(MstpDatalinkPty, NewLimitsApplyWhenTheNodeHoldsTheToken) {
    auto o = options(1, 2);
    open(o);
    EXPECT_EQ(link_->masterLimits(), (MasterLimits{2, 1}));
    EXPECT_FALSE(link_->requestMasterLimits(128, std::nullopt));
    // Below the node's own address (1): it would poll for ever and never pass the token.
    EXPECT_FALSE(link_->requestMasterLimits(0, std::nullopt));
    EXPECT_FALSE(link_->requestMasterLimits(std::nullopt, 0));
    EXPECT_FALSE(link_->requestMasterLimits(1, 128));
    const unsigned before = station_->tokensPassed();
    // Two requests before the token: the second keeps what the first asked.
    ASSERT_TRUE(link_->requestMasterLimits(1, std::nullopt));
    ASSERT_TRUE(link_->requestMasterLimits(std::nullopt, 4));
    ASSERT_TRUE(waitFor([&] { return link_->masterLimits() == MasterLimits{1, 4}; }));
    EXPECT_GT(station_->tokensPassed(), before);
    const auto r = link_->running();
    EXPECT_EQ(r.maxMaster, 1);
    EXPECT_EQ(r.maxInfoFrames, 4);
}

// A request that comes after the one before it went to the master, but before the master applied it,
// keeps what that one asked: Max_Master, then Max_Info_Frames, as a client writes the two properties.
TEST_F(MstpDatalinkPty, ARequestKeepsWhatTheOneBeforeAskedUntilTheTokenComes) {
    open(options(1, 2));
    for (int i = 0; i < 20; ++i) {
        const uint8_t maxMaster = i % 2 == 0 ? 1 : 2;
        const auto frames = static_cast<uint8_t>(2 + i % 3);
        ASSERT_TRUE(link_->requestMasterLimits(maxMaster, std::nullopt));
        // Long enough for the first to reach the master, mostly before the token does.
        std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(link_->requestMasterLimits(std::nullopt, frames));
        ASSERT_TRUE(waitFor([&] { return link_->masterLimits()->maxInfoFrames == frames; })) << i;
        EXPECT_EQ(link_->masterLimits(), (MasterLimits{maxMaster, frames})) << i;
    }
}

// Data frames of length 0, both types: nothing reaches the network layer, the request that expects a
// reply is postponed as any other it cannot answer, and the frame after them arrives as ever.
TEST_F(MstpDatalinkPty, DataFramesWithoutDataDeliverNothing) {
    open(options());
    const auto whoIs = hex("0120ffff00ff1008");
    station_->queue(5, 1, {});
    station_->queue(6, 1, {});
    station_->queue(6, 255, {});
    station_->queue(6, 255, whoIs);
    BacnetAddress src;
    uint8_t buf[600];
    int n = 0;
    ASSERT_TRUE(waitFor([&] { return (n = link_->receive(src, buf, 50ms)) != 0; }));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), whoIs);
    const auto postponed = [&] {
        for (const auto& octets : station_->line()) {
            const auto f = decodeMstpFrame(octets);
            if (f && f->type == 7 && f->src == 1 && f->dest == 0) return true;
        }
        return false;
    };
    EXPECT_TRUE(postponed());
}

// The port thread takes real-time scheduling where the process may (root, as on the appliance), and
// the other threads keep theirs.
// Whether a thread of this process may ask for real-time scheduling (root alone is not enough in a
// container without the right, or with no real-time time left to its group).
bool MayScheduleInRealTime() {
    bool allowed = false;
    std::thread([&allowed] {
        sched_param param{};
        param.sched_priority = 1;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }).join();
    return allowed;
}

TEST_F(MstpDatalinkPty, ThePortThreadRunsAtRealTimePriority) {
    if (!MayScheduleInRealTime()) {
        GTEST_SKIP() << "this process may not ask for real-time scheduling";
    }
    open(options());
    // The thread names itself, then asks for its scheduling, as it starts.
    std::optional<pid_t> port;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
            if (name == "mstp-port" && sched_getscheduler(tid) == SCHED_FIFO) port = tid;
        }
        return port.has_value();
    }));
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

TEST_F(MstpDatalinkPty, DebugLinesNameTypeAddressesAndLengthNeverTheData) {
    auto o = options();
    o.debug = true;
    open(o);
    station_->queue(6, 255, hex("0120ffff00ff1008"));
    ASSERT_TRUE(waitFor([&] {
        const auto d = debug();
        return d.find("MS/TP: received Data-Not-Expecting-Reply (6) from 0 to 255, 8 octets\n") !=
                   std::string::npos &&
               d.find("MS/TP: sent Token (0) from 1 to 0, 0 octets\n") != std::string::npos &&
               d.find("MS/TP: sent Poll-For-Master (1) from 1 to 0, 0 octets\n") != std::string::npos;
    })) << debug();
    const auto d = debug();
    EXPECT_EQ(d.find("0120"), std::string::npos);
    EXPECT_EQ(d.find("ffff"), std::string::npos);
}
// The device name of the line is a link to a pty; the pty's other end closed is an adapter unplugged,
// and the link set to a new pty the adapter plugged in again.
TEST(MstpDatalinkLine, AFailedLineIsSaidOnceWaitsItsTimeAndIsOpenedAgain) {
    testing::TempFolder folder;
    const std::filesystem::path device = folder.path() / "ttyMSTP";
    auto first = std::make_unique<testing::PtyPair>();
    ASSERT_TRUE(first->ok());
    std::filesystem::create_symlink(first->slaveName(), device);
    std::mutex mutex;
    std::string lines;
    debug_sink_set([&](std::string_view l) {
        std::lock_guard lock(mutex);
        lines += l;
    });
    const auto said = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        size_t count = 0;
        for (size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++count;
        return count;
    };
    auto o = options();
    o.device = device.string();
    o.reopenFirst = 10ms;
    o.reopenLongest = 40ms;
    auto link = MstpDatalink::Open(o);
    ASSERT_NE(link, nullptr);
    BacnetAddress src;
    uint8_t buf[600];
    const auto whoIs = hex("0120ffff00ff1008");
    {
        testing::ScriptedStation station(first->master(), 0, 1);
        station.start();
        station.queue(6, 255, whoIs);
        ASSERT_TRUE(waitFor([&] { return link->receive(src, buf, 50ms) > 0; }));
        station.stop();
    }
    first->closeMaster();
    ASSERT_TRUE(waitFor([&] { return link->failed(); }));

    // While it is gone a receive waits its whole time, and what is sent is refused.
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(link->receive(src, buf, 100ms), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    }
    EXPECT_EQ(link->sendPdu(macAddress(0), hex("0100 1000")), -1);
    EXPECT_EQ(link->sendPdu(link->broadcastAddress(), hex("0100 1000")), -1);
    EXPECT_EQ(link->pending(), 0u);
    // Meanwhile the reopening fails again and again, without a line.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(link->failed());
    EXPECT_EQ(said("MS/TP: the serial line " + device.string() + " failed"), 1u) << lines;
    EXPECT_EQ(said("cannot open"), 0u) << lines;

    // The adapter is back under the same name: the node works again, as after power-up.
    testing::PtyPair second;
    ASSERT_TRUE(second.ok());
    std::filesystem::remove(device);
    std::filesystem::create_symlink(second.slaveName(), device);
    testing::ScriptedStation station(second.master(), 0, 1);
    station.start();
    ASSERT_TRUE(waitFor([&] { return !link->failed(); }, 60s));
    EXPECT_EQ(said("MS/TP: the serial line " + device.string() + " is back after "), 1u) << lines;
    EXPECT_EQ(said(", 2 frames refused meanwhile"), 1u) << lines;
    station.queue(6, 255, whoIs);
    int n = 0;
    ASSERT_TRUE(waitFor([&] { return (n = link->receive(src, buf, 50ms)) > 0; }));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), whoIs);
    ASSERT_GT(link->sendPdu(macAddress(0), hex("0100 1000")), 0);
    ASSERT_TRUE(waitFor([&] { return !station.dataFromPeer().empty(); }));
    station.stop();
    link.reset();
    debug_sink_set(nullptr);
    EXPECT_EQ(said("failed"), 1u) << lines;
}

}  // namespace
}  // namespace bacnet

namespace bacnet {
namespace {

class DlenvMstp : public ::testing::Test {
protected:
    void SetUp() override {
        StackContext::Instance().reset();
        debug_sink_set([this](std::string_view l) {
            std::lock_guard lock(mutex_);
            lines_ += l;
        });
        ASSERT_TRUE(pty_.ok());
    }
    void TearDown() override {
        datalink_cleanup();
        StackContext::Instance().reset();
    }
    std::string lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    testing::PtyPair pty_;
    testing::MstpEnvironment env_;
    std::mutex mutex_;
    std::string lines_;
};

TEST_F(DlenvMstp, OpensTheLineWithTheSettingsOfTheEnvironment) {
    env_.setMstp(pty_.slaveName(), "38400", "5", "10", "3");
    Device_Init(nullptr);
    ASSERT_TRUE(dlenv_init()) << lines();
    // The gateway's port describes the line.
    const auto port = [](uint32_t property) {
        return testing::readProperty(OBJECT_NETWORK_PORT, 1, static_cast<BACNET_PROPERTY_ID>(property));
    };
    EXPECT_EQ(port(427), "9102");        // Network_Type MS/TP
    EXPECT_EQ(port(423), "6105");        // MAC_Address
    EXPECT_EQ(port(420), "4447160000");  // Link_Speed 38400.0
    EXPECT_EQ(port(399), "2201e0");      // APDU_Length 480
    EXPECT_EQ(port(64), "210a");         // Max_Master
    EXPECT_EQ(port(63), "2103");         // Max_Info_Frames
    EXPECT_EQ(port(425), "2100");        // Network_Number
    EXPECT_EQ(port(426), "9100");        // Network_Number_Quality
    EXPECT_EQ(port(416), "10");          // Changes_Pending
    // The Device reads the running datalink's values.
    EXPECT_EQ(testing::readProperty(OBJECT_DEVICE, Device_Object_Instance_Number(),
                                    static_cast<BACNET_PROPERTY_ID>(64)),
              "210a");
    EXPECT_EQ(testing::readProperty(OBJECT_DEVICE, Device_Object_Instance_Number(),
                                    static_cast<BACNET_PROPERTY_ID>(63)),
              "2103");
    auto mstp = mstp_datalink();
    ASSERT_NE(mstp, nullptr);
    const auto r = mstp->running();
    EXPECT_EQ(r.mac, 5);
    EXPECT_EQ(r.baud, 38400u);
    EXPECT_EQ(r.maxMaster, 10);
    EXPECT_EQ(r.maxInfoFrames, 3);
    EXPECT_EQ(serialTermios2Speed(pty_.slave()), 38400u);
    BacnetAddress me;
    datalink_get_my_address(&me);
    EXPECT_EQ(me.mac_len, 1);
    EXPECT_EQ(me.mac[0], 5);

    // Frames without COBS encoding carry 480 octets of APDU: the Device says so.
    uint8_t value[16];
    BACNET_READ_PROPERTY_DATA rp;
    rp.object_type = OBJECT_DEVICE;
    rp.object_instance = Device_Object_Instance_Number();
    rp.object_property = PROP_MAX_APDU_LENGTH_ACCEPTED;
    rp.application_data = value;
    rp.application_data_len = sizeof value;
    const int n = Device_Read_Property_Local(&rp);
    EXPECT_EQ(testing::toHex(std::span(value, static_cast<size_t>(n > 0 ? n : 0))), "2201e0");
}

TEST_F(DlenvMstp, UnsetNumbersTakeTheLibraryDefaults) {
    env_.set("BACNET_DATALINK", "mstp");
    env_.set("BACNET_IFACE", pty_.slaveName());
    ASSERT_TRUE(dlenv_init()) << lines();
    const auto r = mstp_datalink()->running();
    EXPECT_EQ(r.baud, 38400u);
    EXPECT_EQ(r.mac, 127);
    EXPECT_EQ(r.maxMaster, 127);
    EXPECT_EQ(r.maxInfoFrames, 1);
}

TEST_F(DlenvMstp, Rate76800GoesThroughTermios2) {
    env_.set("BACNET_DATALINK", "mstp");
    env_.set("BACNET_IFACE", pty_.slaveName());
    env_.set("BACNET_MSTP_BAUD", "76800");
    ASSERT_TRUE(dlenv_init()) << lines();
    EXPECT_EQ(serialTermios2Speed(pty_.slave()), 76800u);
}

TEST_F(DlenvMstp, EachBadValueFailsTheOpenWithItsLine) {
    struct Case {
        const char* name;
        const char* variable;
        const char* value;  // nullptr: unset
        const char* line;
    };
    const Case cases[] = {
        {"no device", "BACNET_IFACE", nullptr, "dlenv: BACNET_IFACE names no serial device for MS/TP"},
        {"missing device", "BACNET_IFACE", "/nonexistent/ttySTM1", "MS/TP: cannot open /nonexistent/ttySTM1"},
        {"MAC above 127", "BACNET_MSTP_MAC", "128",
         "dlenv: BACNET_MSTP_MAC \"128\" is not a number from 0 to 127"},
        {"MAC not a number", "BACNET_MSTP_MAC", "1x",
         "dlenv: BACNET_MSTP_MAC \"1x\" is not a number from 0 to 127"},
        {"Max_Master above 127", "BACNET_MAX_MASTER", "128",
         "dlenv: BACNET_MAX_MASTER \"128\" is not a number from 0 to 127"},
        {"Max_Info_Frames 0", "BACNET_MAX_INFO_FRAMES", "0",
         "dlenv: BACNET_MAX_INFO_FRAMES \"0\" is not a number from 1 to 127"},
        {"Max_Info_Frames above 127", "BACNET_MAX_INFO_FRAMES", "128",
         "dlenv: BACNET_MAX_INFO_FRAMES \"128\" is not a number from 1 to 127"},
        {"a rate outside the six", "BACNET_MSTP_BAUD", "20000",
         "dlenv: BACNET_MSTP_BAUD 20000 is not one of 9600, 19200, 38400, 57600, 76800, 115200"},
        {"a negative rate", "BACNET_MSTP_BAUD", "-9600", "dlenv: BACNET_MSTP_BAUD \"-9600\" is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex_);
            lines_.clear();
        }
        env_.setMstp(pty_.slaveName(), "38400", "1", "127", "1");
        if (c.value) {
            env_.set(c.variable, c.value);
        } else {
            unsetenv(c.variable);
        }
        EXPECT_FALSE(dlenv_init());
        EXPECT_EQ(datalink_get(), nullptr);
        EXPECT_NE(lines().find(c.line), std::string::npos) << lines();
    }
}

}  // namespace
}  // namespace bacnet
