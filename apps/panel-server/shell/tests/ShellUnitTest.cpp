// The shell's pieces that need no server: the library log levels, the request readers, the tokens.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "apps/panel-server/shell/HttpLogsHandler.h"
#include "apps/panel-server/shell/JwtManager.h"
#include "apps/panel-server/shell/RequestHelper.h"
#include "foundation/logger/LogLevel.h"
#include "testing/RecordingLogger.h"

namespace qim::panel {
namespace {

using foundation::LogLevel::DEBUG;
using foundation::LogLevel::ERROR;
using foundation::LogLevel::FATAL;
using foundation::LogLevel::INFO;
using foundation::LogLevel::WARN;
using qim::testing::RecordingLogger;

// For each verbosity: the program levels of the library's trace, info, warn, error and critical lines
// that get through (-1: dropped). A verbosity outside 0..6 keeps the critical lines only.
TEST(CrowLogsHandler, VerbosityTable) {
    struct Case {
        int verbosity;
        // Each of these holds a program level or -1. The check below takes anything below zero as
        // dropped, so it relies on the program levels themselves not being negative.
        int trace, info, warn, error, critical;
    };
    // For example, at verbosity 2 the trace line vanishes while the info line arrives as INFO.
    // Verbosities 5 and 6 already let only the critical line through, the same outcome as for the
    // out-of-range 7 and -1.
    const Case kCases[] = {
        {0, DEBUG, INFO, WARN, ERROR, FATAL}, {1, DEBUG, INFO, WARN, ERROR, FATAL},
        {2, -1, INFO, WARN, ERROR, FATAL},    {3, -1, -1, WARN, ERROR, FATAL},
        {4, -1, -1, -1, ERROR, FATAL},        {5, -1, -1, -1, -1, FATAL},
        {6, -1, -1, -1, -1, FATAL},           {7, -1, -1, -1, -1, FATAL},
        {-1, -1, -1, -1, -1, FATAL},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.verbosity);
        RecordingLogger parent;
        const CrowLogsHandler handler(parent, c.verbosity);
        // Paired by index with the array of wanted levels below, so both must keep the order
        // trace, info, warn, error, critical.
        const HttpLogLevel levels[] = {HttpLogLevel::Trace, HttpLogLevel::Info, HttpLogLevel::Warn,
                                       HttpLogLevel::Error, HttpLogLevel::Critical};
        const int want[] = {c.trace, c.info, c.warn, c.error, c.critical};
        for (int i = 0; i < 5; ++i) {
            // Emptied before each call, so the entries read afterwards come from this one level
            // and not from those tried before it.
            parent.clear();
            handler.log(levels[i], "line");
            const auto entries = parent.entries();
            if (want[i] < 0) {
                EXPECT_TRUE(entries.empty()) << i;
            } else {
                // An ASSERT and not an EXPECT, because the next two checks read the first entry,
                // which must exist.
                ASSERT_EQ(entries.size(), 1u) << i;
                EXPECT_EQ(entries[0].level, want[i]);
                // The recorder is handed over without a tag, so the "crow" tag comes from the
                // handler.
                EXPECT_EQ(entries[0].tags, std::vector<std::string>{"crow"});
            }
        }
    }
}

// The conversions give the default they are passed for a value they have no entry for.
TEST(CrowLogsHandler, ConversionsFallBackToTheGivenDefault) {
    struct Case {
        int verbosity;
        HttpLogLevel fallback, want;
    };
    // Where the value has an entry, the default differs from the wanted level: 5 gives Critical
    // although Trace was passed, and 1 gives Trace although Error was passed. The values 7, 9 and
    // -1 have no entry and return three different defaults, so a fixed answer would not pass.
    const Case kCases[] = {
        {7, HttpLogLevel::Critical, HttpLogLevel::Critical}, {9, HttpLogLevel::Warn, HttpLogLevel::Warn},
        {-1, HttpLogLevel::Info, HttpLogLevel::Info},        {5, HttpLogLevel::Trace, HttpLogLevel::Critical},
        {1, HttpLogLevel::Error, HttpLogLevel::Trace},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.verbosity);
        EXPECT_EQ(CrowLogsHandler::ToCrowLogLevel(c.verbosity, c.fallback), c.want);
    }
    // The opposite direction, from library level to program level: a known level ignores the
    // default, while 9 and -1 return the INFO and WARN they were given.
    EXPECT_EQ(CrowLogsHandler::ToLoggerLevel(HttpLogLevel::Critical, INFO), FATAL);
    EXPECT_EQ(CrowLogsHandler::ToLoggerLevel(static_cast<HttpLogLevel>(9), INFO), INFO);
    EXPECT_EQ(CrowLogsHandler::ToLoggerLevel(static_cast<HttpLogLevel>(-1), WARN), WARN);
}

