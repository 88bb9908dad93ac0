#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/panel-server/models/RestResponse.h"
#include "foundation/base/AbsManager.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::logger {
class LoggerManager;
}

namespace qim::panel {

enum class PwdVerificationStatus : int { Ok = 0, NotSet = 1, Invalid = 2, NeedsUpdate = 3 };

// A password checked: the status, the generation of the stored hash it was checked against (each change
// of the password makes the next one) and the stored text itself (hash and generation), read in one read.
struct PwdCheck {
    PwdVerificationStatus status = PwdVerificationStatus::NotSet;
    std::uint64_t generation = 0;
    std::string stored;
};

// The outcome of a password change: stored (with the new generation), refused because the stored hash is
// no longer the one the current password was checked against, or failed (logged).
struct PwdUpdate {
    enum class Status : int { Stored = 0, ChangedMeanwhile = 1, Failed = 2 };
    Status status = Status::Failed;
    std::uint64_t generation = 0;
};

// The operator's one password: an argon2id hash in the configuration store, the rules for a new one
// and whether it must still be changed. Nothing of a password or of a hash is ever logged.
class AuthManager : public foundation::AbsManager {
public:
    // Hash parameters: argon2id, 4 passes over 9 MiB, one lane, 16-byte salt, 32-byte hash.
    static constexpr unsigned kIterations = 4;
    static constexpr unsigned kMemoryKiB = 9216;
    static constexpr unsigned kParallelism = 1;
    static constexpr std::size_t kSaltLength = 16;
    static constexpr std::size_t kHashLength = 32;
    static constexpr std::size_t kEncodedLength = 128;
    static constexpr std::size_t kMinLength = 8;
    static constexpr std::size_t kMaxLength = 254;

    AuthManager(const logger::LoggerManager& loggers, const foundation::ConfManager& conf);
    ~AuthManager() override = default;

    bool init() override { return true; }

    // The stored flag "webui.password.change-required"; true when it cannot be read (fails closed).
    bool isPwdChangeRequired() const;
    // The password against the stored hash (every byte counts, a zero byte too), with the generation and
    // the stored text it was checked against: a token is issued for that generation, so that one checked
    // against a hash a change has replaced meanwhile is refused, and a change replaces only that text.
    PwdCheck checkPassword(const std::string& password) const;
    static RestResponse pwdStatusToResponse(PwdVerificationStatus status);
    // 8 to 254 bytes, no zero byte, not the current password, not in the refused-passwords list (see
    // newPasswordFault).
    bool isNewPasswordValid(const std::string& newPassword, const std::string& currentPassword) const;
    // The rule a new password breaks, in words for its client ("it is shorter than 8 bytes"), tested in
    // this order: its length, a zero byte, the current password, the lists (as isBlacklisted) for the
    // password itself, then for it without the ASCII digits and punctuation it ends with (not its
    // blanks: a listed password followed by a blank is a password of its own), then for each of these
    // with its look-alike characters read as letters ("@" and "4" as a, "3" as e, "1" and "!" as i, "0"
    // as o, "$" and "5" as s, "7" as t); none when it keeps them all.
    std::optional<std::string> newPasswordFault(const std::string& newPassword,
                                                const std::string& currentPassword) const;
    // Replaces the stored hash the current password was checked against (checked, an Ok or NeedsUpdate
    // check) with the new password's, of the next generation, and clears the change-required flag
    // (making its row when it is missing), all in one transaction: a compare-and-swap on the stored text,
    // so that of two changes checked against one hash only the first is stored and the other is told
    // ChangedMeanwhile. The new password is hashed before the transaction. Nothing is changed unless
    // Stored.
    PwdUpdate updatePassword(const std::string& newPassword, const PwdCheck& checked) const;
    // The encoded argon2id hash of every byte of the password, or empty on failure (logged).
    static std::string hashPassword(const std::string& password, const foundation::AbsLogger& logger);
    // Whether a line of the refused-passwords file or of the commonly used passwords' file equals the
    // password, ignoring ASCII letter case.
    bool isBlacklisted(const std::string& password) const;

    // The refused-passwords file under the shipped data, and the commonly used passwords' beside it.
    static std::string BlacklistFile();
    static std::string CommonPasswordsFile();

    // The stored form of a hash of a generation: the encoded hash, then "#" and the generation in
    // decimal (generation 0 is the encoded hash alone, as the seeded one and those stored before
    // generations were counted).
    static std::string StoredHash(const std::string& encoded, std::uint64_t generation);
    // The encoded hash and the generation of a stored form; a suffix that is no generation stays part of
    // the hash (which then matches no password).
    static std::pair<std::string, std::uint64_t> SplitStoredHash(const std::string& stored);

private:
    // The index in forms of the first form that a line of the lists equals (letter case aside), or none.
    static std::optional<std::size_t> FirstListed(const std::vector<std::string>& forms);

    std::shared_ptr<logger::SubLoggerHelper> logger_;
    const foundation::ConfManager& conf_;
    const foundation::AbsLogger& root_;
};

}  // namespace qim::panel
