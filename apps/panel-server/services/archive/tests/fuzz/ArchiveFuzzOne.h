#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qim::archive::fuzz {

// Reads one input as an uploaded archive; aborts when an accepted archive breaks a limit or holds a path
// that could leave its folder.
void fuzzOne(std::span<const std::uint8_t> input);

// The small sample archives, as seeds.
std::vector<std::vector<std::uint8_t>> seedInputs();

}  // namespace qim::archive::fuzz
