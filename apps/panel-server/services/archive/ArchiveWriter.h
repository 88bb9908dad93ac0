#pragma once

#include <memory>
#include <string>

#include "apps/panel-server/services/archive/AbsArchiveSink.h"
#include "apps/panel-server/services/archive/ArchiveTypes.h"
#include "foundation/base/NotCopiableNotMovable.h"
#include "foundation/logger/AbsLogger.h"

namespace qim::archive {

// Builds an archive entry by entry into a sink. After a library or sink failure every later call is
// refused; an archive is complete in the sink only after finalize() succeeded.
class ArchiveWriter : public foundation::NotCopiableNotMovable {
public:
    struct Options {
        ArchiveFormat format = ArchiveFormat::ZIP;
    };
    struct FileOptions {
        Compression compression = Compression::DEFLATE;
    };

    // Empty, with an ERROR line, on failure. The sink must outlive the writer.
    static std::unique_ptr<ArchiveWriter> Create(const Options& options, AbsArchiveSink& sink,
                                                 const foundation::AbsLogger& logger);
    // Without finalize(), whatever libarchive still has to write is dropped, so the sink never holds
    // an archive that looks complete.
    ~ArchiveWriter() override;

    // Each false comes with one ERROR line. A refused path leaves the writer usable; a library or sink
    // failure does not.
    bool addDirectory(const std::string& path);
    bool addFile(const std::string& path, const std::string& content, const FileOptions& options);
    bool finalize();

    class Impl;

private:
    explicit ArchiveWriter(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace qim::archive
