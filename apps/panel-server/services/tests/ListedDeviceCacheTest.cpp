// The Get answers kept between sensor pages: which listed devices they still hold for, and the bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "api/device.pb.h"
#include "apps/panel-server/services/ListedDeviceCache.h"

using qim::panel::ListedDeviceCache;

namespace {

constexpr const char* kDevEui = "70b3d57ed0000001";
constexpr const char* kProfile = "5f8c4a3e-0d2b-4c6e-9a71-2b3c4d5e6f70";

google::protobuf::Timestamp At(std::int64_t seconds, std::int32_t nanos = 0) {
    google::protobuf::Timestamp time;
    time.set_seconds(seconds);
    time.set_nanos(nanos);
    return time;
}

// Profile, creation, update and last-seen times equal those in Listed, and the two must change
// together or the matching cases stop matching. The non-zero JoinEUI and the last-seen time make
// this the answer of a joined device.
api::GetDeviceResponse Answer(const std::string& devEui) {
    api::GetDeviceResponse answer;
    answer.mutable_device()->set_dev_eui(devEui);
    answer.mutable_device()->set_join_eui("70b3d57ed00000aa");
    answer.mutable_device()->set_device_profile_id(kProfile);
    *answer.mutable_created_at() = At(100);
    *answer.mutable_updated_at() = At(200, 5);
    *answer.mutable_last_seen_at() = At(250);
    return answer;
}

// The list item of the device as Answer holds it, not seen since it was kept.
api::DeviceListItem Listed(const std::string& devEui) {
    api::DeviceListItem listed;
    listed.set_dev_eui(devEui);
    listed.set_device_profile_id(kProfile);
    *listed.mutable_created_at() = At(100);
    *listed.mutable_updated_at() = At(200, 5);
    *listed.mutable_last_seen_at() = At(250);
    return listed;
}

// An answer holds while device, profile, creation time and update time all agree with the list
// item. The last-seen time may differ for a joined device.
TEST(ListedDeviceCache, AKeptAnswerHoldsOnlyForTheSameDeviceAtTheSameUpdate) {
    struct Case {
        const char* name;
        std::function<void(api::DeviceListItem&)> change;
        bool found;
    };
    // Each row changes at most one field of a matching item. Nanoseconds count: 200 s and 5 ns was
    // kept, so 200 s and 6 ns is another update.
    const Case kCases[] = {
        {"unchanged", [](api::DeviceListItem&) {}, true},
        {"seen since", [](api::DeviceListItem& l) { *l.mutable_last_seen_at() = At(900); }, true},
        {"updated since", [](api::DeviceListItem& l) { *l.mutable_updated_at() = At(200, 6); }, false},
        {"created again", [](api::DeviceListItem& l) { *l.mutable_created_at() = At(101); }, false},
        {"another profile", [](api::DeviceListItem& l) { l.set_device_profile_id("other"); }, false},
        {"no update time listed", [](api::DeviceListItem& l) { l.clear_updated_at(); }, false},
        {"another device", [](api::DeviceListItem& l) { l.set_dev_eui("70b3d57ed0000002"); }, false},
    };
    ListedDeviceCache cache;
    // One kept answer serves all the rows. Those expected to hit come first, so they do not depend
    // on what a miss does to the entry.
    cache.keep(Answer(kDevEui));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        api::DeviceListItem listed = Listed(kDevEui);
        c.change(listed);
        const auto found = cache.find(listed);
        ASSERT_EQ(found.has_value(), c.found);
        if (found) {
            // Listed sets no JoinEUI, so this value can only come from the kept answer.
            EXPECT_EQ(found->device().join_eui(), "70b3d57ed00000aa");
            // In the row "seen since" the kept answer says 250 and the list 900; the result has to
            // carry 900.
            EXPECT_EQ(found->last_seen_at().seconds(), listed.last_seen_at().seconds());
        }
    }
}

