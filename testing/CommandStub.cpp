/*
 * Writes a shell script that stands in for a program, and talks with it only through files in one
 * directory. The setters leave files that the script looks for as it runs, so they must be called
 * before the run they are to affect. The script appends its arguments, sizes and pids there, and
 * the queries read those files afresh on each call.
 */
#include "testing/CommandStub.h"

#include <fstream>
#include <sstream>

namespace qim::testing {

namespace fs = std::filesystem;

namespace {

// A file that can't be opened reads as empty, so the lists are empty before the first run.
std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The numbers of a file the stub writes, one a line.
template <typename T>
std::vector<T> Numbers(const fs::path& path) {
    std::vector<T> numbers;
    std::istringstream lines(Read(path));
    for (T number{}; lines >> number;) {
        numbers.push_back(number);
    }
    return numbers;
}

void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string Quoted(const std::string& word) {
    std::string out = "'";
    for (char ch : word) {
        // A quote closes the quoting, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return out + "'";
}

// Each word on a line of its own behind "> ", a call ended by a line "."; words with line breaks would
// split, which none of the programs' words has.
constexpr const char* kScript = R"SH(#!/bin/sh
d=@DIR@
{ for a in "$@"; do printf '> %s\n' "$a"; done; echo .; } >> "$d/calls"
last=
for a in "$@"; do last=$a; done
if [ -n "$last" ] && [ -f "$last" ]; then wc -c < "$last" | tr -d ' ' >> "$d/sizes"; else echo -1 >> "$d/sizes"; fi
echo $$ >> "$d/pids"
touch "$d/started"
if [ -f "$d/hold" ]; then
  i=0
  while [ ! -f "$d/release" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done
fi
[ -f "$d/output" ] && cat "$d/output"
[ -f "$d/write" ] && cp "$d/write" "$last"
exit "$(cat "$d/status" 2>/dev/null || echo 0)"
)SH";

}  // namespace

CommandStub::CommandStub(const TempRoot& root, const std::string& name)
    : dir_(root.path() / "stubs" / name), program_(root / ("//usr/bin/" + name)) {
    fs::create_directories(dir_);
    std::string script = kScript;
    script.replace(script.find("@DIR@"), 5, Quoted(dir_.string()));
    Write(program_, script);
    // A newly written file has no execute permission, and the script is started as a program.
    fs::permissions(program_, fs::perms::owner_all);
}

void CommandStub::setStatus(int exitStatus) const { Write(dir_ / "status", std::to_string(exitStatus)); }
void CommandStub::setOutput(const std::string& bytes) const { Write(dir_ / "output", bytes); }
void CommandStub::writeToLastArgument(const std::string& bytes) const { Write(dir_ / "write", bytes); }
void CommandStub::hold() const { Write(dir_ / "hold", ""); }
void CommandStub::release() const { Write(dir_ / "release", ""); }
// The script touches this file after appending its call, size and pid, so once true those can be
// read, even while it is held.
bool CommandStub::started() const { return fs::exists(dir_ / "started"); }

std::vector<std::vector<std::string>> CommandStub::calls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(Read(dir_ / "calls"));
    std::vector<std::string> words;
    for (std::string line; std::getline(lines, line);) {
        // Only the closing "." adds a call, so a half-written one is left out. An argument "." is
        // stored as "> ." and can't end a call early.
        if (line == ".") {
            calls.push_back(words);
            words.clear();
        } else if (line.rfind("> ", 0) == 0) {
            words.push_back(line.substr(2));
        }
    }
    return calls;
}

std::vector<pid_t> CommandStub::pids() const { return Numbers<pid_t>(dir_ / "pids"); }

bool CommandStub::runs(pid_t pid) const {
    const fs::path proc = "/proc/" + std::to_string(pid);
    const std::string stat = Read(proc / "stat");
    // The name in parentheses may itself hold ")", so the last one counts; the state letter is two
    // characters on. Z is a process that ended but is not yet reaped.
    const auto end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z') {
        return false;
    }
    // The pid may have been reused by another program, so the command line must also name the
    // stub.
    return Read(proc / "cmdline").find(program_.filename().string()) != std::string::npos;
}

// Holds -1 for a call whose last argument was missing or not a regular file.
std::vector<long> CommandStub::lastArgumentSizes() const { return Numbers<long>(dir_ / "sizes"); }

}  // namespace qim::testing
