#include "apps/panel-server/shell/AuthManager.h"

#include <argon2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <random>

#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/ServerErrorData.h"
#include "foundation/base/Constants.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/logger/LoggerManager.h"

namespace qim::panel {

namespace {

// Between the encoded hash and its generation in the stored text; never part of an encoded hash.
constexpr char kGenerationMark = '#';

bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The password without the ASCII digits and punctuation it ends with ("Summer2024!" gives "Summer"); its
// blanks stay, so that a listed password followed by a blank is a password of its own.
std::string StripTrailingDigitsAndSymbols(const std::string& password) {
    std::size_t end = password.size();
    while (end > 0) {
        const auto c = static_cast<unsigned char>(password[end - 1]);
        if (c >= 0x80 || !(std::isdigit(c) || std::ispunct(c))) {
            break;
        }
        --end;
    }
    return password.substr(0, end);
}

// The password with the digits and symbols that commonly stand for letters read as those letters
// ("P@ssw0rd" gives "Password").
std::string LookAlikesAsLetters(std::string password) {
    for (char& c : password) {
        switch (c) {
            case '@':
            case '4':
                c = 'a';
                break;
            case '3':
                c = 'e';
                break;
            case '1':
            case '!':
                c = 'i';
                break;
            case '0':
                c = 'o';
                break;
            case '$':
            case '5':
                c = 's';
                break;
            case '7':
                c = 't';
                break;
            default:
                break;
        }
    }
    return password;
}

}  // namespace

AuthManager::AuthManager(const logger::LoggerManager& loggers, const foundation::ConfManager& conf)
    : logger_(loggers.createSubLogger("auth", foundation::LogLevel::TRACE)), conf_(conf), root_(loggers) {}

std::string AuthManager::BlacklistFile() {
    return foundation::constants::AuthenticationFolder() + "/blacklisted_passwords";
}

std::string AuthManager::CommonPasswordsFile() {
    return foundation::constants::AuthenticationFolder() + "/common_passwords";
}

bool AuthManager::isPwdChangeRequired() const {
    // A flag that cannot be read (no row, a value other than 0 or 1, a store that fails) keeps the
    // interface closed: the password route, which clears it, stays open.
    return conf_.getOptionalValue(conf_.webuiPasswordChangeRequired).value_or(true);
}

std::string AuthManager::StoredHash(const std::string& encoded, std::uint64_t generation) {
    return generation == 0 ? encoded : encoded + kGenerationMark + std::to_string(generation);
}

std::pair<std::string, std::uint64_t> AuthManager::SplitStoredHash(const std::string& stored) {
    const auto mark = stored.rfind(kGenerationMark);
    if (mark == std::string::npos) {
        return {stored, 0};
    }
    const std::string digits = stored.substr(mark + 1);
    std::uint64_t generation = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), generation);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return {stored, 0};
    }
    return {stored.substr(0, mark), generation};
}

PwdCheck AuthManager::checkPassword(const std::string& password) const {
    // The hash and its generation are one stored text, read at once: a change stores both together.
    const auto stored = conf_.getOptionalValue(conf_.webuiPasswordArgon2Encoded);
    if (!stored) {
        logger_->error("No stored encoded password in configuration manager, this can't be.");
        return {PwdVerificationStatus::NotSet, 0, {}};
    }
    const auto [encoded, generation] = SplitStoredHash(*stored);
    if (argon2id_verify(encoded.c_str(), password.data(), password.size()) != ARGON2_OK) {
        return {PwdVerificationStatus::Invalid, generation, *stored};
    }
    return {isPwdChangeRequired() ? PwdVerificationStatus::NeedsUpdate : PwdVerificationStatus::Ok,
            generation, *stored};
}

RestResponse AuthManager::pwdStatusToResponse(PwdVerificationStatus status) {
    switch (status) {
        case PwdVerificationStatus::Ok:
            return RestResponse::Empty(200);
        case PwdVerificationStatus::NotSet:
            return ServerErrorData(500, "The password is not set in conf, this can't be.").ToResponse();
        case PwdVerificationStatus::Invalid:
            return ClientErrorData::BadRequest(3, "password", "The password is invalid").ToResponse();
        case PwdVerificationStatus::NeedsUpdate:
            return ClientErrorData::Forbidden("Password needs to be updated").ToResponse();
    }
    return ServerErrorData(500, "Unknown password verification status").ToResponse();
}

bool AuthManager::isNewPasswordValid(const std::string& newPassword,
                                     const std::string& currentPassword) const {
    return !newPasswordFault(newPassword, currentPassword);
}

