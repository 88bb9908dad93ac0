/*
 * Builds the text that goes before an answer's body, and before each chunk of it. Head() picks how
 * the client will find the body's end, and the connection must then send the body that same way,
 * using ChunkLine() for chunks. Nothing is written to a socket here.
 */
#include "apps/panel-server/shell/HttpAnswer.h"

#include <array>
#include <charconv>
#include <map>
#include <utility>

#include "apps/panel-server/shell/BodySource.h"

namespace qim::panel {

namespace {

// What every answer carries, so that the web interface may be served from elsewhere.
const std::pair<const char*, const char*> kCorsHeaders[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "HEAD, GET, POST, PUT, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Authorization, Content-Disposition"},
    // Retry-After too, so that a page reads how long to wait after a 429 or a 503.
    {"Access-Control-Expose-Headers", "Content-Disposition, Retry-After"},
};
// No answer is kept by a browser's cache: a sensor's keys never reach a disk that way.
constexpr const char* kNoStore = "no-store";
}  // namespace

// The table is built on the first call and shared after that. The texts are literals, so the
// returned pointer stays valid.
const char* HttpAnswer::ReasonPhrase(int status) {
    static const std::map<int, const char*> kReasons = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {411, "Length Required"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {426, "Upgrade Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {507, "Insufficient Storage"},
    };
    const auto it = kReasons.find(status);
    // A status missing from the table still goes out with its own number, only its phrase is
    // "Unknown".
    return it != kReasons.end() ? it->second : "Unknown";
}

// For a HEAD request the connection sends this same head and no body, so the length is that of the
// body left out.
std::string HttpAnswer::Head(const RestResponse& response, bool keepAlive, bool chunks) {
    std::string text =
        "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : kCorsHeaders) {
        text += std::string(name) + ": " + value + "\r\n";
    }
    text += std::string("Cache-Control: ") + kNoStore + "\r\n";
    if (!response.contentType.empty()) {
        text += "Content-Type: " + response.contentType + "\r\n";
    }
    for (const auto& [name, value] : response.headers) {
        text += name + ": " + value + "\r\n";
    }
    // At most one of the two framing headers is written. With neither, the body ends when the
    // connection closes, so the caller must pass keepAlive as false.
    if (!response.source) {
        text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    } else if (const auto& length = response.source->length()) {
        text += "Content-Length: " + std::to_string(*length) + "\r\n";
    } else if (chunks) {
        text += "Transfer-Encoding: chunked\r\n";
    }
    // The empty line ends the head, so no header can be added after this.
    return text + (keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
}

std::string HttpAnswer::ChunkLine(std::size_t size) {
    // Sixteen hexadecimal digits hold any 64-bit size. A piece of 65536 bytes gives "10000", and 0
    // gives the "0" line that ends the body.
    std::array<char, 16> digits{};
    return std::string(digits.data(), std::to_chars(digits.begin(), digits.end(), size, 16).ptr) + "\r\n";
}

}  // namespace qim::panel
