#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace qim::panel::testing {

// While it lives, the programs a test starts run with the address sanitizer keeping no freed memory back,
// so that their memory figures are their own; the environment as it was comes back at its end.
class AsanQuarantineOff {
public:
    AsanQuarantineOff() {
        const char* asan = std::getenv("ASAN_OPTIONS");
        saved_ = asan != nullptr ? std::optional<std::string>(asan) : std::nullopt;
        const std::string options = (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                                    "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    ~AsanQuarantineOff() {
        if (saved_) {
            ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
        } else {
            ::unsetenv("ASAN_OPTIONS");
        }
    }
    AsanQuarantineOff(const AsanQuarantineOff&) = delete;
    AsanQuarantineOff& operator=(const AsanQuarantineOff&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace qim::panel::testing
