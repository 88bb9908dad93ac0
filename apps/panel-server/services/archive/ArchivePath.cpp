/*
 * Normalises, checks and quotes entry paths, and turns libarchive's error into text. IsSafe()
 * splits at "/" only, so a path must go through WithSlashes() first: "a\..\b" would otherwise
 * count as a single part.
 */
#include "apps/panel-server/services/archive/ArchivePath.h"

#include <archive.h>

#include <algorithm>

#include "foundation/util/StringUtil.h"

namespace qim::archive {

using foundation::StringUtil;

std::string ArchivePath::WithSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

bool ArchivePath::IsSafe(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    const bool badByte = std::any_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == ':' || byte < 0x20 || byte == 0x7F;
    });
    if (badByte) {
        return false;
    }
    // "a//b" gives "a" and then an empty part, so it is refused; "/a" begins with an empty part
    // and "a/" ends with one.
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string part =
            path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

std::string ArchivePath::Quoted(const std::string& path) {
    return "'" + StringUtil::EscapeControlChars(path) + "'";
}

std::string ArchivePath::LibraryError(struct archive* handle) {
    const char* text = handle != nullptr ? archive_error_string(handle) : nullptr;
    if (text == nullptr) {
        return "unknown error";
    }
    std::string error = text;
    const auto end = error.find_last_not_of(" \t\n\v\f\r");
    // A text of white space alone gives npos and is erased whole, which leads to the fallback
    // below.
    error.erase(end == std::string::npos ? 0 : end + 1);
    return error.empty() ? "unknown error" : error;
}

}  // namespace qim::archive
