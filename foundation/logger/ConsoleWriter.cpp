#include "foundation/logger/ConsoleWriter.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace qim::logger {

namespace {

std::size_t LineSize(std::span<const std::string_view> pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces) {
        size += piece.size();
    }
    return size;
}

// Consecutive lines of one stream are one run, whatever their kinds (text, pieces), so that a batch costs
// one write per change of stream. An empty run (the storage kept from the batch before) takes the line
// whatever its stream.
template <class Run>
Run& RunFor(std::vector<Run>& runs, bool toErr) {
    if (!runs.empty()) {
        Run& last = runs.back();
        if (last.toErr == toErr || (last.text.empty() && last.pieces.empty())) {
            last.toErr = toErr;
            return last;
        }
    }
    runs.push_back(Run{toErr, {}, {}});
    return runs.back();
}

template <class Run>
void AppendLine(std::vector<Run>& runs, std::span<const std::string_view> pieces, bool toErr) {
    Run& run = RunFor(runs, toErr);
    std::string& text = run.text;
    const std::size_t size = LineSize(pieces) + 1;
    std::size_t at = text.size();
    text.resize(at + size);
    for (const std::string_view piece : pieces) {
        std::memcpy(text.data() + at, piece.data(), piece.size());
        at += piece.size();
    }
    text[at] = '\n';
    if (!run.pieces.empty()) {
        // Among lines of pieces: the line stands in the text, after the text lines before it.
        LinePiece& last = run.pieces.back();
        if (const std::size_t before = last.elsewhere(); before != LinePiece::kNotElsewhere) {
            last = LinePiece::Elsewhere(before + size);
        } else {
            run.pieces.push_back(LinePiece::Elsewhere(size));
        }
    }
}

template <class Run>
void AppendLine(std::vector<Run>& runs, std::string_view line, bool toErr) {
    AppendLine(runs, std::span<const std::string_view>(&line, 1), toErr);
}

constexpr LinePiece kLineEnd("\n");

// The queue's room a line of pieces takes: its pieces and its end.
std::size_t QueuedSize(std::span<const LinePiece> head, std::span<const LinePiece> rest) {
    return (head.size() + rest.size() + 1) * sizeof(LinePiece);
}

template <class Run>
void AppendLine(std::vector<Run>& runs, std::span<const LinePiece> head, std::span<const LinePiece> rest,
                bool toErr) {
    // Mostly the line joins the run of the line before it.
    Run& run = !runs.empty() && runs.back().toErr == toErr ? runs.back() : RunFor(runs, toErr);
    std::vector<LinePiece>& queued = run.pieces;
    // The run's text lines so far stand before the line's pieces.
    const bool textBefore = queued.empty() && !run.text.empty();
    const std::size_t size = queued.size() + head.size() + rest.size() + 1 + (textBefore ? 1 : 0);
    if (size > queued.capacity()) {
        queued.reserve(std::max(size, 2 * queued.capacity()));
    }
    if (textBefore) {
        queued.push_back(LinePiece::Elsewhere(run.text.size()));
    }
    for (const LinePiece& piece : head) {
        queued.push_back(piece);
    }
    for (const LinePiece& piece : rest) {
        queued.push_back(piece);
    }
    queued.push_back(kLineEnd);
}

// Each piece of a run's bytes in order: its text alone, or its pieces, where an Elsewhere piece gives the
// text's next bytes. Async-signal-safe (take permitting).
template <class Run, class Take>
void ForEachView(const Run& run, const Take& take) {
    if (run.pieces.empty()) {
        take(std::string_view(run.text));
        return;
    }
    LinePiece::Digits digits;
    std::size_t at = 0;
    for (const LinePiece& piece : run.pieces) {
        if (const std::size_t size = piece.elsewhere(); size != LinePiece::kNotElsewhere) {
            take(std::string_view(run.text.data() + at, size));
            at += size;
        } else {
            take(piece.view(digits));
        }
    }
}

std::string Joined(std::span<const std::string_view> pieces) {
    std::string line;
    line.reserve(LineSize(pieces));
    for (const std::string_view piece : pieces) {
        line.append(piece);
    }
    return line;
}

