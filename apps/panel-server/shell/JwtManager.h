#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/base/AbsManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/LogTally.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::panel {

// Issues and checks the web interface's tokens: HMAC-SHA-512 signed, issuer "kesto-lorawan-apps-sw",
// valid for a day. The key is drawn at random for every process and lives only in memory, so a restart
// invalidates every token, and so does revokeAll (a password change); there is no log-out of one token.
// Nothing of a token or of the key is ever logged. Safe to use from any thread.
class JwtManager : public foundation::AbsManager {
public:
    // Seconds since the Unix epoch.
    using Clock = std::function<std::int64_t()>;

    static constexpr const char* kIssuer = "kesto-lorawan-apps-sw";
    static constexpr std::int64_t kLifetimeSeconds = 86400;
    static constexpr std::size_t kKeyLength = 512;

    // Draws the key from the system's cryptographic random source.
    explicit JwtManager(const foundation::AbsLogger& rootLogger);
    // For tests: a known key and clock.
    JwtManager(const foundation::AbsLogger& rootLogger, std::string key, Clock clock);
    ~JwtManager() override;

    bool init() override { return true; }

    // A new token; a signing failure throws the token library's exception.
    std::string generateToken() const;
    // True for a token of this process, unexpired, with the issuer and no issue or start time ahead of
    // now. A refusal writes one ERROR line naming the kind of failure, never the token.
    bool isTokenValid(const std::string& token) const;
    // For a valid token (as isTokenValid), the second it expires (the largest value when it carries no
    // expiry); nothing for an invalid one. logRefusal false: no line (the front door's look at a token
    // that the route then checks, and logs, again).
    std::optional<std::int64_t> validUntil(const std::string& token, bool logRefusal = true) const;

    // Ends every token issued so far: a new key is drawn, whose signatures none of them carries.
    void revokeAll();

    // A key of kKeyLength characters, each drawn uniformly from the 88-character key alphabet.
    static std::string MakeKey();

private:
    // One ERROR line of the kind of refusal when log, never the token.
    void refused(bool log, const char* kind, const std::exception& e) const;
    // The key in use; a replaced one is wiped once the last check using it ends.
    std::shared_ptr<const std::string> key() const;

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    static constexpr std::chrono::seconds kRefusalLogInterval{10};
    // One per kind of refusal (its message's beginning, a text of the code's own).
    mutable std::mutex refusalsMutex_;
    mutable std::map<const char*, std::unique_ptr<logger::LogTally>> refusals_;
    mutable std::mutex keyMutex_;
    std::shared_ptr<const std::string> key_;
    Clock clock_;
};

}  // namespace qim::panel
