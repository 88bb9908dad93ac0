/*
 * Opens, closes and finally removes a file through one std::fstream. The static factories either
 * open a stream first and hand it to the second constructor, or build a closed holder for a later
 * open(). Opening goes through OpenStream, which makes the stream's state match the outcome and
 * logs a failure. open_ and mode_ remember the last successful open, so open() can skip work when
 * the same mode is asked for again. The logger is held by reference and must outlive the holder.
 */
#include "foundation/util/ExtFile.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace qim::foundation {

template <ExtFileReopen kReopen>
BasicExtFile<kReopen>::BasicExtFile(std::string path, const AbsLogger& logger, bool deleteOnClose)
    : logger_(logger),
      stream_(std::make_unique<std::fstream>()),
      path_(std::move(path)),
      deleteOnClose_(deleteOnClose) {}

template <ExtFileReopen kReopen>
BasicExtFile<kReopen>::BasicExtFile(std::unique_ptr<std::fstream> stream, std::string path,
                                    const AbsLogger& logger, std::ios_base::openmode mode, bool deleteOnClose)
    : logger_(logger),
      stream_(stream ? std::move(stream) : std::make_unique<std::fstream>()),
      mode_(mode),
      open_(true),
      path_(std::move(path)),
      deleteOnClose_(deleteOnClose) {}

// Closing comes first so that buffered output is written and the handle released before the path
// is removed. Removal does not depend on the file having been opened: with deleteOnClose, a holder
// whose file never existed logs the warning.
template <ExtFileReopen kReopen>
BasicExtFile<kReopen>::~BasicExtFile() {
    if (stream_->rdbuf()->close() == nullptr) {
        stream_->setstate(std::ios_base::failbit);
    }
    if (deleteOnClose_ && std::remove(path_.c_str()) != 0) {
        logger_.warn("Failed to delete temporary file '" + path_ + "'");
    }
}

namespace {

bool OpenStream(std::fstream& stream, const std::string& path, std::ios_base::openmode mode,
                const AbsLogger& logger) {
    // A file buffer that is already open refuses to open again and stays open in its old mode, so
    // the refusal itself counts as a failure, not only a closed stream.
    const bool opened = stream.rdbuf()->open(path, mode) != nullptr;
    if (opened) {
        // Opening through the buffer leaves the stream's own flags alone, so an end-of-file or
        // fail bit from earlier use would make the next read or write fail.
        stream.clear();
    } else {
        stream.setstate(std::ios_base::failbit);
    }
    if (!opened || !stream.is_open()) {
        logger.error("Failed to open file '" + path + "'");
        return false;
    }
    return true;
}

}  // namespace

template <ExtFileReopen kReopen>
std::unique_ptr<BasicExtFile<kReopen>> BasicExtFile<kReopen>::Create(std::string path,
                                                                     std::ios_base::openmode mode,
                                                                     const AbsLogger& logger,
                                                                     bool deleteOnClose) {
    auto stream = std::make_unique<std::fstream>();
    if (!OpenStream(*stream, path, mode, logger)) {
        return nullptr;
    }
    return std::make_unique<BasicExtFile>(std::move(stream), std::move(path), logger, mode, deleteOnClose);
}

template <ExtFileReopen kReopen>
std::shared_ptr<BasicExtFile<kReopen>> BasicExtFile<kReopen>::CreateShared(std::string path,
                                                                           std::ios_base::openmode mode,
                                                                           const AbsLogger& logger,
                                                                           bool deleteOnClose) {
    return Create(std::move(path), mode, logger, deleteOnClose);
}

template <ExtFileReopen kReopen>
std::shared_ptr<BasicExtFile<kReopen>> BasicExtFile<kReopen>::CreateSharedClosed(std::string path,
                                                                                 const AbsLogger& logger,
                                                                                 bool deleteOnClose) {
    return std::make_shared<BasicExtFile>(std::move(path), logger, deleteOnClose);
}

template <ExtFileReopen kReopen>
bool BasicExtFile<kReopen>::open(std::ios_base::openmode mode) {
    if (open_ && mode_ == mode) {
        return true;
    }
    // Under CloseFirst the file is closed before the new mode is tried, so a failed reopen leaves
    // it closed with open_ false. Under Refuse this block is not compiled, and the buffer rejects
    // the second open while the file stays open in its old mode.
    if constexpr (kReopen == ExtFileReopen::CloseFirst) {
        if (stream_->is_open()) {
            close();
        }
    }
    if (!OpenStream(*stream_, path_, mode, logger_)) {
        return false;
    }
    mode_ = mode;
    open_ = true;
    return true;
}

template <ExtFileReopen kReopen>
void BasicExtFile<kReopen>::close() {
    if (stream_->rdbuf()->close() == nullptr) {
        stream_->setstate(std::ios_base::failbit);
    }
    // Cleared even when the close failed, so the next open() does not return early on a matching
    // mode_.
    open_ = false;
}

template <ExtFileReopen kReopen>
bool BasicExtFile<kReopen>::isOpen() const {
    return stream_->is_open();
}

template <ExtFileReopen kReopen>
std::string BasicExtFile<kReopen>::getAbsolutePath() const {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path_, ec);
    return ec ? path_ : absolute.string();
}

// The member bodies are visible only here and the header declares these instantiations extern, so
// another ExtFileReopen value needs its own line to link.
template class BasicExtFile<ExtFileReopen::Refuse>;
template class BasicExtFile<ExtFileReopen::CloseFirst>;

}  // namespace qim::foundation