std::string Joined(std::span<const LinePiece> head, std::span<const LinePiece> rest) {
    std::string line;
    line.reserve(LinePiece::MaxSize(head) + LinePiece::MaxSize(rest));
    LinePiece::Append(line, head);
    LinePiece::Append(line, rest);
    return line;
}

// The storage of a batch's first run is kept for the next queue up to this size, so that the lines of a
// busy moment do not make the string grow again (a copy of all of it) under the lock every batch.
constexpr std::size_t kKeptRun = std::size_t{256} << 10;

// How long the writer lets ordinary lines gather once the first of a batch came: short beside what a
// reader of the console notices, long enough that a program logging every request (two traffic lines per
// Modbus request, one per uplink) costs its reader (the journal, on the same cores) a few wake-ups a
// second rather than one per line or per millisecond.
constexpr std::chrono::milliseconds kGather{20};

// A stop waits for the thread while its stream takes bytes, but gives up on one that took nothing for
// kStopStallMs (a pipe nobody reads), and on a slow one after kStopLimitMs in all.
constexpr std::int64_t kStopStallMs = 2000;
constexpr std::int64_t kStopLimitMs = 10000;
constexpr std::chrono::milliseconds kStopCheck{100};

// How long an urgent line's caller waits for a stream that takes nothing (a pipe nobody reads) before it
// leaves the rest to the writer's thread; until the stream takes bytes again, later urgent lines wait in
// the queue, which they may fill up to kUrgentBound times its ordinary bound.
constexpr std::int64_t kUrgentStallMs = 2000;
constexpr std::size_t kUrgentBound = 2;
// How often an urgent caller waiting for the stream looks whether it has taken nothing for as long
// already (in another caller's wait, or before the stop), so that the waits of one stalled stream do not
// add up.
constexpr std::chrono::milliseconds kUrgentCheck{50};

// At a crash: how long the queue's lock, held by another thread, may take to come free (its holders keep
// it for a moment), and how long the streams may take what is written (a write of the batch going on
// included).
constexpr std::int64_t kCrashLockWaitMs = 50;
constexpr std::int64_t kCrashWriteMs = 2000;

// The line that counts what a full queue dropped, with its end of line.
constexpr std::string_view kDroppedStart = "[WARN] [console] ";
constexpr std::string_view kDroppedEnd = " lines below WARN dropped: the console output was full\n";
// Once urgent lines were dropped too (they filled their room while the stream took nothing).
constexpr std::string_view kDroppedAnyEnd = " lines dropped: the console output was full\n";
constexpr std::size_t kDroppedMax = kDroppedStart.size() + 20 + kDroppedEnd.size();
using DroppedBuffer = std::array<char, kDroppedMax>;

