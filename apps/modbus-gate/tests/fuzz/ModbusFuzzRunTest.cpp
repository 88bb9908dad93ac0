// A bounded, deterministic mutation run over the request decoder and the TCP framing, under the
// sanitizers.

#include <gtest/gtest.h>

#include "apps/modbus-gate/tests/fuzz/ModbusFuzzOne.h"
#include "testing/FuzzMutation.h"

namespace qim::modbusgate::fuzz {
namespace {

// Function codes served and refused, limits and the MBAP length's extremes.
constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x03, 0x04, 0x05, 0x06, 0x0F,
                                         0x10, 0x7D, 0x7E, 0xFE, 0xFF, 0x07, 0xD0};

TEST(ModbusFuzzRun, DecoderAndFramingSurviveMutatedAndRandomInput) {
    qim::testing::RunMutations(seedInputs(), kInteresting, 20261215, 200000, 50000, 300,
                               [](std::span<const std::uint8_t> input) { fuzzOne(input); });
    SUCCEED();
}

}  // namespace
}  // namespace qim::modbusgate::fuzz
