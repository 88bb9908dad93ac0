/*
 * Turns pieces into text: an integer's digits go through a small buffer, a text's bytes are taken
 * from where they lie, and MaxSize gives an upper bound for the result. The cases are told apart
 * by text_: null for an integer, the address of kElsewhere for bytes held beside the pieces,
 * otherwise a text of value_ bytes.
 */
#include "foundation/logger/LinePiece.h"

#include <algorithm>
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
    // A set never moves its elements, so the view stays valid as others are added; a text kept
    // before gives the view of its first copy.
    return *kept->insert(std::move(text)).first;
}

std::string_view LinePiece::view(Digits& digits) const {
    // Tested before the null check: the marker is not null, and reading value_ bytes from its
    // one-byte array would run past its end.
    if (text_ == kElsewhere) {
        return {};
    }
    if (text_ != nullptr) {
        return {text_, static_cast<std::size_t>(value_)};
    }
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value_).ptr;
    return {digits.data(), static_cast<std::size_t>(end - digits.data())};
}

std::size_t LinePiece::MaxSize(std::span<const LinePiece> pieces) {
    std::size_t size = 0;
    for (const LinePiece& piece : pieces) {
        // For "id=" and 42 this adds up to 3 + 20 = 23, though Append writes only 5 bytes.
        size += piece.text_ != nullptr ? static_cast<std::size_t>(piece.value_) : kMaxDigits;
    }
    return size;
}

void LinePiece::Append(std::string& text, std::span<const LinePiece> pieces) {
    // view's cases written out, so that the loop keeps them inline (a console batch's every piece).
    Digits digits;
    for (const LinePiece& piece : pieces) {
        if (piece.text_ != nullptr) {
            text.append(piece.text_, piece.text_ == kElsewhere ? 0 : static_cast<std::size_t>(piece.value_));
        } else {
            const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), piece.value_).ptr;
            text.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
        }
    }
}

void LinePiece::Append(std::string& text, std::span<const LinePiece> pieces, std::string_view elsewhere) {
    if (elsewhere.empty()) {
        // No Elsewhere piece among them (each stands for some bytes).
        Append(text, pieces);
        return;
    }
    Digits digits;
    for (const LinePiece& piece : pieces) {
        // With "abcde" beside them, the pieces Elsewhere(3), 7 and Elsewhere(2) give "abc7de".
        if (const std::size_t size = piece.elsewhere(); size != kNotElsewhere) {
            text.append(elsewhere.substr(0, size));
            elsewhere.remove_prefix(std::min(size, elsewhere.size()));
        } else {
            text.append(piece.view(digits));
        }
    }
}

}  // namespace qim::logger
