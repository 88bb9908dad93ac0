#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qim::panel {

// What the web server's front door reads of the bytes one connection receives, ahead of the server
// library: where each request's headers end and what they declare (the body is then the library's), and
// after an upgrade the declared length of each websocket frame and the status code of a close frame. It keeps
// only the line it is reading, so a connection costs it a few kilobytes whatever it sends.
class RequestStreamReader {
public:
    // Idle: between requests (nothing of the next one yet). Complete: the request's headers are whole
    // (or its chunked body, once read). Chunks: a chunked body. Frames: the connection is a websocket.
    enum class Phase { Idle, Headers, Complete, Chunks, Frames };
    enum class Event {
        None,         // the bytes were read, nothing to look at
        Started,      // a request's first byte (counters reset; nothing consumed)
        HeadersDone,  // the headers are whole: head() says what they declare
        FrameHeader,  // a websocket frame's header is whole: frameLength()
        CloseCode,    // a websocket close frame's status code is whole: closeCode()
        BodyDone,     // a chunked body's last byte (its trailers' empty line) was read
        Malformed,    // bytes outside the strict grammar of a request; nothing more is read
    };
    struct Step {
        Event event = Event::None;
        std::size_t consumed = 0;
    };
    struct Head {
        std::string method;
        std::string path;  // the request target without its query
        std::optional<std::uint64_t> contentLength;
        bool chunked = false;
        std::string authorization;  // its value, empty when absent
        int version = 11;           // 10 for HTTP/1.0, 11 for HTTP/1.1
        std::size_t hosts = 0;      // Host fields
        std::size_t authorizations = 0;
        bool cut = false;  // a field's line was longer than kKeptLineBytes: its value is not what was sent
    };
    // What is kept of a line of the headers; a field's line past it makes its request refused.
    static constexpr std::size_t kKeptLineBytes = 8192;

    // What reading a request costs the library, counted by the connection. Per chunk of a chunked body:
    // a record of 16 bytes in a vector that doubles, both old and new while it grows.
    static constexpr std::uint64_t kChunkRecordBytes = 48;
    // What the library keeps per header field (and trailer) besides its bytes: its record.
    static constexpr std::uint64_t kFieldRecordBytes = 96;
    // A chunked body grows its buffer by doubling: old and new at once while it grows.
    static constexpr std::uint64_t kChunkedBodyFactor = 3;

    // Reads from the bytes up to and including the first event in them; call again with the rest.
    Step read(const char* data, std::size_t size);
    // The request's headers declared a chunked body: the next bytes are its chunks. Each chunk line is
    // read in the strict grammar (a size of at most 16 hexadecimal digits, extensions whose quoted
    // strings close on their line, CRLF), at most kKeptLineBytes long; a chunk's data and its CRLF; the
    // last chunk and its trailer lines up to the empty one.
    void startChunks();
    // Of the chunked body read so far, what belongs to its last chunk while that is not whole: a parser
    // is given the last chunk whole.
    std::uint64_t heldBytes() const { return held_; }
    // The connection has become a websocket: the next bytes are frames.
    void startFrames();

    Phase phase() const { return phase_; }
    const Head& head() const { return head_; }
    std::uint64_t headerBytes() const { return headerBytes_; }
    // The header fields of the request being received.
    std::uint64_t fields() const { return fields_; }
    std::uint64_t frameLength() const { return frameLength_; }
    // The status code of the close frame being read, unmasked.
    std::uint16_t closeCode() const { return closeCode_; }

private:
    Step readHeaders(const char* data, std::size_t size);
    Step readFrames(const char* data, std::size_t size);
    Step readChunks(const char* data, std::size_t size);
    // Where in a line of the headers the reading is.
    enum class Part { Lead, Method, Target, Version, FieldStart, FieldName, FieldValue };
    // One byte of the headers: more to read, the grammar broken, or the empty line read.
    enum class Byte { More, Bad, End };
    Byte headerByte(char c);
    // One byte of a chunk line or a trailer line: more to read, the grammar broken, or the empty line
    // after the trailers read.
    Byte chunkByte(char c);
    // The end of a line; false when the line is malformed.
    bool lineEnd();
    Step headersDone(std::size_t consumed);

    static constexpr std::size_t kKeptNameBytes = 32;

    Phase phase_ = Phase::Idle;
    Head head_;
    Part part_ = Part::Lead;
    bool cr_ = false;        // a CR was read: only LF may follow
    std::string name_;       // the field's name, lower case, up to kKeptNameBytes
    bool longLine_ = false;  // what is kept of the line was cut at kKeptLineBytes
    std::string line_;       // the target, the version, or a field's value
    bool transferEncoding_ = false;
    std::uint64_t headerBytes_ = 0;
    std::uint64_t fields_ = 0;
    // Where in a chunked body the reading is.
    enum class Chunk { Size, Extension, Data, DataEnd, Trailer };
    Chunk chunk_ = Chunk::Size;
    std::uint64_t chunkSize_ = 0;
    std::size_t chunkDigits_ = 0;
    std::uint64_t chunkLeft_ = 0;  // of its data, then of its CRLF
    std::size_t chunkLine_ = 0;    // bytes of the line being read
    bool quoted_ = false;          // within a quoted string of an extension
    bool escaped_ = false;         // after its backslash
    bool lastChunk_ = false;       // the size line read was the last chunk's
    std::uint64_t held_ = 0;
    // The frame header being read (2 to 14 bytes), then what is left of its payload.
    unsigned char frame_[14] = {};
    std::size_t frameHave_ = 0;
    std::uint64_t frameLength_ = 0;
    std::uint64_t framePayloadLeft_ = 0;
    // Of a close frame: its mask, and how much of its status code is read (2: none to read).
    unsigned char frameMask_[4] = {};
    std::size_t closeCodeHave_ = 2;
    std::uint16_t closeCode_ = 0;
};

}  // namespace qim::panel
