/*
 * Parses request heads, chunked bodies and websocket frame headers incrementally, however the
 * input is split. read() picks a parser by phase_, and that parser returns at its first event with
 * the count of bytes it took, so the caller goes on from there. Heads pass through headerByte(),
 * with lineEnd() judging a finished field and filling head_. Chunk lines pass through chunkByte(),
 * while chunk data and frame payloads are counted down, apart from a close code. The caller moves
 * the phase on: startChunks() after HeadersDone for a chunked body, startFrames() after an
 * upgrade, before further bytes are read.
 */
#include "apps/panel-server/shell/RequestStreamReader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qim::panel {

namespace {

std::string Lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // Text of nothing but spaces and tabs gives an empty string; without this test npos would
    // enter the length below.
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// tchar: the characters of a method, a field name or a transfer coding.
bool IsTokenChar(unsigned char c) {
    // strchr also finds the terminating zero of its string, so without the first test a zero byte
    // would pass as a token character.
    return c != 0 && (std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

}  // namespace

void RequestStreamReader::startFrames() {
    // closeCodeHave_ needs no reset: while no payload is left it is not consulted, and the next
    // frame header sets it.
    phase_ = Phase::Frames;
    frameHave_ = 0;
    framePayloadLeft_ = 0;
    frameLength_ = 0;
}

void RequestStreamReader::startChunks() {
    // Must happen before the first body byte is read: the headers left the phase at Complete,
    // where read() takes a byte for the start of another request.
    phase_ = Phase::Chunks;
    chunk_ = Chunk::Size;
    chunkSize_ = chunkLeft_ = held_ = 0;
    chunkDigits_ = chunkLine_ = 0;
    cr_ = quoted_ = escaped_ = lastChunk_ = false;
}

RequestStreamReader::Step RequestStreamReader::read(const char* data, std::size_t size) {
    // An empty read must not count as a request's first byte.
    if (size == 0) {
        return {};
    }
    switch (phase_) {
        case Phase::Idle:
        case Phase::Complete:
            // A request's first byte; a pipelined one may follow the last before its answer.
            phase_ = Phase::Headers;
            // What the previous request declared is readable until this point, so the caller must
            // have used head() before it passes in the next request's first byte.
            head_ = Head{};
            line_.clear();
            name_.clear();
            part_ = Part::Lead;
            cr_ = longLine_ = transferEncoding_ = false;
            headerBytes_ = fields_ = 0;
            return {Event::Started, 0};
        case Phase::Headers:
            return readHeaders(data, size);
        case Phase::Chunks:
            return readChunks(data, size);
        case Phase::Frames:
            return readFrames(data, size);
    }
    return {};
}

RequestStreamReader::Step RequestStreamReader::readHeaders(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        // Counted before the byte is judged, so empty lines ahead of the request line and a
        // refused byte count too.
        ++headerBytes_;
        switch (headerByte(data[i])) {
            case Byte::More:
                break;
            case Byte::Bad:
                return {Event::Malformed, i + 1};
            case Byte::End:
                return headersDone(i + 1);
        }
    }
    return {Event::None, size};
}

// The strict grammar of a request's head: method SP target SP "HTTP/" DIGIT "." DIGIT, then fields of a
// token, a colon at once and a value of visible characters, spaces and tabs; lines end in CRLF (or LF
// alone). Whitespace before a colon, a folded line, a control character or a CR not before LF are
// refused: another reader of the same bytes could take them otherwise.
RequestStreamReader::Byte RequestStreamReader::headerByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    // The LF after a CR goes on into the switch, so both line endings meet the same '\n' cases. In
    // "a\rb" the CR is taken and the "b" is then refused.
    if (cr_) {
        cr_ = false;
        if (c != '\n') {
            return Byte::Bad;
        }
    } else if (c == '\r') {
        cr_ = true;
        return Byte::More;
    }
    const auto keep = [this](char k) {
        if (line_.size() < kKeptLineBytes) {
            line_.push_back(k);
        } else {
            longLine_ = true;
        }
    };
    switch (part_) {
        case Part::Lead:
            if (c == '\n') {
                return Byte::More;  // empty lines before a request line are skipped
            }
            if (!IsTokenChar(u)) {
                return Byte::Bad;
            }
            part_ = Part::Method;
            head_.method.push_back(c);
            return Byte::More;
        case Part::Method:
            // Lead has already stored the first character, so the method cannot be empty here. One
            // longer than kKeptNameBytes is refused rather than cut.
            if (c == ' ') {
                part_ = Part::Target;
            } else if (IsTokenChar(u) && head_.method.size() < kKeptNameBytes) {
                head_.method.push_back(c);
            } else {
                return Byte::Bad;
            }
            return Byte::More;
        case Part::Target:
            if (c == ' ' && !line_.empty()) {
                // "/api/list?page=2" gives "/api/list"; with neither mark the search returns npos
                // and the whole target is kept.
                head_.path = line_.substr(0, line_.find_first_of("?#"));
                line_.clear();
                part_ = Part::Version;
            } else if (u > 0x20 && u < 0x7F) {
                keep(c);
            } else {
                return Byte::Bad;
            }
            return Byte::More;
        case Part::Version:
            if (c == '\n') {
                // The size test has to come first, since positions 5 to 7 are read after it. The
                // limit of 8 further down keeps line_ from growing past a full version.
                const bool version = line_.size() == 8 && line_.compare(0, 5, "HTTP/") == 0 &&
                                     std::isdigit(static_cast<unsigned char>(line_[5])) && line_[6] == '.' &&
                                     std::isdigit(static_cast<unsigned char>(line_[7]));
                if (version) {
                    head_.version = (line_[5] - '0') * 10 + (line_[7] - '0');
                }
                line_.clear();
                part_ = Part::FieldStart;
                return version ? Byte::More : Byte::Bad;
            }
            if (line_.size() >= 8) {
                return Byte::Bad;
            }
            line_.push_back(c);
            return Byte::More;
        case Part::FieldStart:
            if (c == '\n') {
                return Byte::End;
            }
            if (!IsTokenChar(u)) {
                return Byte::Bad;  // a folded line, or a name that is no token
            }
            name_.assign(1, static_cast<char>(std::tolower(u)));
            longLine_ = false;
            part_ = Part::FieldName;
            return Byte::More;
        case Part::FieldName:
            if (c == ':') {
                part_ = Part::FieldValue;
            } else if (!IsTokenChar(u)) {
                return Byte::Bad;
            } else if (name_.size() < kKeptNameBytes) {
                name_.push_back(static_cast<char>(std::tolower(u)));
            } else {
                // Later characters are appended to the "-", so the name still cannot equal one
                // that lineEnd() compares with, as those begin with a letter.
                name_ = "-";  // longer than every name read here
            }
            return Byte::More;
        case Part::FieldValue:
            if (c == '\n') {
                ++fields_;
                const bool good = lineEnd();
                line_.clear();
                part_ = Part::FieldStart;
                return good ? Byte::More : Byte::Bad;
            }
            if (u != '\t' && (u < 0x20 || u == 0x7F)) {
                return Byte::Bad;
            }
            keep(c);
            return Byte::More;
    }
    return Byte::Bad;
}

