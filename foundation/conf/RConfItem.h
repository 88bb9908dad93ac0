#pragma once

#include <string>
#include <utility>

namespace qim::foundation {

class ConfDbManager;

// One read-only configuration key of value type T (std::string, int, bool, unsigned int,
// unsigned short, unsigned char). Values are read through ConfManager with the caller's default.
template <typename T>
class RConfItem {
public:
    RConfItem(const ConfDbManager& db, std::string key) : db_(&db), key_(std::move(key)) {}
    virtual ~RConfItem() = default;

    const std::string& key() const { return key_; }
    const ConfDbManager& db() const { return *db_; }

private:
    const ConfDbManager* db_;
    std::string key_;
};

}  // namespace qim::foundation
