#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qim::testing {

// Captures what the process writes on standard output and standard error while it lives.
class CapturedOutput {
public:
    CapturedOutput() {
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
            out_ = ::testing::internal::GetCapturedStdout();
            err_ = ::testing::internal::GetCapturedStderr();
        }
    }
    std::optional<std::string> out_;
    std::optional<std::string> err_;
};

}  // namespace qim::testing
