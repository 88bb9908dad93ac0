#pragma once

#include <cstddef>
#include <ostream>

#include "apps/panel-server/services/archive/AbsArchiveSink.h"

namespace qim::archive {

// Writes the archive to a stream, a file's: the archive costs its writer a block, not its size.
class StreamArchiveSink : public AbsArchiveSink {
public:
    explicit StreamArchiveSink(std::ostream& stream) : stream_(stream) {}
    bool write(std::size_t length, const void* bytes) override {
        stream_.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
        return static_cast<bool>(stream_);
    }

private:
    std::ostream& stream_;
};

}  // namespace qim::archive
