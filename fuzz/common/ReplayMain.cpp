// The replay of a fuzz target without libFuzzer: every file named on the command line, and every file
// under each folder named there, goes once through the target's one-input function, read whole, in the
// order of their paths. The checked build (gcc, the sanitizers) runs the seed corpora and saved findings
// so; campaigns link libFuzzer instead (scripts/fuzz.sh).
// With --mutations=N the files are then the seeds of a bounded, deterministic mutation run
// (testing/FuzzMutation.h, a fixed generator seed): N mutated seeds, then --random=M inputs of random
// bytes shorter than --random-length=L (64 by default), each through the same function.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/common/InterestingBytes.h"
#include "testing/FuzzMutation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional: a target that sets itself up once defines it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The mutation run's generator seed: the same inputs on every run, so that a failure replays.
constexpr std::uint32_t kMutationSeed = 20261215;

struct Options {
    int mutations = 0;
    int randoms = 0;
    std::size_t randomLength = 64;
    std::vector<std::filesystem::path> paths;
};

// --NAME=COUNT into count (matched set when the argument is that option); false on a malformed or
// negative count.
template <typename T>
bool parseCount(std::string_view argument, std::string_view name, T& count, bool& matched) {
    const std::string prefix = "--" + std::string(name) + "=";
    if (argument.substr(0, prefix.size()) != prefix) {
        return true;
    }
    matched = true;
    const std::string_view digits = argument.substr(prefix.size());
    long long value = -1;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value < 0 || value > 100000000) {
        return false;
    }
    count = static_cast<T>(value);
    return true;
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.substr(0, 2) != "--") {
            options.paths.emplace_back(argument);
            continue;
        }
        bool matched = false;
        if (!parseCount(argument, "mutations", options.mutations, matched) ||
            !parseCount(argument, "random", options.randoms, matched) ||
            !parseCount(argument, "random-length", options.randomLength, matched) || !matched ||
            options.randomLength == 0) {
            std::fprintf(stderr, "replay: bad option %s\n", argv[i]);
            return false;
        }
    }
    return !options.paths.empty();
}

// The files of one argument: itself, or every regular file under the folder it names.
bool collect(const std::filesystem::path& path, std::vector<std::filesystem::path>& files) {
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) {
        files.push_back(path);
        return true;
    }
    if (!std::filesystem::is_directory(path, error)) {
        std::fprintf(stderr, "replay: %s is neither a file nor a folder\n", path.c_str());
        return false;
    }
    std::vector<std::filesystem::path> found;
    std::filesystem::recursive_directory_iterator it(path, error);
    for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error)) {
            found.push_back(it->path());
        }
    }
    if (error) {
        std::fprintf(stderr, "replay: cannot list %s: %s\n", path.c_str(), error.message().c_str());
        return false;
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

bool readWhole(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void runOne(std::span<const std::uint8_t> bytes) {
    // An empty input still gets a valid pointer, as libFuzzer gives it.
    static const std::uint8_t kNone = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &kNone : bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s [--mutations=N [--random=N] [--random-length=BYTES]] FILE_OR_FOLDER...\n",
                     argv[0]);
        return 2;
    }
    std::vector<std::filesystem::path> files;
    bool readable = true;
    for (const auto& path : options.paths) {
        readable = collect(path, files) && readable;
    }
    if (!readable) {
        return 1;
    }
    std::vector<std::vector<std::uint8_t>> inputs(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!readWhole(files[i], inputs[i])) {
            std::fprintf(stderr, "replay: cannot read %s\n", files[i].c_str());
            return 1;
        }
    }
    if (options.mutations == 0 && options.randoms == 0) {
        for (const auto& input : inputs) {
            runOne(input);
        }
        std::printf("replay: %zu inputs ran\n", inputs.size());
        return 0;
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: a mutation run needs at least one seed\n");
        return 1;
    }
    const std::span<const std::uint8_t> interesting = qim::fuzz::InterestingBytes != nullptr
                                                          ? qim::fuzz::InterestingBytes()
                                                          : std::span<const std::uint8_t>();
    qim::testing::RunMutations(inputs, interesting, kMutationSeed, options.mutations, options.randoms,
                               options.randomLength, runOne);
    std::printf("replay: %zu inputs, %d mutated and %d random ones ran (%zu interesting bytes)\n",
                inputs.size(), options.mutations, options.randoms, interesting.size());
    return 0;
}
