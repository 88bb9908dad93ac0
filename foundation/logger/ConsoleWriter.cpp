#include "foundation/logger/ConsoleWriter.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

namespace qim::logger {

namespace {

// Consecutive lines of one stream are one run, so that a batch costs one write per change of stream.
template <class Run>
void AppendLine(std::vector<Run>& runs, std::string_view line, bool toErr) {
    if (runs.empty() || runs.back().toErr != toErr) {
        runs.push_back(Run{toErr, {}});
    }
    runs.back().text.append(line);
    runs.back().text.push_back('\n');
}

// How long the writer lets lines gather once the first of a batch came: short beside what a reader of
// the console notices, long beside the time a busy program takes to log a line.
constexpr std::chrono::microseconds kGather{1000};

ConsoleWriter* processWriter = nullptr;

void StopProcessWriter() { processWriter->stop(); }

}  // namespace

ConsoleWriter::ConsoleWriter(std::FILE* out, std::FILE* err, std::size_t capacity)
    : out_(out), err_(err), capacity_(capacity) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Without a thread of its own every line is written by its caller.
        stopped_ = true;
    }
}

ConsoleWriter::~ConsoleWriter() { stop(); }

ConsoleWriter& ConsoleWriter::Process() {
    // Never destroyed: static objects destroyed after the stop may still log, and those lines are then
    // written at once.
    static ConsoleWriter& writer = *[] {
        processWriter = new ConsoleWriter(stdout, stderr);
        std::atexit(&StopProcessWriter);
        return processWriter;
    }();
    return writer;
}

void ConsoleWriter::write(std::string_view line, bool toErr, bool now) {
    {
        std::unique_lock lock(mutex_);
        if (!now && !stopped_ && queuedBytes_ + line.size() < capacity_) {
            const bool belowHalf = queuedBytes_ < capacity_ / 2;
            AppendLine(queue_, line, toErr);
            queuedBytes_ += line.size() + 1;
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
    writeQueued(&line, toErr);
}

void ConsoleWriter::flush() { writeQueued(nullptr, false); }

void ConsoleWriter::stop() {
    bool join = false;
    {
        std::lock_guard lock(mutex_);
        join = !stopped_;
        stopped_ = true;
    }
    if (join && thread_.joinable()) {
        wake_.notify_one();
        thread_.join();
    }
    flush();
}

void ConsoleWriter::run() {
    std::unique_lock lock(mutex_);
    while (!stopped_ || !queue_.empty()) {
        if (queue_.empty()) {
            waiting_ = true;
            wake_.wait(lock);
            waiting_ = false;
            continue;
        }
        // Lines come in bursts (a request's traffic lines, an uplink's): a moment's wait lets them gather,
        // so that a busy program costs one write and one wake-up per moment rather than per line. Callers
        // do not wake the writer meanwhile; a stop or a full queue ends the wait.
        wake_.wait_for(lock, kGather, [this] { return stopped_ || queuedBytes_ >= capacity_ / 2; });
        lock.unlock();
        flush();
        lock.lock();
    }
}

void ConsoleWriter::writeQueued(const std::string_view* line, bool toErr) {
    std::lock_guard writing(writeMutex_);
    std::vector<Run> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        queuedBytes_ = 0;
    }
    if (line != nullptr) {
        AppendLine(batch, *line, toErr);
    }
    for (const auto& run : batch) {
        emitText(run.toErr, run.text);
    }
}

void ConsoleWriter::emitText(bool toErr, std::string_view text) {
    std::FILE* stream = toErr ? err_ : out_;
    // What others left in the stream's buffer goes first, and nobody writes through it meanwhile.
    ::flockfile(stream);
    std::fflush(stream);
    const int fd = ::fileno(stream);
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, 100);
        } else {
            break;  // the stream is gone: the rest cannot be written anywhere
        }
    }
    ::funlockfile(stream);
}

}  // namespace qim::logger
