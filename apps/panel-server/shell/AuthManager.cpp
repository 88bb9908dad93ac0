#include "apps/panel-server/shell/AuthManager.h"

#include <argon2.h>

#include <cctype>
#include <fstream>
#include <random>

#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/ServerErrorData.h"
#include "foundation/base/Constants.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/logger/LoggerManager.h"

namespace qim::panel {

namespace {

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

}  // namespace

AuthManager::AuthManager(const logger::LoggerManager& loggers, const foundation::ConfManager& conf)
    : logger_(loggers.createSubLogger("auth", foundation::LogLevel::TRACE)), conf_(conf), root_(loggers) {}

std::string AuthManager::BlacklistFile() {
    return foundation::constants::AuthenticationFolder() + "/blacklisted_passwords";
}

bool AuthManager::isPwdChangeRequired() const {
    // A flag that cannot be read (no row, a value other than 0 or 1, a store that fails) keeps the
    // interface closed: the password route, which clears it, stays open.
    return conf_.getOptionalValue(conf_.webuiPasswordChangeRequired).value_or(true);
}

PwdVerificationStatus AuthManager::verifyPassword(const std::string& password) const {
    const auto stored = conf_.getOptionalValue(conf_.webuiPasswordArgon2Encoded);
    if (!stored) {
        logger_->error("No stored encoded password in configuration manager, this can't be.");
        return PwdVerificationStatus::NotSet;
    }
    if (argon2id_verify(stored->c_str(), password.data(), password.size()) != ARGON2_OK) {
        return PwdVerificationStatus::Invalid;
    }
    return isPwdChangeRequired() ? PwdVerificationStatus::NeedsUpdate : PwdVerificationStatus::Ok;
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
    // A zero byte would end the password for many a C interface, and the rest would not count.
    return newPassword.size() >= kMinLength && newPassword.size() <= kMaxLength &&
           newPassword.find('\0') == std::string::npos && newPassword != currentPassword &&
           !isBlacklisted(newPassword);
}

bool AuthManager::updatePassword(const std::string& newPassword) const {
    const std::string encoded = hashPassword(newPassword, root_);
    if (encoded.empty()) {
        return false;
    }
    // The hash and the flag together: a flag row a damaged store lost is made again, and a flag that
    // cannot be written leaves the old hash in place rather than a new one behind closed routes.
    return conf_.runInTransaction("password-update", [&] {
        if (!conf_.setItemValue(conf_.webuiPasswordArgon2Encoded, encoded)) {
            logger_->error("Failed to update stored encoded password in configuration manager.");
            return false;
        }
        if (!conf_.putItemValue(conf_.webuiPasswordChangeRequired, false)) {
            logger_->error("Failed to update password change required flag in configuration manager.");
            return false;
        }
        return true;
    });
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
    std::ifstream file(BlacklistFile(), std::ios::binary);
    if (!file) {
        return false;
    }
    std::string line;
    while (std::getline(file, line)) {
        if (EqualsIgnoringAsciiCase(line, password)) {
            return true;
        }
    }
    return false;
}

}  // namespace qim::panel
