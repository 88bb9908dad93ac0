#include "foundation/logger/ConsoleWriter.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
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
            AppendLine(queue_, line, toErr);
            queuedBytes_ += line.size() + 1;
            // Only a writer that sleeps needs the wake-up: a busy one takes the line with its next batch.
            if (waiting_) {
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
