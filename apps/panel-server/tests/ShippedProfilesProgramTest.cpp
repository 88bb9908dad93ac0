// panel-server's start mirrors the shipped profile folders into the stand-in ChirpStack.
#include <google/protobuf/util/message_differencer.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "api/device_profile.pb.h"
#include "apps/panel-server/tests/PanelServerFixture.h"
#include "foundation/util/StringUtil.h"
#include "testing/TempRoot.h"
#include "testing/WaitFor.h"

namespace qim::panel::testing {
namespace {

namespace fs = std::filesystem;
using google::protobuf::util::MessageDifferencer;

constexpr const char* kCreate = "/api.DeviceProfileService/Create";
constexpr const char* kUpdate = "/api.DeviceProfileService/Update";

// Binary mode keeps every byte, line ends included, because the tests compare this text exactly
// with what the server sent. A file that cannot be opened reads as an empty string.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes missing parent folders and replaces an existing file's content. The temporary stream
// closes at the end of its statement, so the text is on disk before a server start that follows.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Sets up one mapping folder or seeded profile for each outcome of the mirror: create, update,
// keep, refuse and remove. The tests call startServer() themselves, after this state is in place.
class ShippedProfilesTest : public PanelServerTest {
protected:
    // The base SetUp must come first, since root and standIn are used right after it.
    void SetUp() override {
        PanelServerTest::SetUp();
        // The root's shipped-data tree: the project's, but with a mapping folder of the test's own.
        const fs::path share = root->path() / "share/tavrin";
        // fs::remove deletes a symlink itself and not its target, and throws on a non-empty
        // directory. A link left here would send the writes below into the tree it points to.
        fs::remove(share);
        fs::create_directory(share);
        // Everything but mapping is linked from the source tree, so the server finds its other
        // shared data while the tests write only to their own mapping folder.
        for (const auto& entry : fs::directory_iterator(qim::testing::SourceDir() / "share")) {
            if (entry.path().filename() != "mapping") {
                fs::create_symlink(entry.path(), share / entry.path().filename());
            }
        }
        mapping_ = share / "mapping";
        const fs::path example = qim::testing::SourceDir() / "share/mapping/example-th-sensor";
        mappingText_ = ReadText(example / "mapping.json");
        codecText_ = ReadText(example / "codec.js");
        folder("alpha", mappingText_, codecText_);
        // Differs from alpha only in the codec's first line, which shows that each profile gets
        // the codec of its own folder.
        folder("beta", mappingText_, "// beta\n" + codecText_);
        // Cut-off JSON beside a valid codec, so parsing the mapping is what fails.
        folder("broken", "{\"meta\": ", codecText_);
        folder("nocodec-free", mappingText_, std::nullopt);
        folder("nocodec-used", mappingText_, std::nullopt);
        folder("operator-named", mappingText_, codecText_);
        // A plain file directly under mapping must not turn into a profile; the exact list of
        // created names checks that.
        WriteText(mapping_ / "plain.txt", "not a profile");
        // A link to alpha's folder counts as a shipped folder under its own name, and a later
        // change to alpha's files shows through it too.
        fs::create_directory_symlink(mapping_ / "alpha", mapping_ / "linked");

        tenantId_ = standIn->tenants().front().id();
        api::Application application;
        application.set_name("KESTO LoRaWAN Application");
        application.set_tenant_id(tenantId_);
        applicationId_ = standIn->addApplication(application);
        brokenId_ = seedProfile("broken", "TAVRIN");
        seedProfile("nocodec-free", "TAVRIN");
        const std::string used = seedProfile("nocodec-used", "TAVRIN");
        // This device is what keeps nocodec-used from being removed; nocodec-free has the same tag
        // and no device.
        addDevice("70b3d57ed0000001", used);
        // A shipped name with another BRAND: the mirror must neither overwrite it nor make a
        // second profile beside it.
        operatorId_ = seedProfile("operator-named", "THIRD");
        // No folder and another BRAND, so the removal of stale profiles must pass it by.
        seedProfile("someone-else", "THIRD");
    }

