#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qim::logger {

// Writes whole lines to two streams (the console's standard output and standard error) from a thread
// of its own: a caller only appends its line to a queue, and the thread writes everything that has
// gathered since it last woke in one call per stream change. Lines keep the order in which they were
// handed over, across both streams.
//
// A line handed over with `now` set is written, together with everything queued before it, before
// write returns. The queue holds at most a bounded number of bytes: a caller that finds it full writes
// the queue and its line itself, so memory stays bounded and no line is dropped.
class ConsoleWriter {
public:
    static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 20;

    // Writes to the descriptors of the two streams; the streams must outlive the writer.
    ConsoleWriter(std::FILE* out, std::FILE* err, std::size_t capacity = kDefaultCapacity);
    // Writes what is queued and ends the thread.
    ~ConsoleWriter();
    ConsoleWriter(const ConsoleWriter&) = delete;
    ConsoleWriter& operator=(const ConsoleWriter&) = delete;

    // The writer of standard output and standard error shared by every console sink of the process. It
    // stops when the process exits normally (what is queued is written then); lines logged after that
    // are written at once.
    static ConsoleWriter& Process();

    // Hands over one line (without its end of line, which the writer adds).
    void write(std::string_view line, bool toErr, bool now);
    // Everything handed over before the call is written when it returns.
    void flush();
    // Writes what is queued and ends the thread; later lines are written at once. Idempotent.
    void stop();

private:
    // Consecutive lines of one stream, each with its end of line.
    struct Run {
        bool toErr = false;
        std::string text;
    };

    void run();
    // Takes what is queued and writes it, with the caller's line after it when one is given. Callers are
    // serialised by writeMutex_, so batches reach the streams in the order they left the queue.
    void writeQueued(const std::string_view* line, bool toErr);
    void emitText(bool toErr, std::string_view text);

    std::FILE* out_;
    std::FILE* err_;
    std::size_t capacity_;

    // Held while a batch is taken from the queue and written; taken before mutex_.
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Run> queue_;
    std::size_t queuedBytes_ = 0;
    bool waiting_ = false;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace qim::logger
