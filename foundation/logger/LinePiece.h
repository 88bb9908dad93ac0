#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace qim::logger {

// An integer that a line writes as its digits: not a character nor a truth value, which would read as
// digits, nor an unsigned of 64 bits, which a signed one does not hold.
template <class Number>
concept LineNumber = std::integral<Number> && !std::same_as<Number, bool> && !std::same_as<Number, char> &&
                     (sizeof(Number) < sizeof(std::int64_t) || std::is_signed_v<Number>);

// A piece of a log line handed over unformatted: a text whose bytes stay where they are as long as the
// process runs (a literal, or a text the process keeps to its end), or an integer. A line of such pieces
// can wait in the console's queue as it is and be formatted by the console's own thread, so that a
// thread that logs per request pays neither for the digits nor for copying its texts.
class LinePiece {
public:
    // A literal: its address is checked at compile time, so that no text of shorter life gets in.
    template <std::size_t N>
    consteval LinePiece(const char (&literal)[N])  // NOLINT(google-explicit-constructor)
        : text_(literal), value_(static_cast<std::int64_t>(N - 1)) {}
    // An integer.
    template <LineNumber Number>
    constexpr LinePiece(Number number)  // NOLINT(google-explicit-constructor)
        : text_(nullptr), value_(static_cast<std::int64_t>(number)) {}
    // An empty text.
    constexpr LinePiece() = default;

    // A text the caller keeps unchanged until the process ends.
    static constexpr LinePiece Kept(std::string_view text) { return LinePiece(text.data(), text.size()); }
    // A copy of text kept until the process ends, one for each distinct text: for the few texts a
    // program makes once (a logger's tags) and uses in every line.
    static std::string_view Keep(std::string text);

    // A stand-in for `size` bytes that the reader of the pieces keeps beside them (the console's queue
    // keeps so a text line among lines of pieces): its view is empty, MaxSize counts its size.
    static constexpr LinePiece Elsewhere(std::size_t size) { return LinePiece(kElsewhere, size); }
    static constexpr std::size_t kNotElsewhere = static_cast<std::size_t>(-1);
    // The size Elsewhere was given; kNotElsewhere for any other piece. Async-signal-safe.
    constexpr std::size_t elsewhere() const {
        return text_ == kElsewhere ? static_cast<std::size_t>(value_) : kNotElsewhere;
    }

    // The longest number's digits ("-9223372036854775808").
    static constexpr std::size_t kMaxDigits = 20;
    using Digits = std::array<char, kMaxDigits>;
    // The piece's text, or its number written into digits. Async-signal-safe.
    std::string_view view(Digits& digits) const;
    // The bytes of the pieces one after the other (at most kMaxDigits for a number).
    static std::size_t MaxSize(std::span<const LinePiece> pieces);
    static void Append(std::string& text, std::span<const LinePiece> pieces);
    // The same, where each Elsewhere piece stands for the next bytes of elsewhere.
    static void Append(std::string& text, std::span<const LinePiece> pieces, std::string_view elsewhere);

private:
    constexpr LinePiece(const char* text, std::size_t size)
        : text_(text), value_(static_cast<std::int64_t>(size)) {}

    // What an Elsewhere piece points to: no text of its own.
    static constexpr char kElsewhere[1] = {};

    // Null for a number; the size of the text otherwise.
    const char* text_ = "";
    std::int64_t value_ = 0;
};

}  // namespace qim::logger