// A field the gate reads: a length of digits only, the same each time it is given; a transfer coding
// ending in one "chunked", given once; the credentials.
bool RequestStreamReader::lineEnd() {
    // Tested before the name, so a cut field of whatever name sets the flag and leaves the rest of
    // head_ as it was.
    if (longLine_) {
        head_.cut = true;  // what is kept is not the value sent: the checks refuse the request
        return true;
    }
    const std::string value = Trimmed(line_);
    if (name_ == "content-length") {
        // The largest number of 19 digits is below 2^64, so std::stoull cannot throw for range,
        // and the digit test rules out signs and text.
        if (value.empty() || value.size() > 19 ||
            value.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const std::uint64_t length = std::stoull(value);
        // Numbers are compared, not texts: "5" and "05" agree. A length beside a transfer coding
        // is refused in either order, here and in the branch below, because the two could set
        // different ends for the body.
        if ((head_.contentLength && *head_.contentLength != length) || transferEncoding_) {
            return false;
        }
        head_.contentLength = length;
    } else if (name_ == "transfer-encoding") {
        if (transferEncoding_ || head_.contentLength) {
            return false;
        }
        transferEncoding_ = true;
        // Each coding a token, "chunked" the last and only there.
        const std::string codings = Lower(value);
        // Walks the list by commas. "gzip, chunked" passes: "gzip" is neither chunked nor last,
        // "chunked" is both. "chunked, gzip" fails at its first coding, "gzip" alone at its last,
        // and "chunked," at the empty coding after the comma.
        std::size_t at = 0;
        while (true) {
            const auto comma = codings.find(',', at);
            const std::string coding =
                Trimmed(codings.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            const bool last = comma == std::string::npos;
            if (coding.empty() || !std::all_of(coding.begin(), coding.end(), [](char k) {
                    return IsTokenChar(static_cast<unsigned char>(k));
                })) {
                return false;
            }
            if ((coding == "chunked") != last) {
                return false;
            }
            if (last) {
                break;
            }
            at = comma + 1;
        }
        head_.chunked = true;
    } else if (name_ == "authorization") {
        // When the field is repeated the last value stays in head_, and the count lets the caller
        // notice the repetition.
        ++head_.authorizations;
        head_.authorization = value;
    } else if (name_ == "host") {
        ++head_.hosts;
    }
    return true;
}

RequestStreamReader::Step RequestStreamReader::headersDone(std::size_t consumed) {
    // line_ may have grown to kKeptLineBytes. Its storage is asked back here because neither
    // chunks nor frames use it.
    line_.clear();
    line_.shrink_to_fit();
    phase_ = Phase::Complete;
    return {Event::HeadersDone, consumed};
}

RequestStreamReader::Step RequestStreamReader::readChunks(const char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        if (chunk_ == Chunk::Data) {
            // Data is skipped by count, not looked at. The minimum is taken in 64 bits, so a large
            // declared size is not shortened before the comparison.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, size - i));
            i += n;
            chunkLeft_ -= n;
            if (chunkLeft_ == 0) {
                chunk_ = Chunk::DataEnd;
                chunkLeft_ = 2;
            }
            continue;
        }
        const char c = data[i++];
        // For "0\r\n\r\n" chunkByte() sets held_ to 1 at the "0". The four bytes after it raise it
        // to 5, and the end of the body then clears it.
        if (lastChunk_) {
            ++held_;
        }
        if (chunk_ == Chunk::DataEnd) {
            if (c != (chunkLeft_ == 2 ? '\r' : '\n')) {
                return {Event::Malformed, i};
            }
            if (--chunkLeft_ == 0) {
                chunk_ = Chunk::Size;
            }
            continue;
        }
        switch (chunkByte(c)) {
            case Byte::More:
                break;
            case Byte::Bad:
                return {Event::Malformed, i};
            case Byte::End:
                phase_ = Phase::Complete;
                held_ = 0;
                return {Event::BodyDone, i};
        }
    }
    return {Event::None, size};
}

// A chunk line: chunk-size [ chunk-ext ] CRLF, the extensions' quoted strings closed on their line; after
// the last chunk, trailer lines of visible characters, spaces and tabs, up to an empty line.
RequestStreamReader::Byte RequestStreamReader::chunkByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    // A chunk or trailer line is judged here, at the LF after its CR. An empty trailer line ends
    // the body. A size line needs at least one digit; size zero leads to the trailers, another
    // size to that many bytes of data.
    if (cr_) {
        cr_ = false;
        if (c != '\n' || quoted_) {
            return Byte::Bad;
        }
        const std::size_t length = chunkLine_;
        chunkLine_ = 0;
        if (chunk_ == Chunk::Trailer) {
            return length == 0 ? Byte::End : Byte::More;
        }
        if (chunkDigits_ == 0) {
            return Byte::Bad;
        }
        chunkDigits_ = 0;
        if (chunkSize_ == 0) {
            chunk_ = Chunk::Trailer;
            return Byte::More;
        }
        chunk_ = Chunk::Data;
        chunkLeft_ = chunkSize_;
        chunkSize_ = 0;
        return Byte::More;
    }
    if (c == '\r' && !quoted_) {
        cr_ = true;
        return Byte::More;
    }
    // An LF that follows a CR has returned above, so one seen here stands alone and is refused:
    // chunk lines are stricter in this than header lines.
    if (++chunkLine_ > kKeptLineBytes || c == '\r' || c == '\n' || (u < 0x20 && c != '\t') || u == 0x7F) {
        return Byte::Bad;  // a line too long, a line end within a quoted string, a control character
    }
    switch (chunk_) {
        case Chunk::Size:
            if (std::isxdigit(u) != 0) {
                // Sixteen digits fill the 64 bits exactly, so the shift loses nothing; leading
                // zeros count towards them. "1a" gives 1, then 1 * 16 + 10 = 26.
                if (++chunkDigits_ > 16) {
                    return Byte::Bad;
                }
                chunkSize_ =
                    (chunkSize_ << 4) |
                    static_cast<std::uint64_t>(std::isdigit(u) != 0 ? u - '0' : std::tolower(u) - 'a' + 10);
                if (chunkDigits_ == 1 && chunkSize_ == 0) {
                    held_ = 1;  // perhaps the last chunk: held from its first byte
                }
                // A leading zero does not settle it. In "0a" the first digit sets held_ to 1, the
                // second makes the size 10, and held_ returns to 0.
                lastChunk_ = chunkSize_ == 0;
                if (!lastChunk_) {
                    held_ = 0;
                }
                return Byte::More;
            }
            if (chunkDigits_ == 0) {
                return Byte::Bad;
            }
            // The byte that ends the digits is also examined as part of the extension, so a quote
            // there is seen. Hexadecimal digits after it no longer change the size.
            chunk_ = Chunk::Extension;
            [[fallthrough]];
        case Chunk::Extension:
            // The escape is tested first, so in a quoted string the quote of \" does not close it.
            if (escaped_) {
                escaped_ = false;
            } else if (quoted_ && c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                quoted_ = !quoted_;
            }
            return Byte::More;
        case Chunk::Trailer:
        case Chunk::Data:
        case Chunk::DataEnd:
            return Byte::More;
    }
    return Byte::Bad;
}