// Keeps the pairs in the order given, repeated names included, which the case of two "limit"
// values depends on.
QueryString Query(std::vector<std::pair<std::string, std::string>> items) {
    return QueryString(std::move(items));
}

TEST(RequestHelper, QueryParameterTable) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> query;
        std::int32_t want;   // limit, default 100, max 100
        const char* logged;  // the error line, or nullptr
    };
    // The number is read the way std::stoi does it: "12abc" stops at the first non-digit and gives
    // 12 with no warning, while "abc" and 99999999999, which does not fit an int, throw and end in
    // the default with one warning. The "stoi" closing the expected line is the exception's own
    // text. An empty value counts as not given, so it stays silent, and so does the capping of 500
    // to 100.
    const Case kCases[] = {
        {"not a number", {{"limit", "abc"}}, 100, "Error converting URL parameter 'limit': stoi"},
        {"empty", {{"limit", ""}}, 100, nullptr},
        {"digits then text", {{"limit", "12abc"}}, 12, nullptr},
        {"above the maximum", {{"limit", "500"}}, 100, nullptr},
        {"negative", {{"limit", "-5"}}, 100, nullptr},
        {"out of range", {{"limit", "99999999999"}}, 100, "Error converting URL parameter 'limit': stoi"},
        {"first occurrence", {{"limit", "7"}, {"limit", "9"}}, 7, nullptr},
        {"absent", {}, 100, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger logger;
        EXPECT_EQ(
            RequestHelper::GetQueryStringParamIntCapped(QueryString(c.query), "limit", 100, 100, logger),
            c.want);
        // The client's mistake: a warning, never an error.
        EXPECT_EQ(logger.countLevel(ERROR), 0) << logger.all();
        const int errors = logger.countLevel(WARN);
        if (c.logged != nullptr) {
            EXPECT_EQ(errors, 1);
            EXPECT_TRUE(logger.all().find(c.logged) != std::string::npos) << logger.all();
        } else {
            EXPECT_EQ(errors, 0) << logger.all();
        }
    }
    RecordingLogger logger;
    // In the table the default and the maximum are both 100, so it cannot tell which of them
    // replaces a negative number. Here they are 0 and 2147483647, and -1 becomes 0, not the
    // maximum.
    EXPECT_EQ(RequestHelper::GetQueryStringParamIntCapped(Query({{"offset", "-1"}}), "offset", 0, 2147483647,
                                                          logger),
              0);
    EXPECT_EQ(RequestHelper::GetQueryStringParamArrayString(Query({{"configsToAdd", "a,b"}}), "configsToAdd",
                                                            logger),
              (std::vector<std::string>{"a", "b"}));
    // A missing list parameter gives a result that tests false, so a caller can tell it from a
    // list that was sent.
    EXPECT_FALSE(RequestHelper::GetQueryStringParamArrayString(QueryString(), "configsToAdd", logger));
}

TEST(RequestHelper, HeadersIgnoreLetterCase) {
    RecordingLogger logger;
    HttpRequest request;
    request.headers = {{"authorization", "Bearer x"}};
    // The header is stored in lower case and asked for with a capital. The next call passes a
    // default, which is returned because no such header exists.
    EXPECT_EQ(RequestHelper::GetRequestHeaderValueString(request, "Authorization", logger), "Bearer x");
    EXPECT_EQ(RequestHelper::GetRequestHeaderValueString(request, "X-Other", "none", logger), "none");
}

