#include "apps/modbus-gate/ModbusRtuReceiver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "apps/modbus-gate/tests/ModbusTestClients.h"

namespace qim::modbusgate::testing {
namespace {

using std::chrono::milliseconds;

// The receiver on the read end of a pipe, the test's bytes on its write end, on a clock of the test's:
// a burst is in the pipe before the receiver looks, and the silence after it is 50 ms on that clock
// however late the receiver looks, so no verdict depends on how fast the machine runs.
class ModbusRtuReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
        receiver_ = std::make_unique<ModbusRtuReceiver>(fds_[0], 1, std::chrono::microseconds(1750),
                                                        [this] { return now_; });
    }
    void TearDown() override {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    void send(const Bytes& bytes) const {
        ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // The frames and the noise handed out for the bursts, each burst taken until the line is idle, then
    // 50 ms of silence on the clock; an overrun counts as an empty frame.
    std::vector<Bytes> frames(const std::vector<Bytes>& bursts) {
        std::vector<Bytes> got;
        for (const auto& burst : bursts) {
            send(burst);
            for (;;) {
                const auto result = receiver_->next(milliseconds(20));
                if (result == ModbusRtuReceiver::Result::Idle) {
                    break;
                }
                if (result == ModbusRtuReceiver::Result::Frame ||
                    result == ModbusRtuReceiver::Result::Noise) {
                    got.emplace_back(receiver_->frame().begin(), receiver_->frame().end());
                } else {
                    got.emplace_back();
                }
            }
            now_ += milliseconds(50);
        }
        // What waits for the join window is handed out once the line stayed silent past it.
        now_ += ModbusRtuFramer::kJoinWindow;
        for (auto result = receiver_->next(milliseconds(20)); result != ModbusRtuReceiver::Result::Idle;
             result = receiver_->next(milliseconds(20))) {
            got.emplace_back(receiver_->frame().begin(), receiver_->frame().end());
        }
        return got;
    }

    int fds_[2] = {-1, -1};
    ModbusRtuReceiver::Clock::time_point now_ =
        ModbusRtuReceiver::Clock::time_point{} + std::chrono::hours(1);
    std::unique_ptr<ModbusRtuReceiver> receiver_;
};

const Bytes kRequest = WithCrc({0x01, 0x03, 0x00, 0x02, 0x00, 0x01});
const Bytes kAnswerOfAnother = WithCrc({0x02, 0x03, 0x02, 0x12, 0x34});

TEST_F(ModbusRtuReceiverTest, SilenceEndsAFrameWhateverItHolds) {
    const Bytes diagnostics = WithCrc({0x01, 0x08, 0x00, 0x00, 0x12, 0x34});
    EXPECT_EQ(frames({{0x55}, diagnostics, kRequest}), (std::vector<Bytes>{{0x55}, diagnostics, kRequest}));
}

TEST_F(ModbusRtuReceiverTest, FramesReadTogetherAreSplitWhereTheFirstCrcCloses) {
    Bytes together = kAnswerOfAnother;
    together.insert(together.end(), kRequest.begin(), kRequest.end());
    EXPECT_EQ(frames({together}), (std::vector<Bytes>{kAnswerOfAnother, kRequest}));
    // Noise in front is dropped alone; the request behind it is kept.
    Bytes noisy{0x55, 0x01};
    noisy.insert(noisy.end(), kRequest.begin(), kRequest.end());
    EXPECT_EQ(frames({noisy}), (std::vector<Bytes>{{0x55, 0x01}, kRequest}));
}

TEST_F(ModbusRtuReceiverTest, AFrameLongerThanRtuAllowsIsDroppedWhole) {
    EXPECT_EQ(frames({Bytes(300, 0x55), kRequest}), (std::vector<Bytes>{{}, kRequest}));
}

// A thread that comes late finds the parts of a frame waiting on the port, and the clock says a long
// time has passed since it last looked: it reads what waits before it takes that time for silence.
TEST(ModbusRtuReceiverLate, PartsWaitingOnThePortAreOneFrameHoweverLateTheClockSays) {
    int fds[2] = {-1, -1};
    // Packets keep the parts apart: each read gets one of them.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    auto now = ModbusRtuReceiver::Clock::time_point{} + std::chrono::hours(1);
    // Every look at the clock is a second later.
    ModbusRtuReceiver receiver(fds[0], 1, std::chrono::microseconds(1750), [&] {
        now += std::chrono::seconds(1);
        return now;
    });
    const Bytes diagnostics = WithCrc({0x01, 0x08, 0x00, 0x00, 0x12, 0x34});
    for (const Bytes& frame : {kRequest, diagnostics}) {
        for (const auto& part :
             {Bytes(frame.begin(), frame.begin() + 3), Bytes(frame.begin() + 3, frame.end())}) {
            ASSERT_EQ(::write(fds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
        }
        ASSERT_EQ(receiver.next(milliseconds(500)), ModbusRtuReceiver::Result::Frame);
        EXPECT_EQ(Bytes(receiver.frame().begin(), receiver.frame().end()), frame);
    }
    EXPECT_EQ(receiver.next(milliseconds(500)), ModbusRtuReceiver::Result::Idle);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ModbusRtuInterFrameGap, ThreeAndAHalfCharactersWithAFloor) {
    // 11 bits a character at 9600 baud: 3.5 x 11 / 9600 s.
    EXPECT_EQ(ModbusRtuReceiver::InterFrameGap(9600, 'E', 8, 1).count(), 4010);
    EXPECT_EQ(ModbusRtuReceiver::InterFrameGap(19200, 'N', 8, 2).count(), 2005);
    EXPECT_EQ(ModbusRtuReceiver::InterFrameGap(115200, 'N', 8, 1).count(), 1750);
}

}  // namespace
}  // namespace qim::modbusgate::testing
