#include "apps/panel-server/shell/RequestStreamReader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "foundation/util/HexUtil.h"

namespace qim::panel {

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::uint64_t RequestStreamReader::cost() const {
    if (phase_ == Phase::Idle || phase_ == Phase::Frames) {
        return 0;
    }
    if (head_.chunked) {
        return headerBytes_ + kChunkedBodyFactor * bodyBytes_ + kChunkRecordBytes * chunks_;
    }
    return headerBytes_ + (phase_ == Phase::Headers ? 0 : head_.contentLength.value_or(0));
}

void RequestStreamReader::startFrames() {
    phase_ = Phase::Frames;
    frameHave_ = 0;
    framePayloadLeft_ = 0;
    frameLength_ = 0;
}

RequestStreamReader::Step RequestStreamReader::read(const char* data, std::size_t size) {
    if (size == 0) {
        return {};
    }
    switch (phase_) {
        case Phase::Idle:
        case Phase::Complete:
            // A request's first byte; a pipelined one may follow the last before its answer.
            phase_ = Phase::Headers;
            head_ = Head{};
            line_.clear();
            firstLine_ = true;
            headerBytes_ = bodyBytes_ = remaining_ = chunks_ = 0;
            chunk_ = Chunk::Size;
            chunkSize_ = 0;
            chunkLineBytes_ = 0;
            chunkDigits_ = chunkExtension_ = false;
            return {Event::Started, 0};
        case Phase::Headers:
            return readHeaders(data, size);
        case Phase::Body:
            return head_.chunked ? readChunked(data, size) : readBody(data, size);
        case Phase::Frames:
            return readFrames(data, size);
    }
    return {};
}

RequestStreamReader::Step RequestStreamReader::readHeaders(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        ++headerBytes_;
        const char c = data[i];
        if (c != '\n') {
            if (line_.size() < kKeptLineBytes) {
                line_.push_back(c);
            }
            continue;
        }
        if (!line_.empty() && line_.back() == '\r') {
            line_.pop_back();
        }
        if (line_.empty()) {
            if (firstLine_) {
                continue;  // empty lines before a request line are skipped
            }
            return headersDone(i + 1);
        }
        if (!headerLine()) {
            return {Event::Malformed, i + 1};
        }
        line_.clear();
    }
    return {Event::None, size};
}

bool RequestStreamReader::headerLine() {
    if (firstLine_) {
        firstLine_ = false;
        const auto space = line_.find(' ');
        if (space == std::string::npos || space == 0) {
            return false;
        }
        head_.method = line_.substr(0, space);
        const auto targetEnd = line_.find(' ', space + 1);
        std::string target = line_.substr(
            space + 1, targetEnd == std::string::npos ? std::string::npos : targetEnd - space - 1);
        head_.path = target.substr(0, target.find_first_of("?#"));
        return true;
    }
    const auto colon = line_.find(':');
    if (colon == std::string::npos) {
        return line_.front() == ' ' || line_.front() == '\t';  // a folded value goes on the line before
    }
    const std::string name = Lower(line_.substr(0, colon));
    const std::string value = Trimmed(line_.substr(colon + 1));
    if (name == "content-length") {
        if (value.empty() || value.size() > 19 ||
            value.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const std::uint64_t length = std::stoull(value);
        if (head_.contentLength && *head_.contentLength != length) {
            return false;
        }
        head_.contentLength = length;
    } else if (name == "transfer-encoding") {
        // Any coding but a final "chunked" leaves a request body without a length.
        const std::string codings = Lower(value);
        const auto last = codings.find_last_of(", ");
        if ((last == std::string::npos ? codings : codings.substr(last + 1)) != "chunked") {
            return false;
        }
        head_.chunked = true;
    }
    return true;
}

RequestStreamReader::Step RequestStreamReader::headersDone(std::size_t consumed) {
    line_.clear();
    line_.shrink_to_fit();
    if (head_.chunked) {
        phase_ = Phase::Body;
        head_.contentLength.reset();
    } else if (head_.contentLength.value_or(0) > 0) {
        phase_ = Phase::Body;
        remaining_ = *head_.contentLength;
    } else {
        phase_ = Phase::Complete;
    }
    return {Event::HeadersDone, consumed};
}

RequestStreamReader::Step RequestStreamReader::readBody(const char* /*data*/, std::size_t size) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
    remaining_ -= n;
    bodyBytes_ += n;
    if (remaining_ == 0) {
        phase_ = Phase::Complete;
        return {Event::MessageDone, n};
    }
    return {Event::None, n};
}

RequestStreamReader::Step RequestStreamReader::readChunked(const char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const char c = data[i];
        switch (chunk_) {
            case Chunk::Size:
                ++i;
                if (++chunkLineBytes_ > kMaxChunkLineBytes) {
                    return {Event::Malformed, i};
                }
                if (c == '\n') {
                    if (!chunkDigits_) {
                        return {Event::Malformed, i};
                    }
                    chunkLineBytes_ = 0;
                    chunkDigits_ = chunkExtension_ = false;
                    if (chunkSize_ == 0) {
                        chunk_ = Chunk::Trailers;
                    } else {
                        ++chunks_;
                        remaining_ = chunkSize_;
                        chunk_ = Chunk::Data;
                    }
                    chunkSize_ = 0;
                } else if (!chunkExtension_ && foundation::HexUtil::DigitValue(c) >= 0) {
                    if (chunkSize_ >> 56 != 0) {
                        return {Event::Malformed, i};
                    }
                    chunkSize_ =
                        chunkSize_ * 16 + static_cast<std::uint64_t>(foundation::HexUtil::DigitValue(c));
                    chunkDigits_ = true;
                } else if (c == ';' || c == ' ' || c == '\t' || c == '\r') {
                    chunkExtension_ = true;
                } else if (!chunkExtension_) {
                    return {Event::Malformed, i};
                }
                break;
            case Chunk::Data: {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size - i));
                i += n;
                remaining_ -= n;
                bodyBytes_ += n;
                if (remaining_ == 0) {
                    chunk_ = Chunk::DataEnd;
                    chunkLineBytes_ = 0;
                }
                break;
            }
            case Chunk::DataEnd:
                ++i;
                if (c == '\n') {
                    chunk_ = Chunk::Size;
                    chunkLineBytes_ = 0;
                } else if (c != '\r' || ++chunkLineBytes_ > 1) {
                    return {Event::Malformed, i};
                }
                break;
            case Chunk::Trailers:
                ++i;
                ++headerBytes_;
                if (c == '\n') {
                    if (chunkLineBytes_ == 0) {
                        phase_ = Phase::Complete;
                        return {Event::MessageDone, i};
                    }
                    chunkLineBytes_ = 0;
                } else if (c != '\r') {
                    ++chunkLineBytes_;
                }
                break;
        }
    }
    return {Event::None, size};
}

RequestStreamReader::Step RequestStreamReader::readFrames(const char* data, std::size_t size) {
    std::size_t i = 0;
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
        const std::size_t need = 2 + lengthBytes + ((frame_[1] & 0x80u) != 0 ? 4 : 0);
        if (frameHave_ < need) {
            continue;
        }
        std::uint64_t length = length7;
        if (lengthBytes > 0) {
            length = 0;
            for (std::size_t b = 0; b < lengthBytes; ++b) {
                length = (length << 8) | frame_[2 + b];
            }
        }
        frameHave_ = 0;
        frameLength_ = length;
        framePayloadLeft_ = length;
        return {Event::FrameHeader, i};
    }
    return {Event::None, size};
}

}  // namespace qim::panel
