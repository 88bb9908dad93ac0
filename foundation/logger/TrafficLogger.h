#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/LineBuffer.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace qim::logger {

// Logger of traffic lines: its tags are the given names followed by "traffic" (the parent's are not copied).
class TrafficLogger : public SubLoggerHelper {
public:
    TrafficLogger(const LoggerHelper& parent, const std::vector<std::string>& names, int level);

    // One line of texts and integers, as a program writes per request: formatted only when the logger
    // writes its level, without a string stream, into a buffer the thread keeps for its next line (the
    // sink formats the whole line into another).
    template <class... Parts>
    static void Line(const foundation::AbsLogger& logger, int level, const Parts&... parts) {
        if (!logger.isLevelEnabled(level)) {
            return;
        }
        std::string own;
        std::string& text = LineBuffer<TrafficLogger>::Take(own);
        (Append(text, parts), ...);
        logger.log(level, text);
        LineBuffer<TrafficLogger>::Done(text);
    }

private:
    static void Append(std::string& text, std::string_view part) { text.append(part); }
    template <std::integral Number>
    static void Append(std::string& text, Number number) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof(digits), number).ptr;
        text.append(digits, end);
    }
};

}  // namespace qim::logger
