// The data partition's account on an injected free-space reading: what writers hold is kept from the
// next ones beside the stores' margin, given back as it is written or when the grant goes, and a
// partition whose free space cannot be read takes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "apps/panel-server/shell/DataRoom.h"

namespace qim::panel {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(DataRoom, HoldsWhatWritersAskBesideTheStoresMargin) {
    std::optional<std::uint64_t> free = 20 * kMiB;
    DataRoom room([&](const std::string&) { return free; });
    const std::string folder = std::filesystem::temp_directory_path().string();
    std::optional<std::uint64_t> left;
    EXPECT_EQ(room.room(folder), 16 * kMiB);
    auto upload = room.reserve(folder, 10 * kMiB, left);
    ASSERT_TRUE(upload);
    EXPECT_EQ(room.room(folder), 6 * kMiB);
    // Past what is left: refused, and told what is left.
    EXPECT_FALSE(room.reserve(folder, 7 * kMiB, left));
    EXPECT_EQ(left, 6 * kMiB);
    // A store's own write may take the margin too, never what others hold.
    EXPECT_TRUE(room.reserve(folder, 10 * kMiB, left, true));
    EXPECT_FALSE(room.reserve(folder, 10 * kMiB + 1, left, true));
    // Bytes written leave the account (they are in the free space now), the rest goes with the grant.
    upload->settle(4 * kMiB);
    free = 16 * kMiB;
    EXPECT_EQ(room.room(folder), 6 * kMiB);
    upload.reset();
    EXPECT_EQ(room.room(folder), 12 * kMiB);
    // A write that passed what it held: fine while room is left, not once it reached the margin.
    auto bundle = room.reserve(folder, kMiB, left);
    free = 10 * kMiB;
    EXPECT_TRUE(room.ended(bundle, folder, 6 * kMiB));
    EXPECT_FALSE(bundle);
    bundle = room.reserve(folder, kMiB, left);
    free = 4 * kMiB;
    EXPECT_FALSE(room.ended(bundle, folder, 6 * kMiB));
    // Unreadable: nothing is taken.
    free.reset();
    EXPECT_FALSE(room.reserve(folder, 1, left));
    EXPECT_FALSE(left.has_value());
}

}  // namespace
}  // namespace qim::panel
