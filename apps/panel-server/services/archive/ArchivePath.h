#pragma once

#include <string>

struct archive;

namespace qim::archive {

// Helpers the reader and the writer share.
class ArchivePath {
public:
    ArchivePath() = delete;

    // Every "\" made "/": archives made on Windows use it as separator.
    static std::string WithSlashes(std::string path);
    // Not empty, no ":", no control byte, and no part (between "/") that is empty, "." or "..": nothing
    // that could climb out of a folder, name a drive or root, or hide in a log line.
    static bool IsSafe(const std::string& path);
    // The path between single quotes, control characters escaped, for messages.
    static std::string Quoted(const std::string& path);
    // libarchive's error text of the handle without its trailing white space, or "unknown error".
    static std::string LibraryError(struct archive* handle);
};

}  // namespace qim::archive
