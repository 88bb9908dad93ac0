#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/panel-server/shell/StoredBody.h"
#include "foundation/util/ExtFile.h"

namespace qim::panel {

class JwtManager;

// A firmware upload written to its temporary ".raucb" file as it arrives, so that no bundle is ever held
// in memory. What went wrong is kept for the update to report when it starts (the upload's route runs
// only once the whole body has arrived).
class FwUploadStore : public StoredBody {
public:
    enum class State { NotCreated, NotOpen, WriteFailed, Stored, TokenEnded };

    // Gives back room reserved for the upload.
    using Release = std::function<void(std::uint64_t bytes)>;

    // file: the temporary file opened for writing, or null when it could not be made. jwt (when given)
    // checks the token of the request (authorisedBy) at every write; it must outlive the store.
    // reserved: the room held for the bundle from its headers on; each byte written gives back a byte of
    // it (it is on the partition then), the rest is given back once the store is gone.
    explicit FwUploadStore(std::shared_ptr<ExtFile> file, const JwtManager* jwt = nullptr,
                           std::uint64_t reserved = 0, Release release = {});
    ~FwUploadStore() override;
    FwUploadStore(const FwUploadStore&) = delete;
    FwUploadStore& operator=(const FwUploadStore&) = delete;

    // After a failure nothing more is written. Once the request's token is ended, the file is removed.
    void write(const char* data, std::size_t size) override;
    // Flushes and closes the file (a failing close only marks the stream's error state).
    void finish() override;
    void authorisedBy(const std::string& authorization) override;
    bool refused() const override { return state_ == State::TokenEnded; }

    State state() const { return state_; }
    // The system's error number of a failed write (ENOSPC: the partition is full), or 0.
    int writeError() const { return writeError_; }
    // Null when it could not be made.
    const std::shared_ptr<ExtFile>& file() const { return file_; }

private:
    // False (the file dropped) once the request's token is ended.
    bool tokenHolds();
    void giveBack(std::uint64_t bytes);

    std::shared_ptr<ExtFile> file_;
    State state_;
    const JwtManager* const jwt_;
    std::optional<std::uint64_t> generation_;  // of the request's token, when bound
    int writeError_ = 0;
    std::uint64_t reserved_;
    const Release release_;
};

}  // namespace qim::panel