std::optional<std::string> AuthManager::newPasswordFault(const std::string& newPassword,
                                                         const std::string& currentPassword) const {
    if (newPassword.size() < kMinLength) {
        return "it is shorter than " + std::to_string(kMinLength) + " bytes";
    }
    if (newPassword.size() > kMaxLength) {
        return "it is longer than " + std::to_string(kMaxLength) + " bytes";
    }
    // A zero byte would end the password for many a C interface, and the rest would not count.
    if (newPassword.find('\0') != std::string::npos) {
        return std::string("it holds a zero byte");
    }
    if (newPassword == currentPassword) {
        return std::string("it is the current password");
    }
    // The forms looked up, each with what its answer says; a form met before is not looked up again.
    const std::string lists = "it is on the list of refused or commonly used passwords";
    const std::string stripped = StripTrailingDigitsAndSymbols(newPassword);
    const std::pair<std::string, std::string> candidates[] = {
        {newPassword, lists},
        {stripped, "without the digits and symbols it ends with, " + lists},
        {LookAlikesAsLetters(newPassword),
         "with its digits and symbols read as the letters they look like, " + lists},
        {LookAlikesAsLetters(stripped),
         "with its digits and symbols read as the letters they look like, " + lists},
    };
    std::vector<std::string> forms;
    std::vector<const std::string*> faults;
    for (const auto& [form, fault] : candidates) {
        if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) {
            forms.push_back(form);
            faults.push_back(&fault);
        }
    }
    if (const auto listed = FirstListed(forms)) {
        return *faults[*listed];
    }
    return std::nullopt;
}

PwdUpdate AuthManager::updatePassword(const std::string& newPassword, const PwdCheck& checked) const {
    // Hashed first: the transaction holds the store's write lock, which no hashing may keep.
    const std::string encoded = hashPassword(newPassword, root_);
    if (encoded.empty()) {
        return {};
    }
    // The hash and the flag together: a flag row a damaged store lost is made again, and a flag that
    // cannot be written leaves the old hash in place rather than a new one behind closed routes. The
    // stored text is read again under the transaction's lock: a change stored since the check (another
    // operator's, the other click of a double click) has replaced the hash this one was checked
    // against, and this one must not overwrite it.
    PwdUpdate update{PwdUpdate::Status::Failed, checked.generation + 1};
    const bool stored = conf_.runInTransaction("password-update", [&] {
        const auto current = conf_.getOptionalValue(conf_.webuiPasswordArgon2Encoded);
        if (!current) {
            return false;
        }
        if (*current != checked.stored) {
            update.status = PwdUpdate::Status::ChangedMeanwhile;
            return false;
        }
        if (!conf_.setItemValue(conf_.webuiPasswordArgon2Encoded, StoredHash(encoded, update.generation))) {
            logger_->error("Failed to update stored encoded password in configuration manager.");
            return false;
        }
        if (!conf_.putItemValue(conf_.webuiPasswordChangeRequired, false)) {
            logger_->error("Failed to update password change required flag in configuration manager.");
            return false;
        }
        return true;
    });
    if (stored) {
        update.status = PwdUpdate::Status::Stored;
    }
    return update;
}

std::string AuthManager::hashPassword(const std::string& password, const foundation::AbsLogger& logger) {
    unsigned char salt[kSaltLength];
    std::random_device device;
    for (auto& byte : salt) {
        byte = static_cast<unsigned char>(device() >> 24);
    }
    char encoded[kEncodedLength];
    const int result =
        argon2id_hash_encoded(kIterations, kMemoryKiB, kParallelism, password.data(), password.size(), salt,
                              sizeof(salt), kHashLength, encoded, sizeof(encoded));
    if (result != ARGON2_OK) {
        logger.error() << "Argon2id hashing failed: " << argon2_error_message(result);
        return {};
    }
    return std::string(encoded);
}

bool AuthManager::isBlacklisted(const std::string& password) const {
    return FirstListed({password}).has_value();
}

std::optional<std::size_t> AuthManager::FirstListed(const std::vector<std::string>& forms) {
    std::optional<std::size_t> first;
    for (const auto& path : {BlacklistFile(), CommonPasswordsFile()}) {
        std::ifstream file(path, std::ios::binary);
        std::string line;
        while (file && std::getline(file, line)) {
            for (std::size_t i = 0; i < forms.size() && (!first || i < *first); ++i) {
                if (EqualsIgnoringAsciiCase(line, forms[i])) {
                    first = i;
                }
            }
            if (first == std::size_t{0}) {
                return first;
            }
        }
    }
    return first;
}

}  // namespace qim::panel
