#pragma once

#include <map>
#include <string>
#include <vector>

namespace qim::logger {

// The sink shared by all loggers of a process: a default level plus optional levels per tag.
class AbsExternalLogger {
public:
    AbsExternalLogger(int defaultLevel, const std::map<std::string, int>& tagLevels);
    virtual ~AbsExternalLogger() = default;

    // Writes the line when isEnabled lets it through.
    virtual void log(int level, const std::string& message, const std::vector<std::string>& tags);
    virtual void write(int level, const std::string& message, const std::vector<std::string>& tags) = 0;

    // A logger's threshold is the highest per-tag level among its tags, or the default when none has one.
    bool isEnabled(int level, const std::vector<std::string>& tags) const;

    void setDefaultLevel(int level) { defaultLevel_ = level; }
    void setTagLevel(const std::string& tag, int level) { tagLevels_[tag] = level; }

private:
    int defaultLevel_;
    std::map<std::string, int> tagLevels_;
};

}  // namespace qim::logger
