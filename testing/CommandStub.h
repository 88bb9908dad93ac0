#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/TempRoot.h"

namespace qim::testing {

// A stand-in for a system command in the program folder of a temporary root ("//usr/bin/<name>"): a
// shell script that records the argument words of every call and takes its behaviour from files the
// test writes beside its record (exit status, output, a file to write, a hold until released).
class CommandStub {
public:
    CommandStub(const TempRoot& root, const std::string& name);

    // Set before the call they shape.
    void setStatus(int exitStatus) const;
    void setOutput(const std::string& bytes) const;
    // The call copies these bytes to the path given as its last argument.
    void writeToLastArgument(const std::string& bytes) const;
    // Calls wait (at most 20 s) until release(); started() tells that one is waiting.
    void hold() const;
    void release() const;

    // Every call's words (the program's own name left out), in call order.
    std::vector<std::vector<std::string>> calls() const;
    // The size in bytes of the file each call named as its last argument, -1 when it was no file.
    std::vector<long> lastArgumentSizes() const;
    bool started() const;
    // The process id of every call, in call order; and whether that call's process still runs (not a
    // zombie, and still this stub).
    std::vector<pid_t> pids() const;
    bool runs(pid_t pid) const;

    const std::filesystem::path& program() const { return program_; }

private:
    std::filesystem::path dir_;
    std::filesystem::path program_;
};

}  // namespace qim::testing
