/*
 * Narrows a 64-bit time to time_t for libarchive.
 */
#include "apps/panel-server/services/archive/ArchiveEntryTime.h"

#include <archive_entry.h>

#include <ctime>
#include <limits>

namespace qim::archive {

void SetEntryMtime(archive_entry* entry, std::int64_t seconds) {
    using Limits = std::numeric_limits<std::time_t>;
    // With a 32-bit time_t, 4294967296 becomes 2147483647 instead of wrapping to 0.
    const std::time_t when = seconds > Limits::max()   ? Limits::max()
                             : seconds < Limits::min() ? Limits::min()
                                                       : static_cast<std::time_t>(seconds);
    archive_entry_set_mtime(entry, when, 0);
}

}  // namespace qim::archive
