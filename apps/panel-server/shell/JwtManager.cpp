// The one translation unit with the token library.
#include "apps/panel-server/shell/JwtManager.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <jwt/jwt.hpp>

#include "foundation/logger/LogLevel.h"
#include "foundation/util/TimeUtil.h"

namespace qim::panel {

namespace {

constexpr std::string_view kKeyAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!@#$%^&*()-_=+[]{}|;:,.<>?";

std::int64_t SystemNow() { return foundation::TimeUtil::NowSeconds().time_since_epoch().count(); }

std::string Base64Url(const unsigned char* data, std::size_t length) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < length; i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += {kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
    }
    if (length - i == 1) {
        const unsigned v = data[i] << 16;
        out += {kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63]};
    } else if (length - i == 2) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += {kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63]};
    }
    return out;
}

// Compared in constant time, so that the answer's timing tells nothing of the right signature.
bool SignatureMatches(const std::string& key, std::string_view signedPart, std::string_view signature) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), mac,
             &macLength) == nullptr) {
        return false;
    }
    const std::string expected = Base64Url(mac, macLength);
    OPENSSL_cleanse(mac, sizeof(mac));
    return expected.size() == signature.size() &&
           CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) == 0;
}

// A refusal of a claim: the kind for the log line, and the reason.
struct ClaimError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct SignatureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The password generation a token was issued for.
constexpr const char* kGenerationClaim = "gen";
// The token's own id.
constexpr const char* kIdClaim = "jti";
constexpr std::size_t kIdBytes = 16;

// A token of ours is a few hundred bytes; a longer text is no token of ours and is not decoded, so
// that the JSON texts inside it stay small whatever a client nests in them.
constexpr std::size_t kLongestToken = 4096;

// A time claim, when present; a claim that is not an integer is refused.
std::optional<std::int64_t> TimeClaim(const nlohmann::json& payload, const char* name) {
    const auto it = payload.find(name);
    if (it == payload.end()) {
        return std::nullopt;
    }
    if (!it->is_number_integer()) {
        throw ClaimError(std::string("invalid ") + name + " claim");
    }
    return it->get<std::int64_t>();
}

}  // namespace

JwtManager::JwtManager(const foundation::AbsLogger& rootLogger)
    : JwtManager(rootLogger, MakeKey(), SystemNow) {}

JwtManager::JwtManager(const foundation::AbsLogger& rootLogger, std::string key, Clock clock)
    : logger_(rootLogger.createSubLogger("jwt", foundation::LogLevel::TRACE)),
      refusals_(*logger_),
      key_(std::move(key)),
      clock_(std::move(clock)) {}

JwtManager::~JwtManager() { OPENSSL_cleanse(key_.data(), key_.size()); }

void JwtManager::passwordChanged(std::uint64_t generation) {
    std::uint64_t current = generation_.load();
    while (current < generation && !generation_.compare_exchange_weak(current, generation)) {
    }
}

std::string JwtManager::MakeKey() {
    // Rejection sampling keeps the choice uniform: 256 is not a multiple of 88.
    constexpr unsigned kLimit = 256 - 256 % kKeyAlphabet.size();
    std::string key;
    key.reserve(kKeyLength);
    unsigned char buffer[256];
    while (key.size() < kKeyLength) {
        if (RAND_bytes(buffer, sizeof(buffer)) != 1) {
            throw std::runtime_error("no cryptographic random source for the token key");
        }
        for (unsigned char byte : buffer) {
            if (byte < kLimit && key.size() < kKeyLength) {
                key += kKeyAlphabet[byte % kKeyAlphabet.size()];
            }
        }
    }
    OPENSSL_cleanse(buffer, sizeof(buffer));
    return key;
}

std::string JwtManager::MakeTokenId() {
    unsigned char bytes[kIdBytes];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        throw std::runtime_error("no cryptographic random source for the token's id");
    }
    return Base64Url(bytes, sizeof(bytes));
}

std::string JwtManager::sign(std::int64_t now, std::uint64_t generation) const {
    jwt::jwt_object token{jwt::params::algorithm("HS512"), jwt::params::secret(key_)};
    token.add_claim("iss", kIssuer)
        .add_claim("nbf", static_cast<std::uint64_t>(now))
        .add_claim("exp", static_cast<std::uint64_t>(now + kLifetimeSeconds))
        .add_claim("iat", static_cast<std::uint64_t>(now))
        .add_claim(kIdClaim, MakeTokenId());
    if (generation != 0) {
        token.add_claim(kGenerationClaim, generation);
    }
    return token.signature();
}

