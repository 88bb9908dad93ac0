/*
 * Formats printf-style diagnostics into a 512-byte buffer on the stack and passes them on as
 * string views. Ordinary lines go to the debug sink held in StackContext, or to standard error
 * without one; the level filters debug_printf alone. Notices have a sink of their own and fall
 * back to the path of the ordinary lines.
 */
#include "bacnet/stack/Debug.h"

#include <cstdarg>
#include <cstdio>

#include "bacnet/stack/StackContext.h"

namespace bacnet {

namespace {

// The line, cut to the buffer.
std::string_view formatLine(char (&line)[512], const char* format, va_list args) {
    // vsnprintf returns the length the whole text needs, not what it stored: a text of 600
    // characters gives n = 600 and a view of 511, its end of line lost.
    const int n = std::vsnprintf(line, sizeof line, format, args);
    if (n < 0) {
        return {};
    }
    return std::string_view(line,
                            static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

void emit(std::string_view text) {
    auto& sink = StackContext::Instance().debugSink;
    if (sink) {
        sink(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
}

void emit(const char* format, va_list args) {
    char line[512];
    const std::string_view text = formatLine(line, format, args);
    if (!text.empty()) {
        emit(text);
    }
}

}  // namespace

void debug_level_set(int level) { StackContext::Instance().debugLevel = level; }

int debug_level() { return StackContext::Instance().debugLevel; }

void debug_printf(int level, const char* format, ...) {
    // Tested before any formatting: at the default level 5, a line of level 6 costs only this
    // comparison.
    if (level > StackContext::Instance().debugLevel) {
        return;
    }
    va_list args;
    va_start(args, format);
    emit(format, args);
    va_end(args);
}

void debug_printf_stderr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(format, args);
    va_end(args);
}

void debug_sink_set(std::function<void(std::string_view)> sink) {
    StackContext::Instance().debugSink = std::move(sink);
}

void debug_notice(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::string_view text = formatLine(line, format, args);
    va_end(args);
    auto& sink = StackContext::Instance().noticeSink;
    if (!sink) {
        emit(text);
        return;
    }
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    // The view points into this call's buffer, so a sink that keeps the text must copy it.
    sink(text);
}

void debug_notice_sink_set(std::function<void(std::string_view)> sink) {
    StackContext::Instance().noticeSink = std::move(sink);
}

}  // namespace bacnet
