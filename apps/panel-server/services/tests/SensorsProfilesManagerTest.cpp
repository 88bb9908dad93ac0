// The sensor-profile manager against the stand-in ChirpStack over gRPC on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/device_profile.pb.h"
#include "apps/panel-server/services/SensorsProfilesManager.h"
#include "apps/panel-server/services/TavrinDeviceProfileManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "testing/RecordingLogger.h"
#include "testing/TempRoot.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

using qim::bridge::core::ChirpStackBridgeManager;
using qim::bridge::core::ChirpStackManager;
using qim::bridge::core::ChirpStackSettings;
using qim::panel::LookupStatus;
using qim::panel::ProfileId;
using qim::panel::SensorProfileData;
using qim::panel::SensorsProfilesManager;
using qim::panel::SensorType;
using qim::panel::TavrinDeviceProfileManager;

namespace {

constexpr const char* kToken = "profiles-test-token-8Hq";
constexpr const char* kListMethod = "/api.DeviceProfileService/List";
constexpr const char* kGetMethod = "/api.DeviceProfileService/Get";

// The bridge needs a publisher to be built; this one reports success for each event and drops it.
struct NoEvents : qim::bridge::core::IProfileUpdatedPublisher {
    bool publishProfileUpdatedEvent(const std::string&) override { return true; }
};

class SensorsProfilesManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server has to run, and the tenant to exist, before the connection is initialised
        // against them. The ASSERT ends the setup here if it does not start.
        ASSERT_TRUE(standIn_.start());
        api::Tenant tenant;
        tenant.set_name("ChirpStack");
        tenantId_ = standIn_.addTenant(tenant);
        ChirpStackSettings settings;
        settings.uri = standIn_.target();
        settings.apiToken = kToken;
        connection_ = std::make_unique<ChirpStackManager>(logs_.manager, settings);
        connection_->init();
        // The bridge keeps to the connection made above, and the manager takes both, so the three
        // are built in this order.
        bridge_ = std::make_unique<ChirpStackBridgeManager>(logs_.manager, *connection_, events_);
        manager_ = std::make_unique<SensorsProfilesManager>(logs_.manager, *connection_, *bridge_);
        ASSERT_TRUE(manager_->init());
    }

    void TearDown() override { standIn_.stop(); }

    // A sensor profile named "p<n>" (zero-padded, so that ChirpStack's name order is the number order).
    std::string addProfile(int n, const std::string& brand = "TAVRIN") {
        api::DeviceProfile profile;
        // Three digits keep name order equal to number order only up to p999; p1000 would sort
        // before p101.
        char name[16];
        std::snprintf(name, sizeof(name), "p%03d", n);
        SensorProfileData::Create(name, SensorType(SensorType::Type::Tavrin), qim::panel::LoraWanVersion(3),
                                  qim::bridge::model::ConfirmDownlinks(false), "codec", "{}",
                                  qim::panel::RegionalParameters(5))
            ->ToChirpStack(profile, tenantId_);
        (*profile.mutable_tags())["BRAND"] = brand;
        return standIn_.addDeviceProfile(profile);
    }

    std::vector<std::string> addProfiles(int count) {
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            // The id at position i belongs to the profile named after i, which lets a test pick a
            // profile by its place in the listing.
            ids.push_back(addProfile(i));
        }
        return ids;
    }

    // The offsets of the profile listings the manager sent.
    std::vector<unsigned> listedOffsets() const {
        std::vector<unsigned> offsets;
        for (const auto& call : standIn_.calls(kListMethod)) {
            const auto* request = call.requestAs<api::ListDeviceProfilesRequest>();
            // Checked for each page. EXPECT is used because ASSERT needs a function returning
            // void.
            EXPECT_EQ(request->limit(), 100u);
            EXPECT_EQ(request->tenant_id(), tenantId_);
            offsets.push_back(request->offset());
        }
        return offsets;
    }

    int warnings(const std::string& line) const {
        int n = 0;
        for (const auto& l : logs_.sink->plainLines()) {
            n += l == "WARN " + line ? 1 : 0;
        }
        return n;
    }

    qim::testing::TempRoot root_;
    qim::testing::RecordingLoggerManager logs_;
    qim::testing::ChirpStackStandIn standIn_{kToken};
    std::string tenantId_;
    NoEvents events_;
    std::unique_ptr<ChirpStackManager> connection_;
    std::unique_ptr<ChirpStackBridgeManager> bridge_;
    std::unique_ptr<SensorsProfilesManager> manager_;
};

