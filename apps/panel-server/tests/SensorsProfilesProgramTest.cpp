// The sensor-profile routes of the running panel-server against the stand-in ChirpStack, with curl.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/device.pb.h"
#include "api/device_profile.pb.h"
#include "apps/panel-server/services/archive/tests/ArchiveTestSupport.h"
#include "apps/panel-server/tests/PanelServerFixture.h"

namespace qim::panel::testing {
namespace {

namespace fs = std::filesystem;
using archive::test::Sample;
using nlohmann::json;

constexpr const char* kCreate = "/api.DeviceProfileService/Create";
constexpr const char* kDelete = "/api.DeviceProfileService/Delete";
// The pieces join into one line of JSON. Tests compare it as text with what the server answers and
// stores, so its spacing counts, and NestedFactorMapping searches it for an exact substring.
const std::string kProfileMapping =
    R"({"config": {"fields": [{"name": "tx_period", "description": "Period", "data_type": "NUMBER",)"
    R"( "numeric_type": "UINT16", "access_mode": "R/W", "protocol_specific": {"modbus":)"
    R"( {"register_type": "holding"}, "bacnet": {"object_type": "analogValue"}}}]}})";
// Both seedProfile and Creation use this codec by default, so an update built with Creation leaves
// a seeded profile's codec and mapping as they were.
const std::string kCodec = "function decodeUplink(input) { return { data: {} }; }\n";
// The codec of the bundle samples (tests/archives/make_archives.py of the archive layer).
const std::string kSampleCodec =
    "function decodeUplink(input) {\n  return { data: { level: input.bytes[0] } };\n}\n";

// Gives an id in the other letter case; digits and hyphens pass through unchanged.
std::string Upper(std::string text) {
    for (char& ch : text) {
        // std::toupper is undefined for negative values other than EOF, hence the step through
        // unsigned char first.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return text;
}

// kProfileMapping with its Modbus factor a list nested depth levels deep.
std::string NestedFactorMapping(std::size_t depth) {
    std::string mapping = kProfileMapping;
    // This must match the text in kProfileMapping exactly: if find came back with npos, replace
    // would throw std::out_of_range.
    const std::string holding = R"({"register_type": "holding"})";
    // A depth of 2 gives "factor": [[1]]. The lists sit inside six enclosing levels of the
    // mapping, so a depth of 300,000 makes 300,006 levels in all.
    mapping.replace(mapping.find(holding), holding.size(),
                    R"({"register_type": "holding", "factor": )" + std::string(depth, '[') + "1" +
                        std::string(depth, ']') + "}");
    return mapping;
}

// Builds a complete creation or update body that tests then vary in one respect.
json Creation(const std::string& name, const std::string& codec = kCodec,
              const std::string& mapping = kProfileMapping) {
    // The mapping travels as a JSON string, not as an object. dump() escapes it, so even a deeply
    // nested mapping leaves the request body itself one level deep, and the depth is met only when
    // the string is parsed in turn.
    return {{"name", name},      {"type", "thirdParty"},      {"joinType", "OTAA"},
            {"classType", "A"},  {"loraWanVersion", "1.0.3"}, {"confirmDownlinks", false},
            {"jsCodecs", codec}, {"jsonMapping", mapping},    {"regionalParameters", "RP002_1_0_3"}};
}

// Keeps the tenant and application that seeded profiles and devices belong to, and the
// authorization header shared by the requests.
class SensorsProfilesTest : public PanelServerTest {
protected:
    void SetUp() override {
        // The base set-up runs first because the lines below already use standIn.
        PanelServerTest::SetUp();
        tenantId_ = standIn->tenants().front().id();
        api::Application application;
        application.set_name("KESTO LoRaWAN Application");
        application.set_tenant_id(tenantId_);
        // The id is kept because addDevices puts its devices in this application.
        applicationId_ = standIn->addApplication(application);
    }

    std::string seedProfile(const std::string& name, const std::string& mapping = kProfileMapping) {
        api::DeviceProfile profile;
        profile.set_tenant_id(tenantId_);
        profile.set_name(name);
        // The mapping is kept in the profile's description; the API shows it as jsonMapping.
        profile.set_description(mapping);
        profile.set_payload_codec_script(kCodec);
        profile.set_payload_codec_runtime(api::JS);
        profile.set_mac_version(common::LORAWAN_1_0_3);
        profile.set_reg_params_revision(common::RP002_1_0_3);
        profile.set_supports_otaa(true);
        (*profile.mutable_tags())["BRAND"] = "THIRD";
        (*profile.mutable_tags())["CONFIRM_DOWNLINKS"] = "FALSE";
        return standIn->addDeviceProfile(profile);
    }

    // Links count devices to a profile, which makes it count as in use for updates and deletions.
    void addDevices(const std::string& profileId, int count) {
        for (int i = 0; i < count; ++i) {
            api::Device device;
            // Sixteen hex digits and the terminating null: the prefix has 11 characters and the
            // number is padded to 5.
            char eui[17];
            // The counter runs on across calls, so EUIs don't repeat: after two devices for one
            // profile, the next profile's first device ends in 00003. Past 99999 the text would be
            // cut to 16 characters and could repeat.
            std::snprintf(eui, sizeof(eui), "70b3d57ed00%05d", ++devices_);
            device.set_dev_eui(eui);
            device.set_name(eui);
            device.set_application_id(applicationId_);
            device.set_device_profile_id(profileId);
            standIn->addDevice(device);
        }
    }

    void start() {
        startServer();
        // The login needs the running server, so it follows startServer.
        auth_ = "Authorization: Bearer " + login();
    }

    // Takes the path without its /api/v1 prefix. It only reads auth_, so two threads may use it at
    // once after start, as the twin creation test does.
    HttpReply call(const std::string& method, const std::string& path,
                   const std::optional<std::string>& body = std::nullopt) const {
        return http(method, "/api/v1" + path, {auth_}, body);
    }
    // Sends the archive as the raw request body, with its own content type in place of JSON.
    HttpReply upload(const std::string& bytes) const {
        return httpTyped("POST", "/api/v1/sensors-profiles/import/zip", {auth_}, bytes, "application/zip");
    }

    std::string tenantId_;
    std::string applicationId_;
    std::string auth_;
    int devices_ = 0;
};

// Follows a handful of profiles through one server run. "Brand new", created early, is the one
// whose deletion fails later, and "Unused" has to survive the refused updates before it is
// deleted.
TEST_F(SensorsProfilesTest, ReadCreateUpdateAndDeleteOneByOne) {
    const std::string existing = seedProfile("Existing");
    const std::string twice = seedProfile("Used twice");
    const std::string thrice = seedProfile("Used thrice");
    const std::string unused = seedProfile("Unused");
    // Two and three devices, so that the count given in a refusal also tells which profile was
    // looked at.
    addDevices(twice, 2);
    addDevices(thrice, 3);
    start();

    // An upper-case id reads the lower-case profile.
    auto reply = call("GET", "/sensors-profiles/" + Upper(existing));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The answer carries the stored lower-case id, not the spelling used in the path.
    EXPECT_EQ(Body(reply)["id"], existing);
    EXPECT_EQ(Body(reply)["name"], "Existing");
    EXPECT_EQ(Body(reply)["regionalParameters"], "RP002_1_0_3");
    reply = call("GET", "/sensors-profiles/00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "");

    // Creation: a taken name, a new one, and bodies refused.
    reply = call("POST", "/sensors-profiles", Creation("Existing").dump());
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(reply.body, "");
    reply = call("POST", "/sensors-profiles", Creation("Brand new").dump());
    ASSERT_EQ(reply.status, 201) << reply.body;
    const json created = Body(reply);
    EXPECT_EQ(created["name"], "Brand new");
    EXPECT_EQ(created["jsonMapping"], kProfileMapping);
    EXPECT_EQ(created["type"], "thirdParty");
    // Asserted, not just expected, because the next line dereferences the result.
    ASSERT_TRUE(standIn->deviceProfile(created["id"].get<std::string>()));
    // The request body names no tenant; the server has to supply it.
    EXPECT_EQ(standIn->deviceProfile(created["id"].get<std::string>())->tenant_id(), tenantId_);

    // The read-back's answer with the creation's status, even when the read-back fails.
    standIn->injectStatus("/api.DeviceProfileService/Get", grpc::StatusCode::INTERNAL, "broken", 1);
    reply = call("POST", "/sensors-profiles", Creation("Unread").dump());
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "");
    reply = call("POST", "/sensors-profiles", Creation("Unread").dump());
    EXPECT_EQ(reply.status, 409);  // created all the same

    reply = call("POST", "/sensors-profiles", "this is not JSON");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(Body(reply),
              json::parse(R"({"code":8,"source":"json","message":"Invalid sensor profile data"})"))
        << reply.body;
    // Counted after the successful creations above, so an equal count afterwards shows that the
    // server refused these bodies itself, before calling Create.
    const std::size_t creates = standIn->callCount(kCreate);
    for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
             {"mapping that does not parse", Creation("Broken", kCodec, "{\"uplink\": ").dump()},
             // Deeper than a request body may be: one would end the program, the other be stored.
             {"mapping nested 300,000 levels", Creation("Deep", kCodec, NestedFactorMapping(300000)).dump()},
             {"mapping nested 20,000 levels", Creation("Deep", kCodec, NestedFactorMapping(20000)).dump()},
             {"no regional parameters", [] {
                  // A valid body less one key, so nothing but the missing key can explain the
                  // refusal.
                  auto body = Creation("No revision");
                  body.erase("regionalParameters");
                  return body.dump();
              }()}}) {
        // Names the failing case, since the assertions are shared by the whole table.
        SCOPED_TRACE(name);
        reply = call("POST", "/sensors-profiles", body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(Body(reply),
                  (json{{"code", 8}, {"source", "json"}, {"message", "Invalid sensor profile data"}}));
    }
    EXPECT_EQ(standIn->callCount(kCreate), creates);  // nothing reached ChirpStack

    // Update: the codec of a profile in use is refused, its name alone may change.
    reply = call("PUT", "/sensors-profiles/" + twice, Creation("Used twice", "// other\n").dump());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(Body(reply), (json{{"code", 7}, {"source", "linkedSensors"}, {"message", "2"}}));
    // Passes although two devices use the profile, because codec and mapping equal the seeded
    // ones.
    reply = call("PUT", "/sensors-profiles/" + Upper(twice), Creation("Renamed").dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Body(reply)["name"], "Renamed");
    EXPECT_EQ(Body(reply)["id"], twice);
    EXPECT_EQ(standIn->deviceProfile(twice)->name(), "Renamed");
    // The profile has no devices, so the refusal can't come from the in-use check. One mapping is
    // an unclosed list, the other well formed but too deep.
    for (const std::string& mapping : {std::string("[1, 2"), NestedFactorMapping(300000)}) {
        reply = call("PUT", "/sensors-profiles/" + unused, Creation("Unused", kCodec, mapping).dump());
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(Body(reply), (json{{"code", 8},
                                     {"source", "json"},
                                     {"message", "Failed to parse sensor profile data from request"}}));
    }
    // Neither refused update touched the stored mapping.
    EXPECT_EQ(standIn->deviceProfile(unused)->description(), kProfileMapping);

    // Deletion: in use, unused (the id sent as written), unknown.
    reply = call("DELETE", "/sensors-profiles/" + thrice);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(Body(reply), (json{{"code", 7}, {"source", "linkedSensors"}, {"message", "3"}}));
    // Empties the journal so that the single Delete expected below is the one made by the next
    // request.
    standIn->clearJournal();
    reply = call("DELETE", "/sensors-profiles/" + Upper(unused));
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.body, "");
    ASSERT_EQ(standIn->calls(kDelete).size(), 1u);
    EXPECT_EQ(standIn->calls(kDelete)[0].requestAs<api::DeleteDeviceProfileRequest>()->id(), Upper(unused));
    EXPECT_FALSE(standIn->deviceProfile(unused));
    reply = call("DELETE", "/sensors-profiles/00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "");
    // ChirpStack failing the deletion itself: the profile stays.
    const std::string spare = created["id"];
    standIn->injectStatus(kDelete, grpc::StatusCode::INTERNAL, "broken", 1);
    reply = call("DELETE", "/sensors-profiles/" + spare);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(Body(reply), (json{{"code", 500}, {"message", "Failed to delete sensor."}}));
    EXPECT_TRUE(standIn->deviceProfile(spare));

    // The list, ordered by id.
    reply = call("GET", "/sensors-profiles?limit=500&offset=-3");
    ASSERT_EQ(reply.status, 200);
    std::vector<std::string> ids;
    for (const auto& item : Body(reply)) {
        ids.push_back(item["id"]);
    }
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_NE(std::find(ids.begin(), ids.end(), existing), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), unused), ids.end());
}

