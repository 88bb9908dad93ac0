#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/panel-server/shell/RequestStreamReader.h"
#include "apps/panel-server/shell/StoredBody.h"

namespace qim::panel {

// The bodies written away and not yet taken by their routes, under ids nobody can guess, so that a
// client cannot name another's.
class StoredBodies {
public:
    // The header that names a stored body in what the library reads.
    static constexpr const char* kHeader = "X-Gw-Stored-Body";

    std::string add(std::shared_ptr<StoredBody> body);
    // The body of that id, taken out; null when there is none (never stored, or taken already).
    std::shared_ptr<StoredBody> take(const std::string& id);
    // Drops what is left of these ids (their connection ended before their routes ran).
    void drop(const std::vector<std::string>& ids);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<StoredBody>> bodies_;
    std::uint64_t added_ = 0;
};

// What the library reads of one connection when some routes' bodies are written away: the bytes as
// they came, except that each request's headers are held until they are whole, and those of a request
// whose body is stored until its body has gone to its store; the library then reads those headers with
// a length of 0 and the stored body's id in place of the client's length (and of any id the client
// sent), so it holds neither the body nor its reservation. A stored body needs a length: a chunked one
// is refused. The headers it holds are bounded by the front door's header allowance, which answers
// longer ones itself.
class BodyDiverter {
public:
    // The store for a request's body, or null when its route keeps the body in memory.
    using Store =
        std::function<std::shared_ptr<StoredBody>(const std::string& method, const std::string& path)>;

    BodyDiverter(Store store, std::shared_ptr<StoredBodies> stored);
    // Drops the bodies stored for this connection that no route took.
    ~BodyDiverter();
    BodyDiverter(const BodyDiverter&) = delete;
    BodyDiverter& operator=(const BodyDiverter&) = delete;

    enum class Result {
        Same,        // the library reads the bytes as they came
        Changed,     // the library reads what was appended to out instead (possibly nothing yet)
        Refused,     // a request whose body is to be stored has no length (411); nothing more is read
        TokenEnded,  // the token of a request whose body is stored was ended meanwhile (401); likewise
    };
    Result read(const char* data, std::size_t size, std::string& out);
    // The connection has become a websocket: every further byte is the library's as it came.
    void stop() { stopped_ = true; }

private:
    Result headersDone(std::string& out);
    void finishBody(std::string& out);

    const Store store_;
    const std::shared_ptr<StoredBodies> stored_;
    RequestStreamReader reader_;
    std::string held_;
    std::shared_ptr<StoredBody> body_;
    std::vector<std::string> ids_;
    bool stopped_ = false;
};

}  // namespace qim::panel
