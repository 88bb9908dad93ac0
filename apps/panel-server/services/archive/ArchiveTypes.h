#pragma once

#include <string>

namespace qim::archive {

// The archive formats the layer reads and writes.
enum class ArchiveFormat { ZIP = 0 };

// How the writer stores one file's content.
enum class Compression { DEFLATE = 0, STORE = 1 };

// One entry as read from an archive: a UTF-8 path with "/" between its parts (a directory without its
// trailing "/"), and the whole content of a file (empty for a directory).
struct ArchiveEntry {
    std::string path;
    bool isDirectory = false;
    std::string content;
};

}  // namespace qim::archive
