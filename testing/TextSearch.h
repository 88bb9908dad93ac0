#pragma once

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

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

// Whether every piece appears in text, each after the end of the one before it (other lines may lie between).
inline bool InOrder(const std::string& text, std::initializer_list<std::string> pieces) {
    std::string::size_type from = 0;
    for (const auto& piece : pieces) {
        const auto at = text.find(piece, from);
        if (at == std::string::npos) {
            return false;
        }
        from = at + piece.size();
    }
    return true;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace qim::testing
