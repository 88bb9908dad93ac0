#pragma once

#include <cstdint>
#include <span>

namespace qim::fuzz {

// The bytes a target's decoders treat specially (length escapes, codes served and refused, separators):
// the replay's mutation run (ReplayMain.cpp, --mutations) writes them into its inputs beside random
// ones. Optional: a target with such bytes defines it; libFuzzer's campaigns find their own.
__attribute__((weak)) std::span<const std::uint8_t> InterestingBytes();

}  // namespace qim::fuzz
