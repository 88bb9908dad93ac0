#pragma once

#include <cstddef>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::files {

struct SanitizeFileNameOptions {
    // Put in place of each run of forbidden bytes.
    char replacement = '_';
    // The longest result, in bytes.
    std::size_t maxLength = 64;
    // Used when nothing usable is left.
    std::string fallback = "unnamed";
};

// A name that is safe as a file name on common file systems (printable ASCII without <>:"/\|?*, no
// trailing dot or space, no reserved device name), at most maxLength bytes and never empty. Bad options
// are corrected with a WARN line.
std::string SanitizeFileName(const std::string& name, const SanitizeFileNameOptions& options,
                             const foundation::AbsLogger& logger);

// Whether any part of the path (with "/" or "\" between parts) is clutter that operating systems leave
// in archives: __MACOSX, .DS_Store, Thumbs.db, "._" resource forks and the like.
bool IsIgnoredArchivePath(const std::string& path);

// Equal texts, or two names of the same existing file; a file-system error gives false and a WARN line.
bool ArePathsEqual(const std::string& a, const std::string& b, const foundation::AbsLogger& logger);

// The last part of the path, empty when the path is empty, ends with "/" or is only a root.
std::string FileNameOf(const std::string& path);

}  // namespace qim::files