RequestStreamReader::Step RequestStreamReader::readFrames(const char* data, std::size_t size) {
    // Event::None can come with fewer bytes consumed than given, after a close code's first byte
    // or at a payload's end. The caller must go by consumed and call again with the rest.
    std::size_t i = 0;
    if (framePayloadLeft_ > 0 && closeCodeHave_ < 2) {
        // A close frame's status code, a byte at a time.
        const auto byte = static_cast<unsigned char>(data[0]) ^ frameMask_[closeCodeHave_];
        // The code comes high byte first: unmasked bytes 0x03 and 0xE8 give 3 * 256 + 232 = 1000.
        closeCode_ = static_cast<std::uint16_t>((closeCode_ << 8) | byte);
        --framePayloadLeft_;
        return {++closeCodeHave_ == 2 ? Event::CloseCode : Event::None, 1};
    }
    if (framePayloadLeft_ > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(framePayloadLeft_, size));
        framePayloadLeft_ -= n;
        return {Event::None, n};
    }
    while (i < size) {
        frame_[frameHave_++] = static_cast<unsigned char>(data[i++]);
        if (frameHave_ < 2) {
            continue;
        }
        const unsigned length7 = frame_[1] & 0x7Fu;
        const std::size_t lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        // Known from the second byte on. A masked frame with length7 of 126 needs 2 + 2 + 4 = 8
        // bytes; with 127 it needs 14, the size of frame_.
        const std::size_t need = 2 + lengthBytes + ((frame_[1] & 0x80u) != 0 ? 4 : 0);
        if (frameHave_ < need) {
            continue;
        }
        std::uint64_t length = length7;
        if (lengthBytes > 0) {
            length = 0;
            // The extended length replaces the 7-bit value, high byte first: 126 followed by 0x01
            // 0x00 is 256.
            for (std::size_t b = 0; b < lengthBytes; ++b) {
                length = (length << 8) | frame_[2 + b];
            }
        }
        const bool masked = (frame_[1] & 0x80u) != 0;
        for (std::size_t b = 0; b < 4; ++b) {
            // A zero mask leaves the bytes of an unmasked frame unchanged by the XOR, so the close
            // code needs no second path.
            frameMask_[b] = masked ? frame_[2 + lengthBytes + b] : 0;
        }
        // A close frame with a payload under two bytes carries no code. The 2 makes its payload be
        // skipped like that of other frames, and no CloseCode event follows.
        closeCodeHave_ = (frame_[0] & 0x0Fu) == 0x8 && length >= 2 ? 0 : 2;
        closeCode_ = 0;
        frameHave_ = 0;
        frameLength_ = length;
        framePayloadLeft_ = length;
        return {Event::FrameHeader, i};
    }
    return {Event::None, size};
}

}  // namespace qim::panel
