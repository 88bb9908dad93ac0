#pragma once

#include <optional>
#include <string>

#include "foundation/logger/AbsLogger.h"

namespace qim::foundation {
class JsonValue;
}

namespace qim::panel {

// The body of a password change. Its texts never reach a log line.
class PwdUpdateData {
public:
    PwdUpdateData(std::string currentPassword, std::string newPassword);

    // Both members required, as JSON strings, taken as given. Never throws: every problem is one WARN
    // line naming the member or the reason (never a value) and nothing.
    static std::optional<PwdUpdateData> FromJsonObject(const foundation::JsonValue& body,
                                                       const foundation::AbsLogger& logger);

    const std::string& currentPassword() const { return currentPassword_; }
    const std::string& newPassword() const { return newPassword_; }

private:
    std::string currentPassword_;
    std::string newPassword_;
};

}  // namespace qim::panel
