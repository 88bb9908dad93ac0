#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/logger/ConsoleWriter.h"

namespace qim::testing {

// Captures what the process writes on standard output and standard error while it lives. The console
// sinks' lines logged before the capture go out before it, those logged during it are in it.
class CapturedOutput {
public:
    CapturedOutput() {
        logger::ConsoleWriter::Process().flush();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
    }
    ~CapturedOutput() { finish(); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    const std::string& stdoutText() {
        finish();
        return *out_;
    }
    const std::string& stderrText() {
        finish();
        return *err_;
    }
    std::string allText() {
        finish();
        return *out_ + *err_;
    }

private:
    void finish() {
        if (!out_) {
            logger::ConsoleWriter::Process().flush();
            out_ = ::testing::internal::GetCapturedStdout();
            err_ = ::testing::internal::GetCapturedStderr();
        }
    }
    std::optional<std::string> out_;
    std::optional<std::string> err_;
};

}  // namespace qim::testing