    // Without a codec no codec.js is written, which makes the folder incomplete for the mirror.
    void folder(const std::string& name, const std::string& mapping,
                const std::optional<std::string>& codec) {
        WriteText(mapping_ / name / "mapping.json", mapping);
        if (codec) {
            WriteText(mapping_ / name / "codec.js", *codec);
        }
    }

    std::string seedProfile(const std::string& name, const std::string& brand) {
        api::DeviceProfile profile;
        profile.set_tenant_id(tenantId_);
        profile.set_name(name);
        profile.set_description("{\"old\": true}");
        profile.set_payload_codec_script("// old codec");
        profile.set_mac_version(common::LORAWAN_1_0_2);
        (*profile.mutable_tags())["BRAND"] = brand;
        return standIn->addDeviceProfile(profile);
    }

    // Needs applicationId_ to be set. Attaching a device is what makes a profile count as in use.
    void addDevice(const std::string& devEui, const std::string& profileId) {
        api::Device device;
        device.set_dev_eui(devEui);
        device.set_name(devEui);
        device.set_application_id(applicationId_);
        device.set_device_profile_id(profileId);
        standIn->addDevice(device);
    }

    // Returns copies, so a result taken before a start can be compared with one taken after it. A
    // name found twice fails the test, though the first entry stays in the map.
    std::map<std::string, api::DeviceProfile> profilesByName() const {
        std::map<std::string, api::DeviceProfile> byName;
        for (const auto& profile : standIn->deviceProfiles()) {
            EXPECT_TRUE(byName.emplace(profile.name(), profile).second) << "twice: " << profile.name();
        }
        return byName;
    }

    // The journal is cleared between stop and start, so later call counts cover the new run only.
    // A failed ASSERT leaves just this helper, not the calling test.
    void restart() {
        ASSERT_EQ(stopServer(), 0);
        firstLog_ = log();
        standIn->clearJournal();
        startServer();
    }