TEST(RequestHelper, JsonValueToString) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
        const char* warning;
    };
    // The raw literal holds a backslash and an "n", which JSON parsing turns into one newline
    // character. The number 12 is not rendered as "12": only JSON strings convert, and anything
    // else gives an empty text and one warning. Parsing "{x" does not fail by itself; the
    // conversion is what reports it.
    const Case kCases[] = {
        {"string", R"("a\nb")", "a\nb", nullptr},
        {"number", "12", "", "Error converting JSON object to string: value is not string"},
        {"not JSON", "{x", "", "Error converting JSON object to string: invalid json object"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger logger;
        EXPECT_EQ(RequestHelper::JsonValueToString(foundation::JsonValue::Parse(c.text), logger), c.want);
        EXPECT_EQ(logger.countLevel(WARN), c.warning ? 1 : 0);
        if (c.warning) {
            EXPECT_TRUE(logger.has(std::string("[WARN] ") + c.warning)) << logger.all();
        }
    }
}

// Tokens built here by hand (base64url and HMAC from OpenSSL), not by the library under test.
std::string Base64Url(const std::string& bytes) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, plus a closing NUL,
    // which is the extra 1. For 16 bytes that is 18 / 3 * 4 + 1 = 25.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL, so this cuts it off: 25 becomes 24 for 16 bytes.
    // Stripping the "=" padding, which tokens do not carry, then leaves 22.
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    for (char& ch : out) {
        // The only two characters in which base64url differs from plain base64.
        ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    }
    return out;
}

// Builds a token as header.payload.signature. The digest is a parameter of its own and is not
// derived from the header text, so a case that names another algorithm must pass the matching
// digest itself.
std::string Sign(const std::string& header, const std::string& payload, const std::string& key,
                 const EVP_MD* md = EVP_sha512()) {
    // The signature covers the encoded parts with the dot between them, not the raw JSON.
    const std::string signedPart = Base64Url(header) + "." + Base64Url(payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size(), mac, &length);
    // The length is passed explicitly because the MAC is binary and may contain zero bytes; for
    // SHA-512 it is 64.
    return signedPart + "." + Base64Url(std::string(reinterpret_cast<char*>(mac), length));
}

// The managers below get a clock that always returns this value, so limits one second away can be
// tested exactly.
constexpr std::int64_t kNow = 1765000000;
const std::string kKey(512, 'k');
const std::string kHs512 = R"({"alg":"HS512","typ":"JWT"})";

std::string Claims(const nlohmann::json& changes) {
    nlohmann::json claims = {
        {"iss", "kesto-lorawan-apps-sw"}, {"nbf", kNow}, {"iat", kNow}, {"exp", kNow + 86400}};
    // A null removes the claim, and any other value replaces or adds it. So {"exp", nullptr} gives
    // a token without an expiry, and an empty list leaves the defaults as they are.
    for (const auto& [name, value] : changes.items()) {
        if (value.is_null()) {
            claims.erase(name);
        } else {
            claims[name] = value;
        }
    }
    return claims.dump();
}