TEST_F(SensorsProfilesManagerTest, ListingsReadEveryPage) {
    struct Case {
        const char* name;
        int profiles;
        std::vector<unsigned> wantOffsets;
    };
    // A page holds 100 profiles and a short page ends the reading. 250 profiles end with a page of
    // 50 at offset 200; exactly 100 fill the first page, so a second, empty one at offset 100 has
    // to be read.
    const Case kCases[] = {
        {"250 profiles", 250, {0, 100, 200}},
        {"exactly 100", 100, {0, 100}},
        {"none", 0, {0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        standIn_.reset();
        api::Tenant tenant;
        tenant.set_id(tenantId_);
        tenant.set_name("ChirpStack");
        standIn_.addTenant(tenant);
        addProfiles(c.profiles);
        const auto all = manager_->getAllSensorsProfiles(std::nullopt, true);
        ASSERT_TRUE(all);
        EXPECT_EQ(all->size(), static_cast<size_t>(c.profiles));
        EXPECT_EQ(listedOffsets(), c.wantOffsets);
        if (c.profiles > 0) {
            EXPECT_EQ(all->front()->getName(), "p000");
            EXPECT_EQ(all->back()->getName(), c.profiles == 250 ? "p249" : "p099");
        }
    }
}

TEST_F(SensorsProfilesManagerTest, AnUnreadableProfileIsLeftOutAndLaterPagesAreStillRead) {
    const auto ids = addProfiles(250);
    // Profile 42 is on the first page, so the offsets 100 and 200 expected below show that reading
    // went on after the failure.
    standIn_.injectStatusFor(kGetMethod, ids[42], grpc::StatusCode::INTERNAL, "broken row");

    const auto all = manager_->getAllSensorsProfiles(std::nullopt, false);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 249u);
    EXPECT_EQ(all->back()->getName(), "p249");
    EXPECT_EQ(listedOffsets(), (std::vector<unsigned>{0, 100, 200}));
    EXPECT_EQ(warnings("deviceProfile id '" + ids[42] + "' cannot be retrieved."), 1);

    standIn_.clearJournal();
    // With true as the second argument one unreadable profile makes the whole listing fail. The
    // injected status is still in force, and reading stops at the page that holds the profile.
    EXPECT_FALSE(manager_->getAllSensorsProfiles(std::nullopt, true));
    EXPECT_EQ(listedOffsets(), (std::vector<unsigned>{0}));
}

TEST_F(SensorsProfilesManagerTest, AFailedListingGivesNothing) {
    addProfiles(3);
    // Injected without a count, the failure lasts for all three calls. Even with false as the last
    // argument a failed listing gives no value, which callers can tell from an empty list.
    standIn_.injectStatus(kListMethod, grpc::StatusCode::UNAVAILABLE, "down");
    EXPECT_FALSE(manager_->getAllSensorsProfiles(std::nullopt, false));
    EXPECT_FALSE(manager_->getAllSensorsProfiles(SensorType::Type::Tavrin, false));
    EXPECT_FALSE(manager_->getSensorsProfilesPage(0, 100, false));
}

TEST_F(SensorsProfilesManagerTest, BrandFilterAndMaps) {
    addProfile(1);
    const std::string third = addProfile(2, "THIRD");
    // The brand is compared with its case: "tavrin" is not "TAVRIN", so this profile counts as
    // third party along with "THIRD".
    const std::string untagged = addProfile(3, "tavrin");
    const auto own = manager_->getAllSensorsProfiles(SensorType::Type::Tavrin, false);
    ASSERT_TRUE(own);
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ(own->front()->getName(), "p001");
    const auto others = manager_->getAllSensorsProfiles(SensorType::Type::ThirdParty, false);
    ASSERT_TRUE(others);
    EXPECT_EQ(others->size(), 2u);

    const auto all = manager_->getAllSensorsProfiles(std::nullopt, false);
    ASSERT_TRUE(all);
    auto twice = *all;
    // A second item with the name p001 but another id. In the map by name the later one wins; the
    // map by id is keyed on distinct ids and keeps both.
    twice.push_back(std::make_shared<qim::panel::SensorProfileItem>(*all->front(), ProfileId("later")));
    EXPECT_EQ(SensorsProfilesManager::MapIdsByName(twice).at("p001"), "later");
    EXPECT_EQ(SensorsProfilesManager::MapNamesById(twice).at(third), "p002");
    EXPECT_EQ(SensorsProfilesManager::MapNamesById(twice).at(untagged), "p003");
}

TEST_F(SensorsProfilesManagerTest, SingleLookups) {
    const std::string id = addProfile(7);
    std::string upper = id;
    for (char& ch : upper) {
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    const auto [item, status] = manager_->getSensorProfileItem(ProfileId(upper));
    ASSERT_EQ(status, LookupStatus::Found);
    EXPECT_EQ(item->getId(), id);
    const auto [data, dataStatus] = manager_->getSensorProfileData(ProfileId(id));
    ASSERT_EQ(dataStatus, LookupStatus::Found);
    EXPECT_EQ(data->getRegionalParameters().number(), 5);
    EXPECT_TRUE(manager_->getSensorProfileByName("p007"));
    // "p00" is only the beginning of "p007"; a lookup by name has to match the full name.
    EXPECT_FALSE(manager_->getSensorProfileByName("p00"));

    const std::string unknown = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(manager_->getSensorProfileItem(ProfileId(unknown)).second, LookupStatus::NotFound);
    EXPECT_EQ(manager_->getSensorProfileData(ProfileId(unknown)).second, LookupStatus::NotFound);
    EXPECT_FALSE(manager_->getSensorProfile(unknown));
    // ChirpStack failing to read a profile is no answer that it has none.
    standIn_.injectStatus("/api.DeviceProfileService/Get", grpc::StatusCode::INTERNAL, "broken", 1);
    // The count of 1 uses up the injected failure here, so the next lookup reaches the profile
    // again and shows that the error was not remembered.
    EXPECT_EQ(manager_->getSensorProfileItem(ProfileId(id)).second, LookupStatus::Error);
    EXPECT_EQ(manager_->getSensorProfileItem(ProfileId(id)).second, LookupStatus::Found);

    // A revision this system does not support leaves an item without it: incomplete as a full profile.
    api::DeviceProfile stored = *standIn_.deviceProfile(id);
    stored.set_reg_params_revision(common::RP002_1_0_5);
    // Without an id the copy is stored as a new profile under its own id, and the original stays
    // as it was.
    stored.set_id("");
    stored.set_name("p-new");
    const std::string reduced = standIn_.addDeviceProfile(stored);
    EXPECT_EQ(manager_->getSensorProfileItem(ProfileId(reduced)).second, LookupStatus::Found);
    // The same profile is Found as an item, as that can do without the revision, but is an Error
    // as full data, not NotFound: it exists and cannot be represented.
    EXPECT_EQ(manager_->getSensorProfileData(ProfileId(reduced)).second, LookupStatus::Error);
}

TEST_F(SensorsProfilesManagerTest, LoaderWithoutFoldersRemovesTheUnusedMakerProfiles) {
    const std::string unused = addProfile(1);
    const std::string used = addProfile(2);
    const std::string third = addProfile(3, "THIRD");
    api::Device device;
    device.set_dev_eui("0102030405060708");
    // The device is placed in the application the connection works with, and its profile id is
    // what makes p002 count as in use.
    device.set_application_id(connection_->getApplicationId());
    device.set_device_profile_id(used);
    standIn_.addDevice(device);

    TavrinDeviceProfileManager loader(logs_.manager, *manager_, *bridge_);
    const auto empty = root_.path() / "empty-mapping";
    std::filesystem::create_directory(empty);
    // An empty directory is a valid mapping with nothing to load, so the scan succeeds and each
    // TAVRIN profile is stale. The unused one is removed, the one in use stays with a warning, and
    // the third-party one is left alone.
    EXPECT_TRUE(loader.scanMappingDirectory(empty.string()));
    EXPECT_FALSE(standIn_.deviceProfile(unused));
    EXPECT_TRUE(standIn_.deviceProfile(used));
    EXPECT_TRUE(standIn_.deviceProfile(third));
    const auto lines = logs_.sink->plainLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO Loaded 0 device profile(s)"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "WARN Cannot remove stale profile 'p002' - it is still in use by devices"),
              lines.end());

    // Without the shipped mapping directory the step fails and touches nothing.
    std::filesystem::remove(root_.path() / "share/tavrin");
    // Clears the calls made by the scan, so that an empty journal below speaks for init alone.
    standIn_.clearJournal();
    EXPECT_FALSE(loader.init());
    EXPECT_TRUE(standIn_.journal().empty());
    EXPECT_EQ(logs_.sink->plainLines().back(),
              "ERROR Mapping directory not found: " + root_.path().string() + "//share/tavrin/mapping");
}

}  // namespace
