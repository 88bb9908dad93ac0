#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/base/BriefLock.h"
#include "foundation/logger/LinePiece.h"

namespace qim::logger {

// Writes whole lines to two streams (the console's standard output and standard error) from a thread
// of its own: a caller only appends its line to a queue, and the thread writes everything that has
// gathered since it last woke in one call per change of stream, whatever kinds of lines (text, pieces) it
// holds. The first ordinary line of an empty queue wakes the thread, which then lets the lines of the next 20
// ms gather behind it (or until half the queue's bound is reached) and writes them all at once; no other
// ordinary line wakes it. Lines keep the order in which they were handed over, across both streams.
//
// An urgent line (a warning and above) is written, together with everything queued before it, before
// write returns, unless the stream takes nothing for a few seconds: what is left of it then waits in the
// queue, and later urgent lines do not wait either until the stream takes bytes again. The queue holds at
// most a bounded number of bytes: an ordinary line that finds it full is dropped and counted, so that no
// caller waits for a console nobody reads (urgent lines have twice the room); the count goes out as a
// line of its own once the queue has room again. What is queued can be written from a signal handler
// (writeQueuedAtCrash), so that the lines before a crash are not lost with the process.
class ConsoleWriter {
public:
    static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 20;
    // The time by which ordinary lines gather (steady_clock's when none is given; tests step their own).
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // The monotonic clock in milliseconds by which an urgent line's caller and a crash's write give up
    // (CLOCK_MONOTONIC when none is given; tests move it across the points where 32 bits wrap). Called
    // from a signal handler: async-signal-safe.
    using Monotonic = std::int64_t (*)() noexcept;

    // Writes to the descriptors of the two streams; the streams must outlive the writer.
    ConsoleWriter(std::FILE* out, std::FILE* err, std::size_t capacity = kDefaultCapacity, Clock clock = {},
                  Monotonic monotonic = nullptr);
    // Writes what is queued and ends the thread, however long the streams take.
    ~ConsoleWriter();
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    // The writer of standard output and standard error shared by every console sink of the process. It
    // stops when the process exits normally (what is queued is written then); lines logged after that
    // are written at once.
    static ConsoleWriter& Process();
    // writeQueuedAtCrash on the process's writer, once per process: a later call (a second crash, the
    // abort that follows std::terminate) waits a moment for the first to finish and writes nothing.
    // Async-signal-safe; nothing to do when no console sink was ever made.
    static void WriteProcessQueueAtCrash() noexcept;

    // Hands over one line (without its end of line, which the writer adds). An urgent line is written
    // before the call returns (within a few seconds at most: a stalled stream holds no caller); an
    // ordinary one is queued, or dropped when the queue is full.
    void write(std::string_view line, bool toErr, bool urgent);
    // The same for a line made of the pieces one after the other, appended straight to the queue.
    void write(std::span<const std::string_view> pieces, bool toErr, bool urgent);
    // The same for a line of pieces that stay valid to the process's end (see LinePiece), head's then
    // rest's: an ordinary line waits in the queue as its pieces, which the writer's thread formats (or a
    // crash's write).
    void write(std::span<const LinePiece> head, std::span<const LinePiece> rest, bool toErr, bool urgent);
    // Everything handed over before the call is written when it returns.
    void flush();
    // Writes what is queued and ends the thread; later lines are written at once. Waits for the thread
    // only while its writes make progress, and at most a few seconds in all: a stream nobody reads does
    // not hold the caller (the process's exit). Idempotent.
    void stop();

    // Writes what the writer holds (the batch being written, from the first byte nobody handed to a write
    // yet, then the queue and the count of dropped lines) with async-signal-safe calls only, within a
    // bounded time. The batch is found without a lock: the write of it going on (another thread's) ends
    // first, and nothing of the batch is written by anyone else afterwards, so each byte is written once.
    // The queue is written only when its lock becomes free within a moment; the lock is kept, since the
    // process is about to end.
    void writeQueuedAtCrash() noexcept;

private:
    // Consecutive lines of one stream, each with its end of line. Without pieces, the text holds them
    // all; with pieces (the lines handed over unformatted, each line's end a piece of its own), the run's
    // bytes are those of its pieces, where each Elsewhere piece stands for the text's next bytes (text
    // lines among them).
    struct Run {
        bool toErr = false;
        std::string text;
        std::vector<LinePiece> pieces;
    };

