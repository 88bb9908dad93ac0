#pragma once

// The far end of an MS/TP line in tests: a pty pair whose other side the datalink opens, and a
// scripted master station on this side that answers polls, passes the token back and sends the
// frames the test gives it while it holds the token. Every frame on the line, both ways, is kept
// for tshark.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bacnet/stack/datalink/MstpFrame.h"

namespace bacnet::testing {

class PtyPair {
public:
    PtyPair() {
        char name[256] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) {
            slaveName_ = name;
            termios t{};
            tcgetattr(slave_, &t);
            cfmakeraw(&t);
            tcsetattr(slave_, TCSANOW, &t);
            fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
            // A program the test starts opens the line by its name; it holds neither end itself, so
            // that closing the master here takes the line away.
            fcntl(master_, F_SETFD, FD_CLOEXEC);
            fcntl(slave_, F_SETFD, FD_CLOEXEC);
        }
    }
    ~PtyPair() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;
    bool ok() const { return master_ >= 0; }
    // The other end of the line goes away (an adapter unplugged): the side the datalink holds fails.
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }
    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& slaveName() const { return slaveName_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slaveName_;
};

// Whether every data frame that `mac` sent on the line went while it held a token, apart from the
// answer to a request, which goes at once. A station that answers late (a loaded machine) may make the
// node pass the token twice, so two tokens can be in flight: tokens are counted, not flagged. It may
// also leave a poll of the node's unanswered while the node holds no token: the node then takes the
// token itself (sole master, or after the line fell silent), as the protocol has it.
inline bool dataFramesUnderToken(const std::vector<std::vector<uint8_t>>& line, uint8_t mac) {
    int held = 0;
    bool polling = false;
    std::optional<uint8_t> asker;
    for (const auto& bytes : line) {
        auto f = decodeMstpFrame(bytes);
        if (!f) return false;
        if (f->src == mac && polling && held == 0) held = 1;
        polling = polling && !(f->type == 2 && f->dest == mac);
        if (f->type == 1 && f->src == mac) polling = true;
        if (f->type == 0 && f->dest == mac) ++held;
        if (f->type == 0 && f->src == mac && held > 0) --held;
        if (f->type == 5 && f->dest == mac) asker = f->src;
        if (f->type == 7 && f->src == mac) asker.reset();
        if ((f->type == 5 || f->type == 6) && f->src == mac) {
            if (asker == f->dest && f->type == 6) {
                asker.reset();
            } else if (held == 0) {
                return false;
            }
        }
    }
    return true;
}

// Writes a frame's octets to a line's end, waiting while the line is full, until all are written or
// the stop is set.
inline void writeToLine(int fd, std::span<const uint8_t> octets, const std::atomic<bool>& stop) {
    size_t done = 0;
    while (done < octets.size() && !stop) {
        const ssize_t n = ::write(fd, octets.data() + done, octets.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
}

class ScriptedStation {
public:
    ScriptedStation(int fd, uint8_t mac, uint8_t peer) : fd_(fd), mac_(mac), peer_(peer) {}
    ~ScriptedStation() { stop(); }

    // Starts the station; it hands the token to the peer first.
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // A frame the station sends the next time it holds the token.
    void queue(uint8_t type, uint8_t dest, std::vector<uint8_t> data) {
        std::lock_guard lock(mutex_);
        script_.push_back(MstpFrame{type, dest, mac_, std::move(data)});
    }
    // Data frames the peer sent (to this station or to all).
    std::vector<MstpFrame> dataFromPeer() const {
        std::lock_guard lock(mutex_);
        return fromPeer_;
    }
    // Every frame on the line so far, as its octets.
    std::vector<std::vector<uint8_t>> line() const {
        std::lock_guard lock(mutex_);
        return line_;
    }
    unsigned tokensPassed() const { return tokens_; }

private:
    void send(uint8_t type, uint8_t dest, std::span<const uint8_t> data = {}) {
        std::vector<uint8_t> out(kMstpMaxFrame);
        out.resize(encodeMstpFrame(out, type, dest, mac_, data));
        {
            std::lock_guard lock(mutex_);
            line_.push_back(out);
        }
        writeToLine(fd_, out, stop_);
    }
    void passToken() {
        // A short pause, so that an idle ring does not flood the capture; far below the usage timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Counted before it goes: the peer may act on the token before this thread runs again.
        ++tokens_;
        send(0, peer_);
    }
    // Takes the station's turn: one scripted frame, the peer's answer to it when it expects one,
    // then the token goes back.
    void useToken() {
        std::optional<MstpFrame> next;
        {
            std::lock_guard lock(mutex_);
            if (!script_.empty()) {
                next = script_.front();
                script_.pop_front();
            }
        }
        if (next) {
            send(next->type, next->dest, next->data);
            if (next->type == 5) {
                waitingReply_ = true;
                // The peer answers or postpones within its reply delay; passing the token before it has
                // (a loaded machine) would take the line from under its answer, so the wait is long.
                replyDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                return;
            }
        }
        passToken();
    }
    void handle(const MstpFrame& f) {
        if (f.dest != mac_ && f.dest != kMstpBroadcast) return;
        switch (f.type) {
            case 0:
                useToken();
                break;
            case 1:
                send(2, f.src);
                break;
            case 6:
            case 7:
                if (f.type == 6) {
                    std::lock_guard lock(mutex_);
                    fromPeer_.push_back(f);
                }
                if (waitingReply_ && f.src == peer_) {
                    waitingReply_ = false;
                    passToken();
                }
                break;
            default:
                break;
        }
    }
    // Cuts the octets read so far into frames; octets that start no frame are passed over.
    void split() {
        while (true) {
            size_t start = 0;
            while (start + 1 < buf_.size() && !(buf_[start] == 0x55 && buf_[start + 1] == 0xFF)) ++start;
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start));
            if (buf_.size() < kMstpHeaderLen) return;
            const size_t len = static_cast<size_t>(buf_[5]) << 8 | buf_[6];
            const size_t total = kMstpHeaderLen + (len ? len + 2 : 0);
            if (len > kMstpMaxData) {
                buf_.erase(buf_.begin());
                continue;
            }
            if (buf_.size() < total) return;
            std::vector<uint8_t> frame(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(total));
            {
                std::lock_guard lock(mutex_);
                line_.push_back(frame);
            }
            if (auto f = decodeMstpFrame(frame)) handle(*f);
        }
    }
    void run() {
        passToken();
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0) {
                uint8_t chunk[1024];
                const ssize_t n = ::read(fd_, chunk, sizeof chunk);
                if (n > 0) {
                    buf_.insert(buf_.end(), chunk, chunk + n);
                    split();
                }
            }
            if (waitingReply_ && std::chrono::steady_clock::now() > replyDeadline_) {
                waitingReply_ = false;
                passToken();
            }
        }
    }

    int fd_;
    uint8_t mac_;
    uint8_t peer_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> tokens_{0};
    std::thread thread_;
    std::vector<uint8_t> buf_;
    bool waitingReply_ = false;
    std::chrono::steady_clock::time_point replyDeadline_{};
    mutable std::mutex mutex_;
    std::deque<MstpFrame> script_;
    std::vector<MstpFrame> fromPeer_;
    std::vector<std::vector<uint8_t>> line_;
};

}  // namespace bacnet::testing