// Without allocating, so that a signal handler can use it.
std::string_view FormatDropped(DroppedBuffer& buffer, std::size_t count, bool urgentToo) {
    const std::string_view tail = urgentToo ? kDroppedAnyEnd : kDroppedEnd;
    char* end = std::copy(kDroppedStart.begin(), kDroppedStart.end(), buffer.data());
    end = std::to_chars(end, buffer.data() + buffer.size(), count).ptr;
    end = std::copy(tail.begin(), tail.end(), end);
    return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

std::atomic<ConsoleWriter*> processWriter{nullptr};
// 0 until a crash writes the process's queue, 1 while it does, 2 once it did.
std::atomic<int> crashWrite{0};
static_assert(std::atomic<ConsoleWriter*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::size_t>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "the writer's state is read inside a signal handler");

// Counts the forks this process descends from: a writer made before the latest one has no thread here.
std::atomic<unsigned> forkGeneration{0};

// The console's streams are held across a fork, so that the child does not get one locked by a thread
// it does not have (the writer's flush of what others left in them), which its exit would wait for.
extern "C" void OnForkPrepare() {
    ::flockfile(stdout);
    ::flockfile(stderr);
}

extern "C" void OnForkParent() {
    ::funlockfile(stderr);
    ::funlockfile(stdout);
}

extern "C" void OnForkChild() {
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
    OnForkParent();
}

void StopProcessWriter() { processWriter.load()->stop(); }

// The monotonic clock of the urgent and crash paths, in milliseconds since the boot: async-signal-safe,
// and in 64 bits, since a board's uptime passes 2^31 ms (24.9 days) and 2^32 ms (49.7 days).
std::int64_t MonotonicNowMs() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The crash path's pause between two tries of a lock: async-signal-safe.
void SleepOneMs() {
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
}

// The calling thread's id: async-signal-safe.
int CurrentThreadId() { return static_cast<int>(::gettid()); }

template <class Mutex>
bool TryLockFor(Mutex& mutex, std::int64_t limitMs, ConsoleWriter::Monotonic now) {
    const std::int64_t deadline = now() + limitMs;
    while (!mutex.try_lock()) {
        if (now() >= deadline) {
            return false;
        }
        SleepOneMs();
    }
    return true;
}

// Writes text before the deadline, in pieces no larger than a pipe takes whole once poll says it has
// room, so that a stream nobody reads cannot hold a crashing process or a caller; false when the time is
// up or the stream is gone, with text left at what was not written.
bool WriteBefore(int fd, std::string_view& text, std::int64_t deadlineMs, ConsoleWriter::Monotonic now) {
    while (!text.empty()) {
        const std::int64_t left = deadlineMs - now();
        if (left <= 0) {
            return false;
        }
        pollfd ready{fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        // A pipe without a reader reports an error: writing to it would end the process by SIGPIPE.
        if (polled <= 0 || (ready.revents & (POLLERR | POLLNVAL)) != 0) {
            return false;
        }
        const ssize_t written = ::write(fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
    }
    return true;
}

// A crash's text for one stream, gathered into writes of a pipe's atomic size (as WriteBefore cuts them)
// after what the thread wrote already is skipped; async-signal-safe. Once a write fails (the time is up,
// the stream is gone), nothing more is written.
class CrashText {
public:
    CrashText(int fd, std::int64_t deadlineMs, ConsoleWriter::Monotonic now)
        : fd_(fd), deadlineMs_(deadlineMs), now_(now) {}

    void add(std::string_view text, std::size_t& skip) {
        const std::size_t skipped = std::min(skip, text.size());
        text.remove_prefix(skipped);
        skip -= skipped;
        while (!text.empty() && written_) {
            const std::size_t taken = std::min(text.size(), buffer_.size() - used_);
            std::memcpy(buffer_.data() + used_, text.data(), taken);
            used_ += taken;
            text.remove_prefix(taken);
            if (used_ == buffer_.size()) {
                flush();
            }
        }
    }
    // False once a write failed.
    bool flush() {
        if (used_ > 0 && written_) {
            std::string_view rest(buffer_.data(), used_);
            written_ = WriteBefore(fd_, rest, deadlineMs_, now_);
        }
        used_ = 0;
        return written_;
    }

private:
    int fd_;
    std::int64_t deadlineMs_;
    ConsoleWriter::Monotonic now_;
    std::array<char, PIPE_BUF> buffer_{};
    std::size_t used_ = 0;
    bool written_ = true;
};

}  // namespace

ConsoleWriter::ConsoleWriter(std::FILE* out, std::FILE* err, std::size_t capacity, Clock clock,
                             Monotonic monotonic)
    : out_(out),
      err_(err),
      outFd_(::fileno(out)),
      errFd_(::fileno(err)),
      capacity_(capacity),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      monotonic_(monotonic != nullptr ? monotonic : &MonotonicNowMs),
      forkGeneration_(forkGeneration.load()) {
    // A process made by fork has none of its parent's threads: its writers write every line at once.
    static const bool forkHandled = ::pthread_atfork(&OnForkPrepare, &OnForkParent, &OnForkChild) == 0;
    static_cast<void>(forkHandled);
    // The thread takes no signal sent to the process: the stop and crash handlers run on the program's
    // own threads, where they may write what this thread holds.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    threadRuns_ = true;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Without a thread of its own every line is written by its caller.
        threadRuns_ = false;
        stopped_ = true;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ConsoleWriter::~ConsoleWriter() {
    if (inForkedChild()) {
        if (thread_.joinable()) {
            thread_.detach();  // the thread is the parent's: there is nothing to join here
        }
        return;
    }
    stop();
    // A stop that gave up: this writer's streams are its owner's, who waits for them.
    if (thread_.joinable()) {
        thread_.join();
    }
}

ConsoleWriter& ConsoleWriter::Process() {
    // Never destroyed: static objects destroyed after the stop may still log, and those lines are then
    // written at once.
    static ConsoleWriter& writer = *[] {
        auto* created = new ConsoleWriter(stdout, stderr);
        processWriter.store(created);
        std::atexit(&StopProcessWriter);
        return created;
    }();
    return writer;
}

void ConsoleWriter::WriteProcessQueueAtCrash() noexcept {
    int expected = 0;
    if (!crashWrite.compare_exchange_strong(expected, 1)) {
        // Another thread's end writes the queue, or this thread's own did (std::terminate, then abort).
        const std::int64_t deadline = MonotonicNowMs() + kCrashWriteMs + 2 * kCrashLockWaitMs;
        while (crashWrite.load() != 2 && MonotonicNowMs() < deadline) {
            SleepOneMs();
        }
        return;
    }
    if (ConsoleWriter* writer = processWriter.load()) {
        writer->writeQueuedAtCrash();
    }
    crashWrite.store(2);
}

void ConsoleWriter::write(std::string_view line, bool toErr, bool urgent) {
    write(std::span<const std::string_view>(&line, 1), toErr, urgent);
}

void ConsoleWriter::write(std::span<const std::string_view> pieces, bool toErr, bool urgent) {
    handOver(
        LineSize(pieces) + 1, toErr, urgent, [&] { AppendLine(queue_, pieces, toErr); },
        [&] { return Joined(pieces); });
}

void ConsoleWriter::write(std::span<const LinePiece> head, std::span<const LinePiece> rest, bool toErr,
                          bool urgent) {
    handOver(
        QueuedSize(head, rest), toErr, urgent, [&] { AppendLine(queue_, head, rest, toErr); },
        [&] { return Joined(head, rest); });
}

template <class Append, class Text>
void ConsoleWriter::handOver(std::size_t size, bool toErr, bool urgent, const Append& append,
                             const Text& text) {
    if (inForkedChild()) {
        writeInForkedChild(text(), toErr);
        return;
    }
    {
        std::unique_lock lock(mutex_);
        if (threadRuns_ && urgent && !stalled_) {
            lock.unlock();
            writeUrgent(text(), toErr);
            return;
        }
        if (threadRuns_) {
            const std::size_t needed = size + (dropped_ > 0 ? kDroppedMax : 0);
            if (queuedBytes_ + needed > (urgent ? kUrgentBound * capacity_ : capacity_)) {
                // The thread is far behind (a stream that takes nothing): the line goes, counted, rather
                // than hold up a thread that serves.
                ++dropped_;
                droppedUrgent_ = droppedUrgent_ || urgent;
                return;
            }
            const bool belowHalf = queuedBytes_ < capacity_ / 2;
            if (dropped_ > 0) {
                appendDropped(queue_);
            }
            append();
            queuedBytes_ += size;
            // Only a writer that sleeps needs the wake-up, or one letting lines gather once the queue is
            // half full: a busy one takes the line with its next batch.
            if (waiting_ || (belowHalf && queuedBytes_ >= capacity_ / 2)) {
                waiting_ = false;
                lock.unlock();
                wake_.notify_one();
            }
            return;
        }
    }
    // No thread (any more): the caller writes the line itself.
    const std::string joined = text();
    const std::string_view line = joined;
    writeQueued(&line, toErr);
}

void ConsoleWriter::writeUrgent(std::string_view line, bool toErr) {
    const std::int64_t deadline = monotonic_() + kUrgentStallMs;
    std::unique_lock writing(writeMutex_, std::defer_lock);
    while (!abandoned_.load() && !writing.try_lock_for(kUrgentCheck)) {
        const std::int64_t now = monotonic_();
        if (now >= deadline || stalledFor(now) >= kUrgentStallMs) {
            break;
        }
    }
    std::unique_lock lock(mutex_);
    if (!writing.owns_lock()) {
        // The thread has been writing for as long to a stream that takes nothing: the line joins the queue.
        stalled_ = true;
        lock.unlock();
        write(line, toErr, true);
        return;
    }
    const HolderScope holder(*this);
    std::vector<Run> previous;
    const bool taken = takeBatch(&line, toErr, previous);
    lock.unlock();
    if (!taken || !formatBatch()) {
        return;  // a crash's write has the batch
    }
    const BlockedScope blocked(*this);
    for (std::size_t at = 0; at < batch_.size(); ++at) {
        Run& run = batch_[at];
        const std::size_t from = claimed();
        if (!claim(run.text.size())) {
            return;
        }
        std::string_view rest = run.text;
        const bool whole = WriteBefore(run.toErr ? errFd_ : outFd_, rest, deadline, monotonic_);
        written_.fetch_add(run.text.size() - rest.size());
        release(from + run.text.size() - rest.size());
        blockedSince_.store(monotonic_());
        if (!whole) {
            // What the stream did not take goes back to the front of the queue, for the thread.
            lock.lock();
            if (beginChange()) {
                run.text.erase(0, run.text.size() - rest.size());
                std::vector<Run> back(
                    std::make_move_iterator(batch_.begin() + static_cast<std::ptrdiff_t>(at)),
                    std::make_move_iterator(batch_.end()));
                for (const auto& r : back) {
                    queuedBytes_ += r.text.size();
                }
                queue_.insert(queue_.begin(), std::make_move_iterator(back.begin()),
                              std::make_move_iterator(back.end()));
                batch_.clear();
                endChange(true);
            }
            stalled_ = true;
            waiting_ = false;
            lock.unlock();
            wake_.notify_one();
            return;
        }
    }
    lock.lock();
    stalled_ = false;
    lock.unlock();
}

void ConsoleWriter::flush() {
    if (!inForkedChild()) {
        writeQueued(nullptr, false);
    }
}

void ConsoleWriter::stop() {
    if (inForkedChild()) {
        return;
    }
    std::unique_lock lock(mutex_);
    stopped_ = true;
    if (abandoned_.load()) {
        return;
    }
    wake_.notify_one();
    const std::int64_t start = monotonic_();
    while (threadRuns_) {
        // The stall is counted from the stream's last byte, not from the stop: an urgent caller that
        // already waited for it leaves the stop nothing more to wait.
        const std::int64_t now = monotonic_();
        if (stalledFor(now) >= kStopStallMs || now - start >= kStopLimitMs) {
            // The thread stays blocked in its write; the process may end without it.
            abandoned_.store(true);
            return;
        }
        ended_.wait_for(lock, kStopCheck);
    }
    const bool join = !joined_ && thread_.joinable();
    joined_ = true;
    lock.unlock();
    if (join) {
        thread_.join();
    }
    flush();
}

void ConsoleWriter::run() {
    // Named, so that a look at the process's threads (top -H, /proc) tells the console's cost apart.
    ::pthread_setname_np(::pthread_self(), "console");
    std::unique_lock lock(mutex_);
    while (!stopped_ || queuedBytes_ > 0) {
        if (queuedBytes_ == 0) {
            waiting_ = true;
            wake_.wait(lock);
            waiting_ = false;
            continue;
        }
        // The first line of an empty queue woke the writer: the lines of the next moment gather behind it,
        // so that a busy program costs one write and one wake-up per moment rather than per line. Callers
        // do not wake the writer meanwhile; a stop or a full batch (half the queue's bound) ends the wait.
        const auto due = clock_() + kGather;
        for (auto now = clock_(); now < due && !stopped_ && queuedBytes_ < capacity_ / 2; now = clock_()) {
            wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(due - now, kGather));
        }
        lock.unlock();
        flush();
        lock.lock();
    }
    threadRuns_ = false;
    ended_.notify_all();
}

void ConsoleWriter::writeQueued(const std::string_view* line, bool toErr) {
    std::unique_lock writing(writeMutex_, std::defer_lock);
    if (!abandoned_.load()) {
        writing.lock();
    } else if (!writing.try_lock()) {
        return;  // the thread still holds the streams after a stop that gave up on them
    }
    const HolderScope holder(*this);
    std::vector<Run> written;
    {
        std::lock_guard lock(mutex_);
        if (!takeBatch(line, toErr, written)) {
            return;  // a crash's write has the batch and, once it has the lock, the queue
        }
    }
    if (!formatBatch()) {
        return;
    }
    {
        const BlockedScope blocked(*this);
        for (const auto& run : batch_) {
            if (!emitText(run.toErr, run.text)) {
                return;
            }
        }
    }
    std::lock_guard lock(mutex_);
    stalled_ = false;
}

bool ConsoleWriter::takeBatch(const std::string_view* line, bool toErr, std::vector<Run>& written) {
    appendDropped(queue_);
    if (line != nullptr) {
        AppendLine(queue_, *line, toErr);
    }
    if (!beginChange()) {
        return false;
    }
    // The batch written last is freed outside the lock, once the next one is taken; the storage of its
    // first run gathers the next lines.
    written.swap(batch_);
    batch_.swap(queue_);
    endChange(true);
    queuedBytes_ = 0;
    if (!written.empty() && written.front().text.capacity() <= kKeptRun &&
        written.front().pieces.capacity() * sizeof(LinePiece) <= kKeptRun) {
        written.front().text.clear();
        written.front().pieces.clear();
        queue_.push_back(std::move(written.front()));
    }
    return true;
}

bool ConsoleWriter::formatBatch() {
    // Formatted outside the locks (only the holder of writeMutex_ changes the batch), then put in place
    // for a crash's write that reads the batch meanwhile: both forms give the same bytes.
    for (Run& run : batch_) {
        if (run.pieces.empty()) {
            continue;
        }
        std::string text;
        text.reserve(LinePiece::MaxSize(run.pieces));
        LinePiece::Append(text, run.pieces, run.text);
        if (!beginChange()) {
            return false;
        }
        run.text.swap(text);
        run.pieces.clear();
        endChange(false);
    }
    return true;
}

void ConsoleWriter::appendDropped(std::vector<Run>& runs) {
    if (dropped_ == 0) {
        return;
    }
    DroppedBuffer buffer;
    std::string_view text = FormatDropped(buffer, dropped_, droppedUrgent_);
    text.remove_suffix(1);
    AppendLine(runs, text, false);
    if (&runs == &queue_) {
        queuedBytes_ += text.size() + 1;
    }
    dropped_ = 0;
    droppedUrgent_ = false;
}

bool ConsoleWriter::emitText(bool toErr, std::string_view text) {
    std::FILE* stream = toErr ? err_ : out_;
    // What others left in the stream's buffer goes first. The stream's lock is not kept for the write:
    // the process's exit flushes every stream under its lock, and must not wait for one nobody reads.
    std::fflush(stream);
    // Claimed after the flush, which may wait for another holder of the stream's lock: a crash's write
    // meanwhile writes the run itself.
    const std::size_t end = claimed() + text.size();
    if (!claim(text.size())) {
        return false;
    }
    const int fd = toErr ? errFd_ : outFd_;
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
            written_.fetch_add(static_cast<std::size_t>(written));
            blockedSince_.store(monotonic_());
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, 100);
        } else {
            // The stream is gone: the rest cannot be written anywhere, nor at a crash.
            break;
        }
    }
    release(end);
    return true;
}