// A profile stored in ChirpStack by another program, nested deeper than a request body may be, is read
// back like a mapping that does not parse: a sensor of it is refused with the route's answer for one, and
// the server goes on.
TEST_F(SensorsProfilesTest, AProfileReadBackNestedTooDeepIsRefused) {
    // Seeded directly, because the creation route answers 400 to this mapping.
    const std::string deep = seedProfile("Deep", NestedFactorMapping(300000));
    start();
    const json sensor = {{"deveui", "70b3d57ed000d001"},
                         {"profileId", deep},
                         {"appEui", "70b3d57ed0000000"},
                         {"location", "hall"},
                         {"appKey", "2b3f4c92420bce57e3989dce43c2c7c5"}};
    const auto reply = call("POST", "/sensors", sensor.dump());
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(Body(reply),
              (json{{"code", 500}, {"message", "Failed to extract mappings from sensor profile"}}));
    // A plain request afterwards shows that the process outlived the deep mapping.
    EXPECT_EQ(http("HEAD", "/api/v1/ping").status, 200);
    // The refusal comes before the device is created in ChirpStack.
    EXPECT_FALSE(standIn->device("70b3d57ed000d001"));
    EXPECT_TRUE(logged("Failed parsing mapping JSON string: nested deeper than 64 levels"));
}