    void run();
    // Queues a line of `size` bytes (append puts it at the end of the queue) or, when it is not to wait
    // in the queue, writes it at once (text gives the line).
    template <class Append, class Text>
    void handOver(std::size_t size, bool toErr, bool urgent, const Append& append, const Text& text);
    // Formats the batch's runs of pieces into text; by the holder of writeMutex_. False when a crash's
    // write took the batch over.
    bool formatBatch();
    // Takes what is queued and writes it, with the caller's line after it when one is given. Callers are
    // serialised by writeMutex_, so batches reach the streams in the order they left the queue.
    void writeQueued(const std::string_view* line, bool toErr);
    // An urgent line of a caller while the thread runs: written with what is queued, but within a bounded
    // time; what the stream did not take by then goes back to the front of the queue.
    void writeUrgent(std::string_view line, bool toErr);
    // Makes what is queued (with the line, when given) the batch to write, and moves the batch written
    // before into written; under both locks. False when a crash's write took the batch over (the line
    // then waits in the queue).
    bool takeBatch(const std::string_view* line, bool toErr, std::vector<Run>& written);
    // Appends the count of dropped lines to runs when there is one; under mutex_.
    void appendDropped(std::vector<Run>& runs);
    // Writes one run of the batch; false when a crash's write took the batch over.
    bool emitText(bool toErr, std::string_view text);
    // The batch's side of a crash's write, for the holder of writeMutex_: a change of the batch (or of
    // what of it was written) begins, false when a crash took the batch over; and ends, with nothing of
    // the batch written when it is new (reset).
    bool beginChange();
    void endChange(bool reset);
    // The batch's next size bytes are about to be written; false when a crash took the batch over. Then
    // the write ended with the batch written up to end.
    bool claim(std::size_t size);
    void release(std::size_t end);
    std::size_t claimed() const;
    // How long the batch being written has waited for its stream's next byte (0 when none is written).
    std::int64_t stalledFor(std::int64_t now) const;
    // Marks a batch being written, from its start, for stalledFor.
    class BlockedScope {
    public:
        explicit BlockedScope(ConsoleWriter& writer);
        ~BlockedScope();
        BlockedScope(const BlockedScope&) = delete;
        BlockedScope& operator=(const BlockedScope&) = delete;

    private:
        ConsoleWriter& writer_;
    };
    // Marks the holder of writeMutex_ (the thread's id), so that a crash's write on the same thread
    // knows that the write it interrupted never goes on.
    class HolderScope {
    public:
        explicit HolderScope(ConsoleWriter& writer);
        ~HolderScope();
        HolderScope(const HolderScope&) = delete;
        HolderScope& operator=(const HolderScope&) = delete;

    private:
        ConsoleWriter& writer_;
    };
    // A line of a process made by fork, in which the writer's thread does not exist.
    void writeInForkedChild(std::string_view line, bool toErr);
    bool inForkedChild() const;

    std::FILE* out_;
    std::FILE* err_;
    int outFd_;
    int errFd_;
    std::size_t capacity_;
    Clock clock_;
    Monotonic monotonic_;
    // The process generation (see fork) in which the thread was started.
    unsigned forkGeneration_;

    // Held while a batch is taken from the queue and written; taken before mutex_.
    std::timed_mutex writeMutex_;
    // Taken by every line handed over: a lock of one atomic step while nobody waits.
    foundation::BriefLock mutex_;
    std::condition_variable_any wake_;
    std::condition_variable_any ended_;
    std::vector<Run> queue_;
    std::size_t queuedBytes_ = 0;
    std::size_t dropped_ = 0;
    bool droppedUrgent_ = false;
    // An urgent line found its stream taking nothing; until a batch is written whole, none waits for it.
    bool stalled_ = false;
    bool waiting_ = false;
    bool stopped_ = false;
    // The thread takes what is queued; false once it ended (or never started), lines are then written by
    // their callers.
    bool threadRuns_ = false;
    bool joined_ = false;
    // The stop gave up on a thread whose stream takes nothing: later lines never wait for it.
    std::atomic<bool> abandoned_{false};

    // The batch being written by the holder of writeMutex_, changed only under both locks and between
    // beginChange and endChange; read by writeQueuedAtCrash without a lock.
    std::vector<Run> batch_;
    // The batch's bytes (over all its runs, in order) handed to a write so far, with the flags below in
    // its top bits: the holder is changing the batch, the holder is writing (the bytes it claimed), a
    // crash's write took the batch over (after which no claim and no change succeeds).
    static constexpr std::size_t kCrashed = ~(~std::size_t{0} >> 1);
    static constexpr std::size_t kChanging = kCrashed >> 1;
    static constexpr std::size_t kWriting = kCrashed >> 2;
    static constexpr std::size_t kOffset = kWriting - 1;
    std::atomic<std::size_t> claim_{0};
    // The batch's bytes the streams took; for a crash on the thread whose write it interrupted.
    std::atomic<std::size_t> written_{0};
    // The thread that holds writeMutex_, 0 when none.
    std::atomic<int> holder_{0};
    // On monotonic_, when the batch being written began or its stream last took bytes; kNotBlocked while
    // no batch is written. A stop and urgent callers wait for a stream only until it has taken nothing
    // for their bound, counted from here, so that a stream nobody reads holds a stop once, not per wait.
    static constexpr std::int64_t kNotBlocked = INT64_MIN;
    std::atomic<std::int64_t> blockedSince_{kNotBlocked};
    std::thread thread_;
};

}  // namespace qim::logger
