#pragma once

#include <memory>

#include "apps/panel-server/shell/StoredBody.h"
#include "foundation/util/ExtFile.h"

namespace qim::panel {

// A firmware upload written to its temporary ".raucb" file as it arrives, so that no bundle is ever held
// in memory. What went wrong is kept for the update to report when it starts (the upload's route runs
// only once the whole body has arrived).
class FwUploadStore : public StoredBody {
public:
    enum class State { NotCreated, NotOpen, WriteFailed, Stored };

    // file: the temporary file opened for writing, or null when it could not be made.
    explicit FwUploadStore(std::shared_ptr<ExtFile> file);

    // After a failure nothing more is written.
    void write(const char* data, std::size_t size) override;
    // Flushes and closes the file (a failing close only marks the stream's error state).
    void finish() override;

    State state() const { return state_; }
    // Null when it could not be made.
    const std::shared_ptr<ExtFile>& file() const { return file_; }

private:
    const std::shared_ptr<ExtFile> file_;
    State state_;
};

}  // namespace qim::panel