bool ConsoleWriter::beginChange() {
    std::size_t expected = claim_.load(std::memory_order_relaxed) & kOffset;
    return claim_.compare_exchange_strong(expected, expected | kChanging, std::memory_order_acquire);
}

void ConsoleWriter::endChange(bool reset) {
    if (reset) {
        written_.store(0);
        claim_.fetch_and(kCrashed, std::memory_order_release);
    } else {
        claim_.fetch_and(~kChanging, std::memory_order_release);
    }
}

bool ConsoleWriter::claim(std::size_t size) {
    std::size_t expected = claim_.load(std::memory_order_relaxed) & kOffset;
    return claim_.compare_exchange_strong(expected, (expected + size) | kWriting, std::memory_order_acquire);
}

void ConsoleWriter::release(std::size_t end) {
    // A crash's write waits for this: its flag stays.
    std::size_t state = claim_.load(std::memory_order_relaxed);
    while (!claim_.compare_exchange_weak(state, (state & kCrashed) | end, std::memory_order_release)) {
    }
}

std::size_t ConsoleWriter::claimed() const { return claim_.load(std::memory_order_relaxed) & kOffset; }

std::int64_t ConsoleWriter::stalledFor(std::int64_t now) const {
    const std::int64_t since = blockedSince_.load();
    return since == kNotBlocked ? 0 : now - since;
}