std::string JwtManager::generateToken() const { return sign(clock_(), generation_.load()); }

std::optional<std::string> JwtManager::generateToken(std::uint64_t generation) const {
    if (!isCurrent(generation)) {
        return std::nullopt;
    }
    return sign(clock_(), generation);
}

bool JwtManager::isTokenValid(const std::string& token) const { return validUntil(token).has_value(); }

std::optional<std::int64_t> JwtManager::validUntil(const std::string& token, bool logRefusal) const {
    const auto grant = verify(token, logRefusal);
    return grant ? std::optional<std::int64_t>(grant->until) : std::nullopt;
}

std::optional<JwtManager::Grant> JwtManager::verify(const std::string& token, bool logRefusal) const {
    try {
        if (token.size() > kLongestToken) {
            throw jwt::SignatureFormatError("longer than " + std::to_string(kLongestToken) + " bytes");
        }
        // The library's own checks run the claims before the signature and let an issue time ahead of
        // now pass; the checks below run in our order instead.
        const auto decoded = jwt::decode(token, jwt::params::algorithms({"HS512"}),
                                         jwt::params::verify(false), jwt::params::secret(key_));
        if (decoded.header().algo() != jwt::algorithm::HS512) {
            throw SignatureError("invalid algorithm");
        }
        const std::size_t lastDot = token.rfind('.');
        if (!SignatureMatches(key_, std::string_view(token).substr(0, lastDot),
                              std::string_view(token).substr(lastDot + 1))) {
            throw SignatureError("invalid signature");
        }
        const nlohmann::json& payload = decoded.payload().create_json_obj();
        const auto issuer = payload.find("iss");
        if (issuer == payload.end() || !issuer->is_string() || issuer->get<std::string>() != kIssuer) {
            throw ClaimError("invalid issuer");
        }
        const std::int64_t now = clock_();
        const auto exp = TimeClaim(payload, "exp");
        if (exp && now > *exp) {
            throw ClaimError("token expired");
        }
        if (const auto nbf = TimeClaim(payload, "nbf"); nbf && now < *nbf) {
            throw ClaimError("token not yet valid");
        }
        if (const auto iat = TimeClaim(payload, "iat"); iat && now < *iat) {
            throw ClaimError("token issued in the future");
        }
        // A token of a replaced password (or a generation that is no number, which no token of ours has).
        const auto generation = payload.find(kGenerationClaim);
        if (generation != payload.end() && !generation->is_number_unsigned()) {
            throw ClaimError("invalid gen claim");
        }
        const std::uint64_t issuedFor = generation == payload.end() ? 0 : generation->get<std::uint64_t>();
        if (!isCurrent(issuedFor)) {
            throw ClaimError("the password was changed since the token was issued");
        }
        // Its holder: the id it carries, or the signature that only this key makes for its claims.
        const auto id = payload.find(kIdClaim);
        std::string holder = id != payload.end() && id->is_string() && !id->get<std::string>().empty()
                                 ? "id " + id->get<std::string>()
                                 : "signature " + token.substr(lastDot + 1);
        return Grant{exp.value_or(std::numeric_limits<std::int64_t>::max()), issuedFor, std::move(holder)};
    } catch (const SignatureError& e) {
        refused(logRefusal, "JWT token signature verification failed: ", e);
    } catch (const ClaimError& e) {
        refused(logRefusal, "JWT token verification failed: ", e);
    } catch (const jwt::SignatureFormatError& e) {
        refused(logRefusal, "Token is not in correct format: ", e);
    } catch (const jwt::DecodeError& e) {
        refused(logRefusal, "Base64 decoding failed or invalid json: ", e);
    } catch (const std::exception& e) {
        refused(logRefusal, "isTokenValid: Unexpected error: ", e);
    }
    return std::nullopt;
}

// A client's token refused: the client's doing, one line of a kind per interval at most with the count.
void JwtManager::refused(bool log, const char* kind, const std::exception& e) const {
    if (log) {
        refusals_.tell(kind, static_cast<int>(foundation::LogLevel::WARN), kind + std::string(e.what()));
    }
}

}  // namespace qim::panel