// The profiles kept are bounded: at the bound a creation and an import are refused with 409 naming it,
// nothing reaching ChirpStack's creation, and once one is deleted a creation goes through again.
TEST_F(SensorsProfilesTest, StoredProfilesAreBounded) {
    start();
    const std::string limit =
        "The gateway keeps at most 256 sensor profiles: delete one before adding another";
    std::string last;
    // Starts from the number already stored, so the total ends at exactly 256. With 3 present, the
    // loop adds 253.
    for (std::size_t i = standIn->deviceProfiles().size(); i < 256; ++i) {
        last = seedProfile("Bound sensor " + std::to_string(i));
    }
    standIn->clearJournal();
    auto reply = call("POST", "/sensors-profiles", Creation("One too many").dump());
    EXPECT_EQ(reply.status, 409) << reply.body;
    EXPECT_NE(reply.body.find("\"message\":\"" + limit + "\""), std::string::npos) << reply.body;
    // At the bound the whole upload is refused with 409, unlike a taken name, which rejects one
    // bundle inside a 200 answer.
    reply = upload(Sample("bundles/two_folders.zip"));
    EXPECT_EQ(reply.status, 409) << reply.body;
    EXPECT_NE(reply.body.find("\"message\":\"" + limit + "\""), std::string::npos) << reply.body;
    EXPECT_TRUE(standIn->calls(kCreate).empty());
    // Brings the total down to 255, which leaves room for one creation.
    ASSERT_EQ(call("DELETE", "/sensors-profiles/" + last).status, 204);
    EXPECT_EQ(call("POST", "/sensors-profiles", Creation("One again").dump()).status, 201);
}

