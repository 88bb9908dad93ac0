#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/base/AbsManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"
#include "foundation/logger/TalliedLogger.h"

namespace qim::panel {

// Issues and checks the web interface's tokens: HMAC-SHA-512 signed, issuer "kesto-lorawan-apps-sw",
// valid for a day. The key is drawn at random for every process and lives only in memory, so a restart
// invalidates every token. Each token carries the generation of the password it was issued for (claim
// "gen", 0 when absent): a password change raises the current generation, which ends every token of an
// older one; there is no log-out of one token. Each token also carries an id of its own, drawn at random
// for it (claim "jti"), so that two logins within one second get two tokens, each its own holder of what
// a token may hold. Nothing of a token or of the key is ever logged. Safe to use from any thread.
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

    // What a valid token grants: until when (the largest value when it carries no expiry), for which
    // password generation, and to whom: the token's id (its "jti", or for a token without one, its
    // signature), the same however a client spells the header that carries it.
    struct Grant {
        std::int64_t until = 0;
        std::uint64_t generation = 0;
        std::string holder;
    };

    // A new token of the current generation; a signing failure throws the token library's exception.
    std::string generateToken() const;
    // A new token for a password checked against the hash of that generation; nothing when a change has
    // replaced that password since (the generation is older than the current one).
    std::optional<std::string> generateToken(std::uint64_t generation) const;
    // True for a token of this process, unexpired, with the issuer and no issue or start time ahead of
    // now. A refusal writes one ERROR line naming the kind of failure, never the token.
    bool isTokenValid(const std::string& token) const;
    // For a valid token (as isTokenValid), the second it expires (the largest value when it carries no
    // expiry); nothing for an invalid one. logRefusal false: no line (the front door's look at a token
    // that the route then checks, and logs, again).
    std::optional<std::int64_t> validUntil(const std::string& token, bool logRefusal = true) const;
    // validUntil with the token's generation.
    std::optional<Grant> verify(const std::string& token, bool logRefusal = true) const;
    // Whether a token of that generation (verify's) is still accepted: one atomic read, for a connection
    // that checks, while it reads a long body, that the token its headers carried was not ended since.
    bool isCurrent(std::uint64_t generation) const { return generation >= generation_.load(); }

    // The password was changed to one of that generation: every token of an older one is refused from
    // now on (a lower generation than the current one changes nothing).
    void passwordChanged(std::uint64_t generation);

    // A key of kKeyLength characters, each drawn uniformly from the 88-character key alphabet.
    static std::string MakeKey();

private:
    // One ERROR line of the kind of refusal when log, never the token.
    void refused(bool log, const char* kind, const std::exception& e) const;
    std::string sign(std::int64_t now, std::uint64_t generation) const;
    // A token's id: 16 bytes of the system's cryptographic random source in base64url.
    static std::string MakeTokenId();

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    // The refusals by kind (the message's beginning): a client sends any token it likes.
    logger::TalliedLogger refusals_;
    std::string key_;  // wiped at the end
    Clock clock_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace qim::panel
