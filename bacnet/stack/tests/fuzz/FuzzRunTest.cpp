// A bounded, deterministic mutation run over the decoders and the receive path, under the sanitizers.

#include <gtest/gtest.h>

#include "bacnet/stack/StackContext.h"
#include "bacnet/stack/tests/fuzz/FuzzOne.h"
#include "testing/FuzzMutation.h"

namespace bacnet::fuzz {
namespace {

// Tag-length escapes and extremes.
constexpr uint8_t kInteresting[] = {0x00, 0x05, 0x06, 0x07, 0x0f, 0xfd, 0xfe, 0xff, 0x7f, 0x80};

TEST(BacnetFuzzRun, DecodersAndReceivePathSurviveMutatedAndRandomInput) {
    qim::testing::RunMutations(seedInputs(), kInteresting, 20241215, 300000, 100000, 64,
                               [](std::span<const uint8_t> input) { fuzzOne(input); });
    StackContext::Instance().reset();
    SUCCEED();
}

}  // namespace
}  // namespace bacnet::fuzz