TEST(JwtManager, TokenTable) {
    struct Case {
        const char* name;
        std::string token;
        const char* line;  // the error line's beginning, or nullptr for a valid token
    };
    const std::string kVerification = "JWT token verification failed: ";
    const std::string kSignature = "JWT token signature verification failed: ";
    // The prefixes show the order of the checks: a token that is both expired and signed with
    // another key is reported for its signature, so that is tested before the claims. No leeway is
    // given, since one second ahead is refused for iat and nbf. The HS256 token has a correct MAC
    // under the same key and is still refused, so the header cannot choose the algorithm. The
    // deeply nested claims are properly signed, so a valid signature does not spare them the
    // format check.
    const Case kCases[] = {
        {"valid", Sign(kHs512, Claims({}), kKey), nullptr},
        {"without exp", Sign(kHs512, Claims({{"exp", nullptr}}), kKey), nullptr},
        {"expired", Sign(kHs512, Claims({{"exp", kNow - 1}}), kKey), "JWT token verification failed: "},
        {"issued a second ahead", Sign(kHs512, Claims({{"iat", kNow + 1}}), kKey),
         "JWT token verification failed: "},
        {"valid from a second ahead", Sign(kHs512, Claims({{"nbf", kNow + 1}}), kKey),
         "JWT token verification failed: "},
        {"another issuer", Sign(kHs512, Claims({{"iss", "someone"}}), kKey),
         "JWT token verification failed: "},
        {"no issuer", Sign(kHs512, Claims({{"iss", nullptr}}), kKey), "JWT token verification failed: "},
        {"generation 0", Sign(kHs512, Claims({{"gen", 0}}), kKey), nullptr},
        {"generation as a text", Sign(kHs512, Claims({{"gen", "0"}}), kKey),
         "JWT token verification failed: "},
        {"generation below zero", Sign(kHs512, Claims({{"gen", -1}}), kKey),
         "JWT token verification failed: "},
        {"another key, also expired", Sign(kHs512, Claims({{"exp", kNow - 100}}), std::string(512, 'x')),
         "JWT token signature verification failed: "},
        {"HS256 with the key", Sign(R"({"alg":"HS256","typ":"JWT"})", Claims({}), kKey, EVP_sha256()),
         "JWT token signature verification failed: "},
        {"alg as a number", Sign(R"({"alg":512,"typ":"JWT"})", Claims({}), kKey),
         "isTokenValid: Unexpected error: "},
        {"no dots", "abcdef", "Token is not in correct format: "},
        {"bad base64", "!!!.@@@.###", "Base64 decoding failed or invalid json: "},
        {"signed claims nested 100,000 deep",
         Sign(kHs512, std::string(100000, '[') + std::string(100000, ']'), kKey),
         "Token is not in correct format: "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingLogger root;
        const JwtManager jwt(root, kKey, [] { return kNow; });
        EXPECT_EQ(jwt.isTokenValid(c.token), c.line == nullptr);
        const auto entries = root.entries();
        if (c.line == nullptr) {
            EXPECT_TRUE(entries.empty()) << root.all();
        } else {
            ASSERT_EQ(entries.size(), 1u) << root.all();
            // A client's token: its refusal is the client's doing.
            EXPECT_EQ(entries[0].level, WARN);
            EXPECT_EQ(entries[0].tags, std::vector<std::string>{"jwt"});
            // Searching backwards from position 0 can match only at the start, so this tests the
            // prefix; what follows it is left open.
            EXPECT_EQ(entries[0].message.rfind(c.line, 0), 0u) << entries[0].message;
            // The refused token must not be copied into the log.
            EXPECT_EQ(entries[0].message.find(c.token), std::string::npos);
        }
    }
    // A flood of refused tokens: one line per interval.
    RecordingLogger root;
    // One manager takes all the calls here. The table builds a new one for each case, so there
    // every refusal still gets its line.
    const JwtManager jwt(root, kKey, [] { return kNow; });
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(jwt.isTokenValid("abcdef"));
    }
    EXPECT_EQ(root.entries().size(), 1u);
}

// A password change ends every token issued for an older password generation, whatever its claims;
// tokens issued for the new one are valid, and a login checked against the old hash gets none.
TEST(JwtManager, APasswordChangeEndsTheTokensOfTheGenerationsBefore) {
    RecordingLogger root;
    JwtManager jwt(root, kKey, [] { return kNow; });
    const std::string before = jwt.generateToken();
    // Without an argument the token is issued for the current generation and always comes back.
    // With one, the result is empty when that generation is no longer current, as the call after
    // the change shows.
    const auto alsoBefore = jwt.generateToken(0);
    ASSERT_TRUE(alsoBefore);
    ASSERT_TRUE(jwt.isTokenValid(before));
    EXPECT_EQ(jwt.verify(before, false)->generation, 0u);
    jwt.passwordChanged(1);
    EXPECT_FALSE(jwt.validUntil(before, false));
    EXPECT_FALSE(jwt.validUntil(*alsoBefore, false));
    EXPECT_FALSE(jwt.generateToken(0)) << "a password checked against the replaced hash";
    EXPECT_FALSE(jwt.isCurrent(0));
    const auto after = jwt.generateToken(1);
    ASSERT_TRUE(after);
    EXPECT_EQ(jwt.validUntil(*after, false), kNow + JwtManager::kLifetimeSeconds);
    EXPECT_EQ(jwt.verify(*after, false)->generation, 1u);
    jwt.passwordChanged(0);  // an older change that answers late lowers nothing
    EXPECT_FALSE(jwt.validUntil(before, false));
    // Generations may skip: going from 1 to 3 ends the tokens of generation 1, and the call
    // without an argument then issues for 3.
    jwt.passwordChanged(3);
    EXPECT_FALSE(jwt.isTokenValid(*after));
    EXPECT_TRUE(jwt.isTokenValid(jwt.generateToken()));
    EXPECT_TRUE(jwt.isCurrent(3));
    EXPECT_NE(root.all().find("JWT token verification failed: the password was changed since the token "
                              "was issued"),
              std::string::npos)
        << root.all();
}

