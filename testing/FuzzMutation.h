#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <vector>

namespace qim::testing {

// One step of a bounded, deterministic mutation run: a few random edits of a seed input (bit flips,
// byte changes, insertions, deletions, truncation, a piece of another seed, a byte the decoder under
// test treats specially). The same generator state gives the same input, so a failure can be replayed.
inline std::vector<std::uint8_t> Mutate(std::vector<std::uint8_t> in,
                                        const std::vector<std::vector<std::uint8_t>>& seeds,
                                        std::span<const std::uint8_t> interesting, std::mt19937& rng) {
    auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < rounds; ++i) {
        switch (rng() % 7) {
            case 0:
                if (!in.empty()) in[pick(in.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                if (!in.empty()) in[pick(in.size())] = static_cast<std::uint8_t>(rng());
                break;
            case 2:
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() + 1)),
                          static_cast<std::uint8_t>(rng()));
                break;
            case 3:
                if (!in.empty()) in.erase(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size())));
                break;
            case 4:
                in.resize(pick(in.size() + 1));
                break;
            case 5: {
                const auto& other = seeds[pick(seeds.size())];
                const std::size_t from = pick(other.size());
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() + 1)),
                          other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                break;
            }
            case 6:
                if (!in.empty() && !interesting.empty())
                    in[pick(in.size())] = interesting[pick(interesting.size())];
                break;
        }
    }
    return in;
}

// Random bytes of a random length below maxLength.
inline std::vector<std::uint8_t> RandomBytes(std::size_t maxLength, std::mt19937& rng) {
    std::vector<std::uint8_t> junk(rng() % maxLength);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    return junk;
}

// The whole bounded run: every seed, then mutations of the seeds, then random inputs of up to
// maxRandomLength bytes, each handed to fuzzOne.
inline void RunMutations(const std::vector<std::vector<std::uint8_t>>& seeds,
                         std::span<const std::uint8_t> interesting, std::uint32_t rngSeed, int mutations,
                         int randoms, std::size_t maxRandomLength,
                         const std::function<void(std::span<const std::uint8_t>)>& fuzzOne) {
    std::mt19937 rng(rngSeed);
    for (const auto& s : seeds) {
        fuzzOne(s);
    }
    for (int i = 0; i < mutations; ++i) {
        fuzzOne(Mutate(seeds[rng() % seeds.size()], seeds, interesting, rng));
    }
    for (int i = 0; i < randoms; ++i) {
        fuzzOne(RandomBytes(maxRandomLength, rng));
    }
}

}  // namespace qim::testing