    fs::path mapping_;
    std::string mappingText_;
    std::string codecText_;
    std::string tenantId_;
    std::string applicationId_;
    std::string brokenId_;
    std::string operatorId_;
    std::string firstLog_;
};

// ChirpStack silent while the start mirrors the shipped profiles: the mirror runs again, by itself, until
// every shipped profile is there.
TEST_F(ShippedProfilesTest, AMirrorThatMeetsChirpStackSilentRunsAgain) {
    // Must be set before the start, or the first Create calls could already have succeeded.
    standIn->injectStatus(kCreate, grpc::StatusCode::UNAVAILABLE, "starting", 2);
    startServer();
    EXPECT_TRUE(qim::testing::waitFor([&] {
        const auto profiles = profilesByName();
        return profiles.count("alpha") && profiles.count("beta") && profiles.count("linked");
    })) << log();
    EXPECT_NE(log().find("ChirpStack went silent during the start's steps with it"), std::string::npos)
        << log();
}

TEST_F(ShippedProfilesTest, FoldersBecomeMakerProfilesAndASecondStartUpdatesThem) {
    // Taken before the start, as the reference for profiles the mirror must leave alone.
    const auto before = profilesByName();
    startServer();

    // Created: the two valid folders and the linked one, with the fields of a shipped profile.
    std::vector<std::string> created;
    for (const auto& call : standIn->calls(kCreate)) {
        const auto& sent = call.requestAs<api::CreateDeviceProfileRequest>()->device_profile();
        EXPECT_TRUE(sent.id().empty());
        EXPECT_EQ(call.status, grpc::StatusCode::OK);
        created.push_back(sent.name());
    }
    // Sorted because directory iteration has no fixed order.
    std::sort(created.begin(), created.end());
    EXPECT_EQ(created, (std::vector<std::string>{"alpha", "beta", "linked"}));
    auto profiles = profilesByName();
    for (const char* name : {"alpha", "beta", "linked"}) {
        SCOPED_TRACE(name);
        // Stops here if the name is missing, as at() below would throw.
        ASSERT_TRUE(profiles.count(name));
        const auto& p = profiles.at(name);
        EXPECT_EQ(p.tenant_id(), tenantId_);
        EXPECT_EQ(p.description(), mappingText_);
        EXPECT_EQ(p.tags().at("BRAND"), "TAVRIN");
        EXPECT_EQ(p.tags().at("CONFIRM_DOWNLINKS"), "TRUE");  // the fixture's meta
        EXPECT_EQ(p.tags().size(), 2u);
        EXPECT_TRUE(p.supports_otaa());
        EXPECT_FALSE(p.supports_class_c());
        EXPECT_EQ(p.mac_version(), common::LORAWAN_1_0_3);
        EXPECT_EQ(p.reg_params_revision(), common::RP002_1_0_3);
        EXPECT_EQ(p.adr_algorithm_id(), "default");
        EXPECT_EQ(p.payload_codec_runtime(), api::JS);
        EXPECT_EQ(p.region(), common::EU868);  // left at the message's default
    }
    EXPECT_EQ(profiles.at("alpha").payload_codec_script(), codecText_);
    EXPECT_EQ(profiles.at("beta").payload_codec_script(), "// beta\n" + codecText_);

    // The broken folder keeps its profile; the operator's profile of a shipped name is left as it was.
    EXPECT_TRUE(MessageDifferencer::Equals(profiles.at("broken"), before.at("broken")));
    EXPECT_TRUE(MessageDifferencer::Equals(profiles.at("operator-named"), before.at("operator-named")));
    EXPECT_TRUE(MessageDifferencer::Equals(profiles.at("someone-else"), before.at("someone-else")));
    EXPECT_NE(log().find("Failed to parse mapping for device with mapping file mapping.json"),
              std::string::npos);
    EXPECT_NE(log().find("Profile 'operator-named' (ID: " + operatorId_ + ") is not a Tavrin profile"),
              std::string::npos)
        << log();
    // Folders without codec.js protect nothing: the unused profile is gone, the used one stays.
    EXPECT_FALSE(profiles.count("nocodec-free"));
    EXPECT_TRUE(profiles.count("nocodec-used"));
    EXPECT_NE(log().find("Cannot remove stale profile 'nocodec-used' - it is still in use by devices"),
              std::string::npos);
    // Loaded are alpha, beta and linked; failed are broken and operator-named. The two folders
    // without codec.js count as neither.
    EXPECT_NE(log().find("Loaded 3 device profile(s) (2 failed)"), std::string::npos) << log();

    // Second start: a device now uses alpha, whose mapping changed; the rest is updated, nothing created.
    addDevice("70b3d57ed0000002", profiles.at("alpha").id());
    // The folder linked points to alpha, so its mapping changes as well.
    WriteText(mapping_ / "alpha/mapping.json", mappingText_ + "\n");
    restart();
    EXPECT_EQ(standIn->callCount(kCreate), 0u);
    std::vector<std::string> updated;
    for (const auto& call : standIn->calls(kUpdate)) {
        updated.push_back(call.requestAs<api::UpdateDeviceProfileRequest>()->device_profile().name());
    }
    std::sort(updated.begin(), updated.end());
    // alpha is missing because a device uses it and its mapping changed. beta is sent again
    // although its files are the same.
    EXPECT_EQ(updated, (std::vector<std::string>{"beta", "linked"}));
    const auto again = profilesByName();  // still one profile per name
    EXPECT_TRUE(MessageDifferencer::Equals(again.at("alpha"), profiles.at("alpha")));
    EXPECT_EQ(again.at("beta").description(), mappingText_);
    // alpha has moved from loaded to failed: 3 and 2 become 2 and 3.
    EXPECT_NE(log().find("Loaded 2 device profile(s) (3 failed)"), std::string::npos) << log();
}

}  // namespace
}  // namespace qim::panel::testing
