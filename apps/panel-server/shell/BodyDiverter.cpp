/*
 * Splits one connection's byte stream into requests and keeps chosen bodies away from the HTTP
 * library. Bytes pass through RequestStreamReader; headers gather in held_ until they are whole,
 * then the route's store decides whether the body goes on to out or into body_. A finished body
 * moves to the StoredBodies map under a new id, and only then do the rewritten headers reach the
 * library, whose route takes the body by that id. The map is behind a mutex; a diverter has no
 * lock of its own, so calls on one must not overlap.
 */
#include "apps/panel-server/shell/BodyDiverter.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <utility>

namespace qim::panel {

namespace {

// Bodies of one connection whose routes have not run yet: more than a few only when requests are
// pipelined far ahead of their answers.
constexpr std::size_t kMaxPendingPerConnection = 8;

// Gives the lower-case name before the colon, so "Content-Length : 5" yields "content-length"; a
// line without a colon yields an empty name, which matches none of the names Rewritten drops.
std::string LowerName(const std::string& line) {
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon == std::string::npos ? 0 : colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
        name.pop_back();
    }
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

// The held headers as the library is to read them: no length, expectation or id of the client's, then
// a length of 0 and the stored body's id. The lines before the request line (empty ones) are kept.
std::string Rewritten(const std::string& held, const std::string& id) {
    std::string lowerHeader = StoredBodies::kHeader;
    std::transform(lowerHeader.begin(), lowerHeader.end(), lowerHeader.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string out;
    bool requestLine = false;
    for (std::size_t start = 0; start < held.size();) {
        const auto end = held.find('\n', start);
        const std::string line =
            held.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
        start = end == std::string::npos ? held.size() : end + 1;
        const bool blank = line == "\n" || line == "\r\n";
        if (blank && requestLine) {
            break;  // the end of the headers
        }
        if (!blank && !requestLine) {
            requestLine = true;
            out += line;
            continue;
        }
        const std::string name = LowerName(line);
        if (name != "content-length" && name != "expect" && name != lowerHeader) {
            out += line;
        }
    }
    return out + "Content-Length: 0\r\n" + StoredBodies::kHeader + ": " + id + "\r\n\r\n";
}

}  // namespace

std::string StoredBodies::add(std::shared_ptr<StoredBody> body) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device random;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        // Each 32-bit draw gives eight hex digits, lowest four bits first: 0x1a becomes
        // "a1000000".
        for (std::uint32_t word = random(), n = 0; n < 8; ++n, word >>= 4) {
            id.push_back(kDigits[word & 0xFu]);
        }
    }
    std::lock_guard lock(mutex_);
    id += "-" + std::to_string(++added_);  // unique whatever the draw
    bodies_.emplace(id, std::move(body));
    return id;
}

std::shared_ptr<StoredBody> StoredBodies::take(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = bodies_.find(id);
    if (it == bodies_.end()) {
        return nullptr;
    }
    // Moving the body out and erasing its entry under one lock means two callers with the same id
    // cannot both get it.
    auto body = std::move(it->second);
    bodies_.erase(it);
    return body;
}

void StoredBodies::drop(const std::vector<std::string>& ids) {
    std::vector<std::shared_ptr<StoredBody>> dropped;  // released outside the lock: a file is removed
    // Locals are destroyed in reverse order, so this lock, declared after dropped, is released
    // before the bodies go.
    std::lock_guard lock(mutex_);
    for (const auto& id : ids) {
        const auto it = bodies_.find(id);
        if (it != bodies_.end()) {
            dropped.push_back(std::move(it->second));
            bodies_.erase(it);
        }
    }
}

std::size_t StoredBodies::size() const {
    std::lock_guard lock(mutex_);
    return bodies_.size();
}

BodyDiverter::BodyDiverter(Store store, std::shared_ptr<StoredBodies> stored)
    : store_(std::move(store)), stored_(std::move(stored)) {}

BodyDiverter::~BodyDiverter() { stored_->drop(ids_); }

BodyDiverter::Result BodyDiverter::read(const char* data, std::size_t size, std::string& out) {
    if (stopped_) {
        return Result::Same;
    }
    const std::size_t outBefore = out.size();
    for (std::size_t at = 0; at < size;) {
        // Read before the reader advances: the consumed bytes belong to the phase they started in,
        // and after the step the reader may already be in the next one.
        const auto phase = reader_.phase();
        const auto step = reader_.read(data + at, size - at);
        const char* bytes = data + at;
        at += step.consumed;
        if (phase == RequestStreamReader::Phase::Headers) {
            held_.append(bytes, step.consumed);
        } else if (phase == RequestStreamReader::Phase::Body) {
            if (body_) {
                body_->write(bytes, step.consumed);
                if (body_->refused()) {
                    body_.reset();
                    held_.clear();
                    stopped_ = true;
                    return Result::TokenEnded;
                }
            } else {
                out.append(bytes, step.consumed);
            }
        }
        switch (step.event) {
            case RequestStreamReader::Event::HeadersDone:
                if (headersDone(out) == Result::Refused) {
                    return Result::Refused;
                }
                break;
            case RequestStreamReader::Event::MessageDone:
                // Null for a body kept in memory, and also for a stored one of length 0, which
                // headersDone has already finished.
                if (body_) {
                    finishBody(out);
                }
                break;
            case RequestStreamReader::Event::Malformed:
                // The front door closes it: the library reads what came, as it came.
                out += held_;
                held_.clear();
                out.append(data + at, size - at);
                stopped_ = true;
                at = size;
                break;
            default:
                break;
        }
    }
    // A request that arrives whole and is passed on unchanged leaves the same bytes in out, which
    // are then trimmed off again. Headers split over two reads do not: after 10 held bytes, a read
    // of 30 that completes them appends 40, so the answer is Changed.
    const bool same = out.size() - outBefore == size && std::memcmp(out.data() + outBefore, data, size) == 0;
    if (same) {
        out.resize(outBefore);
    }
    return same ? Result::Same : Result::Changed;
}

BodyDiverter::Result BodyDiverter::headersDone(std::string& out) {
    const auto& head = reader_.head();
    body_ = store_ ? store_(head.method, head.path) : nullptr;
    if (!body_) {
        out += held_;
        held_.clear();
        return Result::Changed;
    }
    body_->authorisedBy(head.authorization);
    if (head.chunked) {
        body_.reset();
        held_.clear();
        stopped_ = true;
        return Result::Refused;
    }
    if (reader_.phase() == RequestStreamReader::Phase::Complete) {
        finishBody(out);  // a length of 0: stored at once
    }
    return Result::Changed;
}

void BodyDiverter::finishBody(std::string& out) {
    body_->finish();
    // ids_ also keeps the ids of bodies already taken, since take does not tell the diverter.
    // Before a ninth id is added the oldest goes; drop ignores it when its body has been taken.
    if (ids_.size() >= kMaxPendingPerConnection) {
        stored_->drop({ids_.front()});
        ids_.erase(ids_.begin());
    }
    // The body is in the map before its id goes into out, so a route that reads the id can find
    // it. The move leaves body_ null, ready for the next request.
    ids_.push_back(stored_->add(std::move(body_)));
    out += Rewritten(held_, ids_.back());
    held_.clear();
}

}  // namespace qim::panel
