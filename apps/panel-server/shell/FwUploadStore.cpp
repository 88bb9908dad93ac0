#include "apps/panel-server/shell/FwUploadStore.h"

#include <utility>

namespace qim::panel {

FwUploadStore::FwUploadStore(std::shared_ptr<ExtFile> file)
    : file_(std::move(file)),
      state_(!file_            ? State::NotCreated
             : file_->isOpen() ? State::Stored
                               : State::NotOpen) {}

void FwUploadStore::write(const char* data, std::size_t size) {
    if (state_ != State::Stored) {
        return;
    }
    auto& stream = file_->stream();
    stream.write(data, static_cast<std::streamsize>(size));
    if (stream.bad()) {
        state_ = State::WriteFailed;
    }
}

void FwUploadStore::finish() {
    if (state_ != State::Stored) {
        return;
    }
    auto& stream = file_->stream();
    stream.flush();
    if (stream.bad()) {
        state_ = State::WriteFailed;
        return;
    }
    file_->close();
}

}  // namespace qim::panel
