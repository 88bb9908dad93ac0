// A bounded, deterministic mutation run over the archive reader, under the sanitizers.

#include <gtest/gtest.h>

#include "apps/panel-server/services/archive/tests/fuzz/ArchiveFuzzOne.h"
#include "testing/FuzzMutation.h"

namespace qim::archive::fuzz {
namespace {

// Signature bytes, the separators and the bytes that make names unsafe, size extremes.
constexpr std::uint8_t kInteresting[] = {'P', 'K',  0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                         '/', '\\', '.',  ':',  0x00, 0x7F, 0x80, 0xFF, 0x10, 0x20};

TEST(ArchiveFuzzRun, ReaderSurvivesMutatedAndRandomArchives) {
    const auto seeds = seedInputs();
    ASSERT_GE(seeds.size(), 15u);
    qim::testing::RunMutations(seeds, kInteresting, 20261215, 60000, 2000, 400,
                               [](std::span<const std::uint8_t> input) { fuzzOne(input); });
    SUCCEED();
}

}  // namespace
}  // namespace qim::archive::fuzz
