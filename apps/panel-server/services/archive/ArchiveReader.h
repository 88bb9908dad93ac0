#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/services/archive/ArchiveTypes.h"
#include "foundation/base/NotCopiableNotMovable.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::archive {

// Reads every entry of an archive held in memory, and refuses whatever could harm the appliance or
// exhaust its memory: too many or too large entries, encrypted entries, links and special files,
// unsafe or duplicated paths. Nothing is ever written to disk.
class ArchiveReader : public foundation::NotCopiableNotMovable {
public:
    struct Options {
        std::vector<ArchiveFormat> formats;
        std::uint32_t maxEntries = 0;
        // Bytes of one entry's content.
        std::uint32_t maxEntrySize = 0;
        // Bytes of all contents together.
        std::uint32_t maxTotalSize = 0;
    };

    // Empty, with a WARN or ERROR line, when the archive cannot be opened. The buffer is not copied: it
    // must stay alive and unchanged while the reader exists.
    static std::unique_ptr<ArchiveReader> Open(const std::string& buffer, const Options& options,
                                               const foundation::AbsLogger& logger);
    static std::unique_ptr<ArchiveReader> Open(const std::string&& buffer, const Options& options,
                                               const foundation::AbsLogger& logger) = delete;

    ~ArchiveReader() override;

    // Every entry in archive order; empty (never a part of the list) when the archive is refused, with
    // the reason in errorMessage() and a WARN line. May be called once.
    std::optional<std::vector<ArchiveEntry>> readEntries();
    // The reason of the last refusal, empty when none.
    const std::string& errorMessage() const;

    class Impl;

private:
    explicit ArchiveReader(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace qim::archive
