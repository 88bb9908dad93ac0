#pragma once

#include <cstdint>

struct archive_entry;

namespace qim::archive {

// Sets an entry's modification time, in whole seconds since the epoch. libarchive takes it as a time_t,
// whose width on a 32-bit platform is the one libarchive was built with, not necessarily ours (GW_TIME64):
// this is the one call that hands libarchive a time_t, in a file built with libarchive's time_t (see
// CMakeLists.txt). A time beyond that time_t's range is clamped to it.
void SetEntryMtime(archive_entry* entry, std::int64_t seconds);

}  // namespace qim::archive
