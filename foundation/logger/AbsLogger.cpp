#include "foundation/logger/AbsLogger.h"

#include <vector>

#include "foundation/logger/LineBuffer.h"

namespace qim::foundation {

namespace {

// Making a string stream (its locale and facets) costs more than most lines, so each thread keeps the
// streams of its finished statements. A statement logged while another is being built takes a stream
// of its own.
struct StreamPool {
    static constexpr std::size_t kKept = 8;
    // A stream that held a longer text is not kept, so that one long line does not stay in memory.
    static constexpr std::size_t kLongestKept = std::size_t{16} * 1024;
    std::vector<std::unique_ptr<std::ostringstream>> streams;
    StreamPool() = default;
    StreamPool(const StreamPool&) = delete;
    StreamPool& operator=(const StreamPool&) = delete;
    StreamPool(StreamPool&&) = delete;
    StreamPool& operator=(StreamPool&&) = delete;
    ~StreamPool();
};

// Trivially destructible, so still readable while the thread's other objects are destroyed: statements
// made then get streams of their own.
thread_local bool tPoolGone = false;
thread_local StreamPool tPool;

StreamPool::~StreamPool() { tPoolGone = true; }

std::unique_ptr<std::ostringstream> TakeStream() {
    if (tPoolGone || tPool.streams.empty()) {
        return std::make_unique<std::ostringstream>();
    }
    auto stream = std::move(tPool.streams.back());
    tPool.streams.pop_back();
    return stream;
}

void GiveBack(std::unique_ptr<std::ostringstream> stream, std::size_t textLength) {
    if (tPoolGone || tPool.streams.size() >= StreamPool::kKept || textLength > StreamPool::kLongestKept) {
        return;
    }
    // What a statement may have changed: its text, its state and its format.
    stream->str(std::string());
    stream->clear();
    stream->flags(std::ios_base::skipws | std::ios_base::dec);
    stream->precision(6);
    stream->width(0);
    stream->fill(' ');
    tPool.streams.push_back(std::move(stream));
}

}  // namespace

LoggerStream::LoggerStream(int level, const AbsLogger& logger) : logger_(&logger), level_(level) {
    if (logger.isLevelEnabled(level)) {
        stream_ = TakeStream();
    }
}

LoggerStream::LoggerStream(LoggerStream&& other) noexcept
    : stream_(std::move(other.stream_)), logger_(other.logger_), level_(other.level_) {
    other.logger_ = nullptr;
}

LoggerStream::~LoggerStream() {
    if (logger_ == nullptr || !stream_) {
        return;
    }
    std::string text = stream_->str();
    if (!text.empty()) {
        logger_->log(level_, text);
    }
    GiveBack(std::move(stream_), text.size());
}

void AbsLogger::logPieces(int level, std::span<const logger::LinePiece> pieces) const {
    if (!isLevelEnabled(level)) {
        return;
    }
    // Formatted into storage the thread keeps, so that a line costs no allocation.
    std::string own;
    std::string& text = logger::LineBuffer<logger::LinePiece>::Take(own);
    logger::LinePiece::Append(text, pieces);
    log(level, text);
    logger::LineBuffer<logger::LinePiece>::Done(text);
}

}  // namespace qim::foundation
