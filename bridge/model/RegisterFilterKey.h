#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qim::bridge::model {

class RegisterModel;

// One kind of register in every device: a codec key with its configuration and metadata flags.
class RegisterFilterKey {
public:
    RegisterFilterKey(std::string codecKey, bool isConfig, bool isMetadata);

    const std::string& getCodecKey() const { return codecKey_; }
    bool getIsConfig() const { return isConfig_; }
    bool getIsMetadata() const { return isMetadata_; }

private:
    std::string codecKey_;
    bool isConfig_;
    bool isMetadata_;
};

// A WHERE condition and the (parameter name, text) pairs to bind to it before the first step.
struct RegisterKeyCondition {
    std::string condition;
    std::vector<std::pair<std::string, std::string>> bindings;
};

// "codec_key = $codec_key_<n> AND is_config = <0|1> AND is_metadata = <0|1>", the codec key bound to the
// parameter: it never enters the statement text. n keeps the names of several conditions distinct.
RegisterKeyCondition buildFilterKeyCondition(const RegisterFilterKey& key, std::size_t position);
// The same for the register's codec key and flags.
RegisterKeyCondition buildRegKeyCondition(const RegisterModel& reg, std::size_t position);

}  // namespace qim::bridge::model
