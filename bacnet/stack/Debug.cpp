#include "bacnet/stack/Debug.h"

#include <cstdarg>
#include <cstdio>

#include "bacnet/stack/StackContext.h"

namespace bacnet {

namespace {

void emit(const char* format, va_list args) {
    char line[512];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    if (n < 0) {
        return;
    }
    const size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    auto& sink = StackContext::Instance().debugSink;
    if (sink) {
        sink(std::string_view(line, len));
    } else {
        std::fwrite(line, 1, len, stderr);
    }
}

}  // namespace

void debug_level_set(int level) { StackContext::Instance().debugLevel = level; }

int debug_level() { return StackContext::Instance().debugLevel; }

void debug_printf(int level, const char* format, ...) {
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

}  // namespace bacnet
