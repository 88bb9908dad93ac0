#include "foundation/logger/LinePiece.h"

#include <charconv>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

namespace qim::logger {

std::string_view LinePiece::Keep(std::string text) {
    // Never destroyed: lines may be written while the process's statics go.
    static auto* const mutex = new std::mutex;
    static auto* const kept = new std::set<std::string, std::less<>>;
    const std::lock_guard lock(*mutex);
    return *kept->insert(std::move(text)).first;
}

std::string_view LinePiece::view(Digits& digits) const {
    if (text_ != nullptr) {
        return {text_, static_cast<std::size_t>(value_)};
    }
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value_).ptr;
    return {digits.data(), static_cast<std::size_t>(end - digits.data())};
}

std::size_t LinePiece::MaxSize(std::span<const LinePiece> pieces) {
    std::size_t size = 0;
    for (const LinePiece& piece : pieces) {
        size += piece.text_ != nullptr ? static_cast<std::size_t>(piece.value_) : kMaxDigits;
    }
    return size;
}

void LinePiece::Append(std::string& text, std::span<const LinePiece> pieces) {
    Digits digits;
    for (const LinePiece& piece : pieces) {
        text.append(piece.view(digits));
    }
}

}  // namespace qim::logger