ConsoleWriter::BlockedScope::BlockedScope(ConsoleWriter& writer) : writer_(writer) {
    writer_.blockedSince_.store(writer_.monotonic_());
}

ConsoleWriter::BlockedScope::~BlockedScope() { writer_.blockedSince_.store(kNotBlocked); }

ConsoleWriter::HolderScope::HolderScope(ConsoleWriter& writer) : writer_(writer) {
    writer_.holder_.store(CurrentThreadId());
}

ConsoleWriter::HolderScope::~HolderScope() { writer_.holder_.store(0); }

void ConsoleWriter::writeInForkedChild(std::string_view line, bool toErr) {
    std::string text(line);
    text.push_back('\n');
    const int fd = toErr ? errFd_ : outFd_;
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written > 0) {
            rest.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno != EINTR) {
            return;
        }
    }
}

bool ConsoleWriter::inForkedChild() const {
    return forkGeneration.load(std::memory_order_relaxed) != forkGeneration_;
}

void ConsoleWriter::writeQueuedAtCrash() noexcept {
    if (inForkedChild()) {
        return;  // a child's lines were written at once
    }
    const std::int64_t deadline = monotonic_() + kCrashWriteMs;
    // From now on nobody changes the batch or begins a write of it. A change or a write going on in
    // another thread ends in a moment (a write to a stream that takes it): the batch is written from
    // where it ended. This thread's own, which the crash interrupted, never goes on: a change leaves the
    // batch unreadable, a write is taken up from what the stream took.
    std::size_t state = claim_.fetch_or(kCrashed, std::memory_order_acq_rel);
    const bool own = holder_.load() == CurrentThreadId();
    while (!own && (state & (kChanging | kWriting)) != 0 && monotonic_() < deadline) {
        SleepOneMs();
        state = claim_.load(std::memory_order_acquire);
    }
    const auto writeRuns = [&](const std::vector<Run>& runs, std::size_t skip) {
        for (const auto& run : runs) {
            // A run of pieces is formatted here as the thread would have, a buffer at a time.
            CrashText text(run.toErr ? errFd_ : outFd_, deadline, monotonic_);
            ForEachView(run, [&](std::string_view view) { text.add(view, skip); });
            if (!text.flush()) {
                return false;
            }
        }
        return true;
    };
    if ((state & kChanging) == 0 &&
        !writeRuns(batch_, (state & kWriting) != 0 ? written_.load() : state & kOffset)) {
        return;
    }
    // Without this lock the queue may be changing: nothing of it can be read.
    if (!TryLockFor(mutex_, kCrashLockWaitMs, monotonic_) || !writeRuns(queue_, 0)) {
        return;
    }
    if (dropped_ > 0) {
        DroppedBuffer buffer;
        std::string_view text = FormatDropped(buffer, dropped_, droppedUrgent_);
        WriteBefore(outFd_, text, deadline, monotonic_);
    }
}

}  // namespace qim::logger
