#pragma once

#include <string>

namespace qim::testing {

inline bool Contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// How many times piece appears in text, counting only occurrences that do not overlap.
inline int Occurrences(const std::string& text, const std::string& piece) {
    int count = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) {
        ++count;
    }
    return count;
}

}  // namespace qim::testing
