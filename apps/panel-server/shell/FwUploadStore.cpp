/*
 * Writes an upload's chunks into an already opened file and records failure as a state for later
 * readers. A guarded upload needs authorisedBy() first, then write() for each chunk and finish()
 * at the end. The latter two check the token's generation again and do nothing unless the state is
 * still Stored. The reserved room shrinks with the chunks written, and the destructor gives back
 * the rest.
 */
#include "apps/panel-server/shell/FwUploadStore.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "apps/panel-server/shell/Gates.h"
#include "apps/panel-server/shell/JwtManager.h"

namespace qim::panel {

// The state is read from file_, not from the parameter, which has been moved from by then; file_
// must therefore stay declared before state_.
FwUploadStore::FwUploadStore(std::shared_ptr<ExtFile> file, const JwtManager* jwt, std::uint64_t reserved,
                             Release release)
    : file_(std::move(file)),
      state_(!file_            ? State::NotCreated
             : file_->isOpen() ? State::Stored
                               : State::NotOpen),
      jwt_(jwt),
      reserved_(reserved),
      release_(std::move(release)) {}

FwUploadStore::~FwUploadStore() { giveBack(reserved_); }

void FwUploadStore::giveBack(std::uint64_t bytes) {
    // The cap keeps the unsigned counter from wrapping: with 100 reserved, two chunks of 60 give
    // back 60 and then 40, and the destructor nothing.
    bytes = std::min(bytes, reserved_);
    reserved_ -= bytes;
    if (bytes > 0 && release_) {
        release_(bytes);
    }
}

void FwUploadStore::authorisedBy(const std::string& authorization) {
    if (jwt_ == nullptr) {
        return;
    }
    const auto token = AuthCheckMiddleware::BearerToken(authorization);
    const auto grant = token ? jwt_->verify(*token, false) : std::nullopt;
    if (!grant) {
        // A token that no longer holds is as good as one ended now.
        state_ = State::TokenEnded;
        file_.reset();
        return;
    }
    generation_ = grant->generation;
}

bool FwUploadStore::tokenHolds() {
    if (state_ == State::TokenEnded) {
        return false;
    }
    if (jwt_ == nullptr || !generation_ || jwt_->isCurrent(*generation_)) {
        return true;
    }
    state_ = State::TokenEnded;
    file_.reset();  // the temporary file goes with its last holder
    return false;
}

void FwUploadStore::write(const char* data, std::size_t size) {
    if (!tokenHolds() || state_ != State::Stored) {
        return;
    }
    auto& stream = file_->stream();
    // Cleared so that writeError_ cannot pick up an error number left by an earlier call.
    errno = 0;
    stream.write(data, static_cast<std::streamsize>(size));
    if (stream.bad()) {
        state_ = State::WriteFailed;
        writeError_ = errno;
        return;
    }
    giveBack(size);
}

void FwUploadStore::finish() {
    if (!tokenHolds() || state_ != State::Stored) {
        return;
    }
    auto& stream = file_->stream();
    errno = 0;
    // Flushed before closing, so that an error in writing out buffered bytes still reaches state_
    // and writeError_.
    stream.flush();
    if (stream.bad()) {
        state_ = State::WriteFailed;
        writeError_ = errno;
        return;
    }
    file_->close();
}

}  // namespace qim::panel
