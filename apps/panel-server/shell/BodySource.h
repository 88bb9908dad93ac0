#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qim::panel {

// The body of an answer made as the connection writes it, a piece at a time: a large answer costs the
// server the piece being written, not the whole answer.
class BodySource {
public:
    // Appends the body's next bytes to `run`; appending nothing ends the body. False: the body could not
    // be made (the connection ends, its answer cut).
    using Runs = std::function<bool(std::string& run)>;

    // The length, when known before the first byte, goes out as Content-Length; without it the body is
    // sent in chunks.
    BodySource(Runs runs, std::optional<std::uint64_t> length);

    // A file's bytes, read from it as they are sent; its size, taken now, is the length. The file is open
    // from now on, so that it may be deleted at once. None when it cannot be opened. keep (when given)
    // lives as long as the body.
    static std::shared_ptr<BodySource> OfFile(const std::string& path, std::shared_ptr<const void> keep = {});
    // The head already made, then the runs that follow it; sent in chunks.
    static std::shared_ptr<BodySource> After(std::string head, Runs runs);

    // The next piece, at most `room` bytes, valid until the next call; an empty piece ends the body.
    // False when the body could not be made or its bytes passed its length.
    bool next(std::string_view& piece, std::size_t room);
    // The whole rest of the body appended to `body`, for a client that cannot take it in chunks.
    bool drain(std::string& body);
    const std::optional<std::uint64_t>& length() const { return length_; }

private:
    Runs runs_;
    std::optional<std::uint64_t> length_;
    std::string run_;  // the last run, sent from `sent_` on
    std::size_t sent_ = 0;
    std::uint64_t produced_ = 0;
    bool ended_ = false;
};

}  // namespace qim::panel
