/*
 * Makes an answer's body in runs and hands it out in pieces no larger than the writer has room
 * for. next asks runs_ for a new run only once the last one is fully sent, and checks the bytes
 * handed out against the length when there is one; drain repeats it to the end. OfFile and After
 * only supply different runs. Nothing here locks, so one caller at a time reads a body.
 */
#include "apps/panel-server/shell/BodySource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace qim::panel {

namespace {

// What one read of a file takes.
constexpr std::size_t kFileRun = 64 * 1024;

// An open file descriptor, closed with its last owner.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

BodySource::BodySource(Runs runs, std::optional<std::uint64_t> length)
    : runs_(std::move(runs)), length_(length) {}

std::shared_ptr<BodySource> BodySource::OfFile(const std::string& path, std::shared_ptr<const void> keep) {
    // Wrapped at once, so a failed check below still closes the descriptor; the shared pointer
    // also keeps the lambda copyable, as std::function needs.
    auto file = std::make_shared<OpenFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (file->fd() < 0 || ::fstat(file->fd(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return nullptr;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    return std::make_shared<BodySource>(
        [file, keep = std::move(keep)](std::string& run) {
            const std::size_t at = run.size();
            run.resize(at + kFileRun);
            ssize_t n = -1;
            do {
                n = ::read(file->fd(), run.data() + at, kFileRun);
            } while (n < 0 && errno == EINTR);
            run.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            return n >= 0;
        },
        size);
}

std::shared_ptr<BodySource> BodySource::After(std::string head, Runs runs) {
    return std::make_shared<BodySource>(
        [head = std::move(head), runs = std::move(runs)](std::string& run) mutable {
            if (head.empty()) {
                return runs(run);
            }
            run += head;
            // Swapping frees the head's memory, which clear() need not do, and the empty head
            // sends later calls to runs.
            std::string().swap(head);
            return true;
        },
        std::nullopt);
}

bool BodySource::next(std::string_view& piece, std::size_t room) {
    piece = {};
    if (sent_ == run_.size() && !ended_) {
        run_.clear();
        sent_ = 0;
        if (!runs_(run_)) {
            return false;
        }
        ended_ = run_.empty();
    }
    piece = std::string_view(run_).substr(sent_, room);
    sent_ += piece.size();
    produced_ += piece.size();
    // With a length of 100, a piece that brings the total to 101 fails, and so does an empty piece
    // at 90; a file that grew or shrank after its size was taken ends that way.
    return !length_ || (produced_ <= *length_ && (!piece.empty() || produced_ == *length_));
}

bool BodySource::drain(std::string& body) {
    std::string_view piece;
    do {
        if (!next(piece, kFileRun)) {
            return false;
        }
        body += piece;
    } while (!piece.empty());
    return true;
}

}  // namespace qim::panel