TEST(JwtManager, IssuedTokensCarryTheHeaderAndADay) {
    RecordingLogger root;
    const JwtManager jwt(root, kKey, [] { return kNow; });
    const std::string token = jwt.generateToken();
    EXPECT_TRUE(jwt.isTokenValid(token));
    const auto dot = token.find('.');
    const auto second = token.find('.', dot + 1);
    ASSERT_NE(second, std::string::npos);
    // Reverses the encoding. EVP_DecodeBlock wants a multiple of four characters, hence the "="
    // put back, but it counts padding as decoded zero bytes: 22 characters padded to 24 yield 18
    // bytes for an original of 16. Cutting after the last "}" drops those zeros, which works
    // because both parts are JSON objects.
    auto decode = [](std::string part) {
        for (char& ch : part) {
            ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
        }
        while (part.size() % 4 != 0) {
            part += '=';
        }
        std::string out(part.size(), '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(part.data()),
                                      static_cast<int>(part.size()));
        out.resize(static_cast<std::size_t>(n));
        return nlohmann::json::parse(out.substr(0, out.find_last_of('}') + 1));
    };
    EXPECT_EQ(decode(token.substr(0, dot)), nlohmann::json::parse(kHs512));
    const auto claims = decode(token.substr(dot + 1, second - dot - 1));
    EXPECT_EQ(claims["iss"], "kesto-lorawan-apps-sw");
    EXPECT_EQ(claims["iat"], kNow);
    EXPECT_EQ(claims["nbf"], kNow);
    EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 86400);
    // Another process's key.
    const JwtManager other(root, std::string(512, 'o'), [] { return kNow; });
    EXPECT_FALSE(other.isTokenValid(token));
}

// Two logins within the same second get two tokens, both valid, each its own holder; a token without an
// id of its own (none of this program's) is still valid, its holder its signature.
TEST(JwtManager, EachTokenHasAnIdOfItsOwn) {
    RecordingLogger root;
    const JwtManager jwt(root, kKey, [] { return kNow; });
    const std::string first = jwt.generateToken();
    const std::string second = jwt.generateToken();
    // The clock stands still, so every time claim is equal in both tokens and only the id can make
    // them differ.
    EXPECT_NE(first, second);
    const auto a = jwt.verify(first, false);
    const auto b = jwt.verify(second, false);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->holder, b->holder);
    EXPECT_EQ(jwt.verify(first, false)->holder, a->holder);
    // The id is 16 random bytes in base64url, and not the token's signature.
    EXPECT_EQ(a->holder.rfind("id ", 0), 0u) << a->holder;
    // The prefix "id " takes 3 characters, and 16 bytes in base64 take 24 less two of padding,
    // which is 22.
    EXPECT_EQ(a->holder.size(), 3u + 22u) << a->holder;
    const std::string without = Sign(kHs512, Claims({}), kKey);
    const auto old = jwt.verify(without, false);
    ASSERT_TRUE(old);
    // The holder of such a token is the text after its last dot, so it stays the same each time
    // that token is verified.
    EXPECT_EQ(old->holder, "signature " + without.substr(without.rfind('.') + 1));
    EXPECT_TRUE(root.entries().empty()) << root.all();
}

TEST(JwtManager, KeysAreDrawnFromTheAlphabet) {
    const std::string alphabet =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!@#$%^&*()-_=+[]{}|;:,.<>?";
    const std::string a = JwtManager::MakeKey();
    EXPECT_EQ(a.size(), 512u);
    EXPECT_EQ(a.find_first_not_of(alphabet), std::string::npos);
    // With 512 characters drawn from 88, two equal keys by chance are out of the question, so a
    // match would mean the key is not random.
    EXPECT_NE(a, JwtManager::MakeKey());
}

}  // namespace
}  // namespace qim::panel
