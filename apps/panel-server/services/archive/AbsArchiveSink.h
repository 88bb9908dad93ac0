#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "foundation/base/NotCopiableNotMovable.h"

namespace qim::archive {

// Where an ArchiveWriter puts the bytes of the archive, block after block.
class AbsArchiveSink : public foundation::NotCopiableNotMovable {
public:
    // False, or an exception, means the bytes could not be kept: the writer then fails.
    virtual bool write(std::size_t length, const void* bytes) = 0;
};

// Collects the archive in memory.
class StringArchiveSink : public AbsArchiveSink {
public:
    bool write(std::size_t length, const void* bytes) override {
        content_.append(static_cast<const char*>(bytes), length);
        return true;
    }
    // The bytes collected so far; the sink is empty afterwards.
    std::string takeContent() { return std::exchange(content_, std::string()); }

private:
    std::string content_;
};

}  // namespace qim::archive
