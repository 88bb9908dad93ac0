// A bounded, deterministic mutation run over the decoders and the receive path, under the sanitizers.

#include <gtest/gtest.h>

#include <random>

#include "bacnet/stack/StackContext.h"
#include "bacnet/stack/tests/fuzz/FuzzOne.h"

namespace bacnet::fuzz {
namespace {

std::vector<uint8_t> mutate(std::vector<uint8_t> in, const std::vector<std::vector<uint8_t>>& seeds,
                            std::mt19937& rng) {
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < rounds; ++i) {
        switch (rng() % 7) {
            case 0:
                if (!in.empty()) in[pick(in.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                if (!in.empty()) in[pick(in.size())] = static_cast<uint8_t>(rng());
                break;
            case 2:
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() + 1)),
                          static_cast<uint8_t>(rng()));
                break;
            case 3:
                if (!in.empty()) in.erase(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size())));
                break;
            case 4:
                in.resize(pick(in.size() + 1));
                break;
            case 5: {  // splice in a piece of another seed
                const auto& other = seeds[pick(seeds.size())];
                const size_t from = pick(other.size());
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() + 1)),
                          other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                break;
            }
            case 6: {  // interesting bytes: tag-length escapes and extremes
                static const uint8_t kInteresting[] = {0x00, 0x05, 0x06, 0x07, 0x0f,
                                                       0xfd, 0xfe, 0xff, 0x7f, 0x80};
                if (!in.empty()) in[pick(in.size())] = kInteresting[rng() % sizeof kInteresting];
                break;
            }
        }
    }
    return in;
}

TEST(BacnetFuzzRun, DecodersAndReceivePathSurviveMutatedAndRandomInput) {
    const auto seeds = seedInputs();
    std::mt19937 rng(20241215);
    for (const auto& s : seeds) {
        fuzzOne(s);
    }
    constexpr int kMutations = 300000;
    for (int i = 0; i < kMutations; ++i) {
        fuzzOne(mutate(seeds[rng() % seeds.size()], seeds, rng));
    }
    constexpr int kRandom = 100000;
    for (int i = 0; i < kRandom; ++i) {
        std::vector<uint8_t> junk(rng() % 64);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        fuzzOne(junk);
    }
    StackContext::Instance().reset();
    SUCCEED();
}

}  // namespace
}  // namespace bacnet::fuzz