// Uploads sample archives in turn against the same stored profiles; the last upload of
// two_folders.zip relies on the first having created "Alpha sensor".
TEST_F(SensorsProfilesTest, ImportCreatesTheBundlesAndRejectsTheOthers) {
    // Takes one of the two names in two_folders.zip, so that a single upload yields one import and
    // one rejection.
    seedProfile("Beta sensor");
    start();

    auto reply = upload(Sample("bundles/two_folders.zip"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    json result = Body(reply);
    ASSERT_EQ(result["imported"].size(), 1u) << reply.body;
    EXPECT_EQ(result["imported"][0]["name"], "Alpha sensor");
    EXPECT_EQ(result["imported"][0]["jsCodecs"], kSampleCodec);
    EXPECT_EQ(result["imported"][0]["type"], "thirdParty");
    EXPECT_EQ(result["imported"][0]["regionalParameters"], "RP002_1_0_3");
    // The source is the profile's name, while the message starts with the bundle's own name,
    // "Beta".
    EXPECT_EQ(result["rejected"],
              (json::array({{{"code", 9},
                             {"source", "Beta sensor"},
                             {"message", "Beta: a sensor profile with this name already exists"}}})));
    const auto alpha = standIn->deviceProfile(result["imported"][0]["id"].get<std::string>());
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->tags().at("BRAND"), "THIRD");

    // A broken mapping never reaches ChirpStack.
    standIn->clearJournal();
    reply = upload(Sample("bundles/broken_mapping.zip"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    result = Body(reply);
    ASSERT_EQ(result["imported"].size(), 1u);
    EXPECT_EQ(result["imported"][0]["name"], "Good sensor");
    EXPECT_EQ(result["rejected"], (json::array({{{"code", 3},
                                                 {"source", "Bad sensor"},
                                                 {"message", "Bad: mapping.json isn't a valid mapping"}}})));
    for (const auto& c : standIn->calls(kCreate)) {
        EXPECT_EQ(c.requestAs<api::CreateDeviceProfileRequest>()->device_profile().name(), "Good sensor");
    }

    // A profile created but not read back stays, and its bundle is rejected.
    standIn->injectStatus("/api.DeviceProfileService/Get", grpc::StatusCode::INTERNAL, "broken", 1);
    reply = upload(Sample("bundles/root.zip"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(Body(reply)["imported"], json::array());
    EXPECT_EQ(Body(reply)["rejected"],
              (json::array({{{"code", 1},
                             {"source", "Root sensor"},
                             {"message", "the created sensor profile can't be read back"}}})));
    EXPECT_TRUE(logged("Sensors profiles import: the sensor profile '' is created as "));

    // Every bundle rejected still answers 200; a body that is no ZIP is refused as a whole.
    reply = upload(Sample("bundles/two_folders.zip"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Body(reply)["imported"], json::array());
    EXPECT_EQ(Body(reply)["rejected"].size(), 2u);
    reply = upload("name;type\nnot;a zip\n");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(Body(reply),
              (json{{"code", 3},
                    {"source", "body"},
                    {"message", "The file isn't a valid ZIP archive: unknown format or damaged archive"}}));
    EXPECT_TRUE(logged("Sensors profiles import refused: The file isn't a valid ZIP archive"));
}

// Takes an export through its whole round: written by the server, read by an independent ZIP
// reader, then uploaded again to the same server.
TEST_F(SensorsProfilesTest, ExportIsReadByPythonAndImportsAgain) {
    start();
    const fs::path file = root->path() / "export.zip";
    const auto download = [&] {
        // curl writes the body to the file and, through "-D -", the headers to standard output, so
        // the returned string holds the headers alone. Each download replaces the file of the one
        // before.
        return Shell("curl -s -o " + Quote(file.string()) + " -D - -H " + Quote(auth_) + " " +
                     Quote(url("/api/v1/sensors-profiles/export/zip")));
    };
    // No third-party profile: the empty archive.
    std::string headers = download();
    EXPECT_NE(headers.find("HTTP/1.1 200"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Type: application/zip"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Content-Disposition: attachment; filename=sensors_profiles_export.zip"),
              std::string::npos)
        << headers;
    // A ZIP archive without entries is just its end-of-central-directory record, 22 bytes long.
    EXPECT_EQ(fs::file_size(file), 22u);

    // The names differ only in case and would collide on a file system that ignores case, so the
    // export gives one of them a suffix.
    seedProfile("Door");
    seedProfile("DOOR");
    headers = download();
    ASSERT_NE(headers.find("HTTP/1.1 200"), std::string::npos) << headers;
    // testzip() returns None when every entry's checksum holds. Each entry is a ZIP archive
    // itself, so the script opens it in place to list its files.
    const std::string listing = Shell("/usr/bin/python3 -c " +
                                      Quote("import sys, zipfile\n"
                                            "z = zipfile.ZipFile(sys.argv[1])\n"
                                            "assert z.testzip() is None\n"
                                            "for i in z.infolist():\n"
                                            "    print(i.filename, i.compress_type,"
                                            " sorted(zipfile.ZipFile(z.open(i)).namelist()))\n") +
                                      " " + Quote(file.string()));
    // The 0 means the inner archives are stored without further compression. "DOOR" comes first
    // although it was seeded second, and the suffix appears in the inner folder's name too.
    EXPECT_EQ(listing,
              "DOOR.zip 0 ['DOOR/', 'DOOR/codec.js', 'DOOR/mapping.json', 'DOOR/props.csv']\n"
              "Door-2.zip 0 ['Door-2/', 'Door-2/codec.js', 'Door-2/mapping.json', 'Door-2/props.csv']\n");

    // Imported again once the profiles are gone: the same codec and mapping.
    for (const auto& profile : standIn->deviceProfiles()) {
        // Needs every stored profile to carry the BRAND tag. The third-party ones have to go
        // first, or their taken names would have the import reject them.
        if (profile.tags().at("BRAND") == "THIRD") {
            EXPECT_EQ(call("DELETE", "/sensors-profiles/" + profile.id()).status, 204);
        }
    }
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto reply = upload(bytes);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json result = Body(reply);
    EXPECT_EQ(result["rejected"], json::array());
    ASSERT_EQ(result["imported"].size(), 2u);
    for (const auto& profile : result["imported"]) {
        EXPECT_EQ(profile["jsCodecs"], kCodec);
        EXPECT_EQ(profile["jsonMapping"], kProfileMapping);
        // The seeded tag text "FALSE" comes back as a JSON boolean.
        EXPECT_EQ(profile["confirmDownlinks"], false);
    }
    EXPECT_EQ(result["imported"][0]["name"], "DOOR");
    // The "-2" belongs to the archive's file names alone; the profile gets its real name back.
    EXPECT_EQ(result["imported"][1]["name"], "Door");

    // ChirpStack down: its absence, and when to ask again.
    standIn->stop();
    headers = download();
    EXPECT_NE(headers.find("HTTP/1.1 503"), std::string::npos) << headers;
    EXPECT_NE(headers.find("Retry-After: 5"), std::string::npos) << headers;
}

TEST_F(SensorsProfilesTest, TwoCreationsOfOneNameAtOnceGiveOneProfile) {
    start();
    // A slow ChirpStack widens the window in which two creations could both pass the name check.
    standIn->injectDelay(kCreate, std::chrono::milliseconds(300));
    // Each thread writes its own element, and both are joined before the array is read.
    int statuses[2] = {0, 0};
    std::thread first(
        [&] { statuses[0] = call("POST", "/sensors-profiles", Creation("Twin").dump()).status; });
    std::thread second(
        [&] { statuses[1] = call("POST", "/sensors-profiles", Creation("Twin").dump()).status; });
    first.join();
    second.join();
    // Either thread may win; sorting puts the 201 first whichever it was.
    std::sort(std::begin(statuses), std::end(statuses));
    EXPECT_EQ(statuses[0], 201);
    EXPECT_EQ(statuses[1], 409);
    // Counts the stored profiles as well, since the two statuses alone don't show how many were
    // created.
    int twins = 0;
    for (const auto& profile : standIn->deviceProfiles()) {
        twins += profile.name() == "Twin" ? 1 : 0;
    }
    EXPECT_EQ(twins, 1);
}

}  // namespace
}  // namespace qim::panel::testing