// An OTAA join sets the JoinEUI and not the update time: the answer of a device not joined when it was
// kept holds only while the list shows it unseen since.
TEST(ListedDeviceCache, AnAnswerOfADeviceNotJoinedHoldsUntilItIsSeen) {
    struct Case {
        const char* name;
        std::function<void(api::GetDeviceResponse&)> kept;
        std::function<void(api::DeviceListItem&)> listed;
        bool found;
    };
    // This answer still has its last-seen time of 250, equal to the listed one, so the zero
    // JoinEUI alone marks the device as not joined.
    const auto zeroJoinEui = [](api::GetDeviceResponse& a) {
        a.mutable_device()->set_join_eui("0000000000000000");
    };
    // Here the JoinEUI stays non-zero, and the absent last-seen time alone has to give the same
    // treatment.
    const auto neverSeen = [](api::GetDeviceResponse& a) { a.clear_last_seen_at(); };
    const auto seenSince = [](api::DeviceListItem& l) { *l.mutable_last_seen_at() = At(900); };
    const Case kCases[] = {
        {"zero JoinEUI, unseen since", zeroJoinEui, [](api::DeviceListItem&) {}, true},
        {"zero JoinEUI, seen since", zeroJoinEui, seenSince, false},
        {"never seen, still not", neverSeen, [](api::DeviceListItem& l) { l.clear_last_seen_at(); }, true},
        {"never seen, seen since", neverSeen, seenSince, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The rows keep different answers under one DevEUI, so each starts with a cache of its
        // own.
        ListedDeviceCache cache;
        api::GetDeviceResponse answer = Answer(kDevEui);
        c.kept(answer);
        cache.keep(answer);
        api::DeviceListItem listed = Listed(kDevEui);
        c.listed(listed);
        EXPECT_EQ(cache.find(listed).has_value(), c.found);
    }
}

TEST(ListedDeviceCache, AnAnswerIsKeptForABoundedTime) {
    // The cache reads this variable through the lambda's reference, so adding to it moves the
    // cache's time without waiting.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    ListedDeviceCache cache([&] { return now; });
    cache.keep(Answer(kDevEui));
    now += ListedDeviceCache::kMaxAge - std::chrono::seconds(1);
    EXPECT_TRUE(cache.find(Listed(kDevEui)));
    // This brings the age to exactly kMaxAge, which is already too old: the limit itself is
    // excluded.
    now += std::chrono::seconds(1);
    EXPECT_FALSE(cache.find(Listed(kDevEui)));
    // Read again, it is kept afresh.
    cache.keep(Answer(kDevEui));
    EXPECT_TRUE(cache.find(Listed(kDevEui)));
}

TEST(ListedDeviceCache, TheLastSeenTimeIsTheLists) {
    ListedDeviceCache cache;
    cache.keep(Answer(kDevEui));
    api::DeviceListItem listed = Listed(kDevEui);
    // The kept answer still says 250. The result must lose that time, not fall back on it, and a
    // joined device's answer still holds without it.
    listed.clear_last_seen_at();
    const auto found = cache.find(listed);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->has_last_seen_at());
}

TEST(ListedDeviceCache, AnswersWithoutDeviceOrUpdateTimeAreNotKept) {
    ListedDeviceCache cache;
    api::GetDeviceResponse noTime = Answer(kDevEui);
    noTime.clear_updated_at();
    cache.keep(noTime);
    api::GetDeviceResponse noDevice = Answer(kDevEui);
    noDevice.clear_device();
    cache.keep(noDevice);
    // The size shows that both answers were refused by keep, not stored and then missed by find.
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.find(Listed(kDevEui)));
}

TEST(ListedDeviceCache, HoldsAtMostItsBound) {
    ListedDeviceCache cache;
    std::string last;
    for (std::size_t i = 0; i < ListedDeviceCache::kMaxDevices + 10; ++i) {
        // Room for 16 hex digits and the terminating null: eight fixed digits and the counter
        // padded to eight, so 10 gives 70b3d57e0000000a.
        char eui[17];
        std::snprintf(eui, sizeof(eui), "70b3d57e%08zx", i);
        last = eui;
        cache.keep(Answer(last));
    }
    EXPECT_EQ(cache.size(), ListedDeviceCache::kMaxDevices);
    // Ten devices more than the bound were kept, and the newest must be among those that stay.
    EXPECT_TRUE(cache.find(Listed(last)));
    // An answer kept again for a device it holds takes no room.
    cache.keep(Answer(last));
    EXPECT_EQ(cache.size(), ListedDeviceCache::kMaxDevices);
}

}  // namespace
