/*
 * Checks the sensor profile models on their way from a JSON body to an api::DeviceProfile and
 * back, and then the lists, mappings and import results built from them. Most JSON tests start
 * from FullBody and change or remove one field, while Item supplies ready profiles for the
 * collections. The readers return a pointer to a base type and may hand back a less complete
 * object than asked for, so dynamic_cast is used to tell which one came. Log lines are compared
 * along with the results, because they tell apart the reasons for a refusal.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/device_profile.pb.h"
#include "apps/panel-server/models/SensorProfileModels.h"
#include "apps/panel-server/models/tests/ModelTestSupport.h"

using qim::bridge::model::ConfirmDownlinks;
using qim::panel::ClientErrorData;
using qim::panel::LoraWanVersion;
using qim::panel::ProfileId;
using qim::panel::RegionalParameters;
using qim::panel::SensorClassType;
using qim::panel::SensorJoinType;
using qim::panel::SensorProfileCreation;
using qim::panel::SensorProfileCreationBase;
using qim::panel::SensorProfileData;
using qim::panel::SensorProfileItem;
using qim::panel::SensorProfileList;
using qim::panel::SensorProfilesImportResultData;
using qim::panel::SensorProfilesMappings;
using qim::panel::SensorType;
using qim::panel::testing::Body;
using qim::panel::testing::ScopedRootLogger;
using qim::panel::testing::Untraced;
using qim::testing::RecordingLogger;
using Lines = std::vector<std::string>;

namespace {

// A third-party mapping with one configuration field.
const std::string kThirdPartyMapping =
    R"({"config": {"fields": [{"name": "period", "description": "Period", "data_type": "NUMBER",)"
    R"( "numeric_type": "UINT16", "access_mode": "R/W", "protocol_specific": {"modbus": {"register_type":)"
    R"( "holding"}, "bacnet": {"object_type": "analogValue"}}}]}})";

// A body with every field the full profile type writes back, returned by value so that a test can
// alter its copy. The id has capitals to make lower-casing visible, and jsonMapping is a string
// that contains JSON, not a nested object.
nlohmann::json FullBody() {
    return nlohmann::json{{"id", "A1B2C3D4-0000-4000-8000-00000000000F"},
                          {"name", "th-sensor"},
                          {"type", "thirdParty"},
                          {"joinType", "OTAA"},
                          {"classType", "C"},
                          {"loraWanVersion", "1.0.3"},
                          {"confirmDownlinks", true},
                          {"jsCodecs", "function decodeUplink(input) { return {data: {}}; }"},
                          {"jsonMapping", kThirdPartyMapping},
                          {"regionalParameters", "RP002_1_0_3"}};
}

// Builds a profile in which the id, and the name derived from it, vary. The mapping can be
// replaced, for example by a text that does not parse. The remaining values stand for OTAA, class
// A and version 1.0.3.
std::shared_ptr<const SensorProfileItem> Item(const std::string& id,
                                              const std::string& mapping = kThirdPartyMapping) {
    return std::make_shared<SensorProfileItem>(
        ProfileId(id), "p-" + id, SensorType(SensorType::Type::ThirdParty), SensorJoinType(1),
        SensorClassType(0), LoraWanVersion(3), ConfirmDownlinks(false), "codec", mapping);
}

// Follows one profile through the whole circle: JSON, model, ChirpStack profile, model, JSON. The
// id's case is the one difference allowed between the first body and the last.
TEST(SensorProfileData, JsonToChirpStackAndBack) {
    ScopedRootLogger root;
    RecordingLogger log;
    const auto body = FullBody();
    const auto read = SensorProfileData::FromJsonObject(Body(body.dump()), log);
    ASSERT_TRUE(read);
    // The reader returns the type it could fill. This cast proves that the regional parameters
    // were read as well, since without them a smaller type comes back.
    const auto* data = dynamic_cast<const SensorProfileData*>(read.get());
    ASSERT_NE(data, nullptr);
    auto wantJson = body;
    wantJson["id"] = "a1b2c3d4-0000-4000-8000-00000000000f";
    EXPECT_EQ(data->ToJson(), wantJson);

    // The profile is filled beforehand to show what the writer replaces and what it leaves alone:
    // the brand goes from TAVRIN to THIRD and the codec runtime from CAYENNE_LPP to JS, while the
    // region and the tag OTHER survive.
    api::DeviceProfile profile;
    profile.set_region(common::EU868);
    (*profile.mutable_tags())["OTHER"] = "kept";
    (*profile.mutable_tags())["BRAND"] = "TAVRIN";
    profile.set_payload_codec_runtime(api::CAYENNE_LPP);
    data->ToChirpStack(profile, "tenant-1");
    EXPECT_EQ(profile.id(), "a1b2c3d4-0000-4000-8000-00000000000f");
    EXPECT_EQ(profile.tenant_id(), "tenant-1");
    EXPECT_EQ(profile.name(), "th-sensor");
    // The mapping travels in the description field, so an edit of the description in ChirpStack is
    // an edit of the mapping.
    EXPECT_EQ(profile.description(), kThirdPartyMapping);
    EXPECT_EQ(profile.tags().at("BRAND"), "THIRD");
    // The flag is stored as a tag with the text "TRUE", not as a field of the profile.
    EXPECT_EQ(profile.tags().at("CONFIRM_DOWNLINKS"), "TRUE");
    EXPECT_EQ(profile.tags().at("OTHER"), "kept");
    EXPECT_TRUE(profile.supports_otaa());
    EXPECT_TRUE(profile.supports_class_c());
    EXPECT_EQ(profile.mac_version(), common::LORAWAN_1_0_3);
    EXPECT_EQ(profile.reg_params_revision(), common::RP002_1_0_3);
    EXPECT_EQ(profile.adr_algorithm_id(), "default");
    EXPECT_EQ(profile.payload_codec_runtime(), api::JS);
    EXPECT_EQ(profile.payload_codec_script(), body["jsCodecs"]);
    EXPECT_EQ(profile.region(), common::EU868);  // never set by the writer

    // Reads the very profile written above, so the writer and the reader have to agree on each
    // place where a value is kept.
    const auto back = SensorProfileData::FromChirpStack(profile, log);
    ASSERT_TRUE(dynamic_cast<const SensorProfileData*>(back.get()));
    EXPECT_EQ(back->ToJson(), wantJson);
    EXPECT_TRUE(Untraced(log).empty()) << log.all();
    EXPECT_TRUE(root.logger->plainLines().empty());
}

// Sorts the bodies by what comes back: the full type, the base type or nothing. The cases show
// which fields may be absent and which make the reader refuse the body.
TEST(SensorProfileCreation, BodyReadings) {
    struct Case {
        const char* name;
        // Edits the case's own copy of the body before it is read.
        std::function<void(nlohmann::json&)> change;
        // Full is a SensorProfileCreation, Base an object without the regional parameters, None a
        // null pointer.
        enum { Full, Base, None } want;
        Lines wantLines;
    };
    // A missing confirmDownlinks counts as false and costs a warning. Missing regionalParameters
    // reduce the result to the base type, noted at DEBUG. A bad type, version or mapping refuses
    // the body, with one line from each layer the failure passes: version "1.0" is reported by the
    // text lookup, the JSON reader, the caller that names the key and finally the profile reader.
    const Case kCases[] = {
        {"complete", [](nlohmann::json&) {}, Case::Full, {}},
        {"no confirmDownlinks",
         [](nlohmann::json& b) { b.erase("confirmDownlinks"); },
         Case::Full,
         {"WARN Missing field: confirmDownlinks"}},
        {"mapping as an object",
         [](nlohmann::json& b) { b["jsonMapping"] = nlohmann::json::object(); },
         Case::None,
         {"WARN Error parsing JSON field 'jsonMapping': value is not string",
          "WARN invalid SensorProfileCreationBase in SensorProfileData JSON."}},
        {"no regionalParameters",
         [](nlohmann::json& b) { b.erase("regionalParameters"); },
         Case::Base,
         {"WARN Missing field: regionalParameters", "WARN Invalid value from JSON key: regionalParameters",
          "DEBUG invalid SensorProfileDataBase in SensorProfileData JSON."}},
        {"brand tag as type",
         [](nlohmann::json& b) { b["type"] = "THIRD"; },
         Case::None,
         {"WARN Invalid value for JSON key: type", "WARN Invalid value from JSON key: type",
          "WARN invalid SensorProfileCreationBase in SensorProfileData JSON."}},
        {"version 1.0",
         [](nlohmann::json& b) { b["loraWanVersion"] = "1.0"; },
         Case::None,
         {"WARN LoRaWAN version '1.0' not implemented", "WARN Invalid value for JSON key: loraWanVersion",
          "WARN Invalid value from JSON key: loraWanVersion",
          "WARN invalid SensorProfileCreationBase in SensorProfileData JSON."}},
        {"empty name accepted", [](nlohmann::json& b) { b["name"] = ""; }, Case::Full, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto body = FullBody();
        // A profile to be created has no id yet, and the JSON written back must not have one
        // either.
        body.erase("id");
        c.change(body);
        RecordingLogger log;
        const auto read = SensorProfileCreation::FromJsonObject(Body(body.dump()), log);
        switch (c.want) {
            case Case::Full:
                // Casting a null pointer gives null, so this also stops the test before read is
                // dereferenced.
                ASSERT_TRUE(dynamic_cast<const SensorProfileCreation*>(read.get()));
                {
                    auto want = body;
                    // The default becomes visible on output: a body without the flag is written
                    // back with false.
                    if (!want.contains("confirmDownlinks")) {
                        want["confirmDownlinks"] = false;
                    }
                    EXPECT_EQ(read->ToJson(), want);
                    break;
                }
            case Case::Base:
                // Needed before the cast below, which fails for a null pointer too and would let a
                // refused body pass as Base.
                ASSERT_TRUE(read);
                EXPECT_FALSE(dynamic_cast<const SensorProfileCreation*>(read.get()));
                break;
            case Case::None:
                EXPECT_FALSE(read);
                break;
        }
        EXPECT_EQ(Untraced(log), c.wantLines);
    }
}

// For an existing profile the id is required; its absence refuses the body instead of reducing the
// type.
TEST(SensorProfileItem, BodyWithoutIdIsRefused) {
    auto body = FullBody();
    body.erase("id");
    RecordingLogger log;
    EXPECT_FALSE(SensorProfileItem::FromJsonObject(Body(body.dump()), log));
    EXPECT_EQ(log.plainLines(), (Lines{"WARN Missing field: id", "WARN Invalid value from JSON key: id"}));
}

// The blocks share one profile and damage it step by step, so their order matters: first the
// regional parameters become unknown, then the version too.
TEST(SensorProfileData, ReducedReadingsFromChirpStack) {
    ScopedRootLogger root;
    api::DeviceProfile profile;
    // Create takes neither join type nor class type; the flags checked below show that it settles
    // on OTAA and class A. LoraWanVersion(2) is 1.0.2 and RegionalParameters(4) is RP002_1_0_2.
    SensorProfileData::Create("p", SensorType(SensorType::Type::Tavrin), LoraWanVersion(2),
                              ConfirmDownlinks(false), "codec", "{}", RegionalParameters(4))
        ->ToChirpStack(profile, "t");
    // Create was given no id, so one is set by hand, in capitals to show that reading from
    // ChirpStack lower-cases it as well.
    profile.set_id("ID-1");
    EXPECT_TRUE(profile.supports_otaa());
    EXPECT_FALSE(profile.supports_class_c());
    {
        // Revision 7 exists in the protobuf enumeration but not in the model. What is lost is the
        // full type: the profile still comes back as an item with its id and brand.
        profile.set_reg_params_revision(common::RP002_1_0_5);
        RecordingLogger log;
        const auto item = SensorProfileData::FromChirpStack(profile, log);
        ASSERT_TRUE(item);
        EXPECT_FALSE(dynamic_cast<const SensorProfileData*>(item.get()));
        EXPECT_EQ(item->getId(), "id-1");
        EXPECT_EQ(item->getType().getType(), SensorType::Type::Tavrin);
        EXPECT_EQ(
            Untraced(log),
            (Lines{"WARN Regional parameters 'RP002_1_0_5' not implemented",
                   "ERROR Invalid value from data: 7",
                   "ERROR Invalid value from ChirpStack for variable: deviceProfile.reg_params_revision()",
                   "WARN invalid SensorProfileDataBase in SensorProfileData FromChirpStack."}));
    }
    {
        // 6 has no name in the enumeration, but a proto3 enum field keeps such a number. A version
        // is required even for the reduced item, so nothing comes back. The bad revision from the
        // block above is still set yet leaves no line, because the item fails first.
        profile.set_mac_version(static_cast<common::MacVersion>(6));
        RecordingLogger log;
        EXPECT_FALSE(SensorProfileData::FromChirpStack(profile, log));
        EXPECT_EQ(Untraced(log),
                  (Lines{"WARN LoRaWAN version '' not implemented", "ERROR Invalid value from data: 6",
                         "ERROR Invalid value from ChirpStack for variable: deviceProfile.mac_version()",
                         "WARN Invalid value from ChirpStack for variable: deviceProfile",
                         "WARN invalid SensorProfileItem in SensorProfileData FromChirpStack."}));
    }
    {
        // No CONFIRM_DOWNLINKS tag: confirmed downlinks off.
        api::DeviceProfile bare;
        bare.set_mac_version(common::LORAWAN_1_0_0);
        (*bare.mutable_tags())["BRAND"] = "THIRD";
        RecordingLogger log;
        // Id, name and codec are unset here, and the item is read all the same.
        const auto item = SensorProfileItem::FromChirpStack(bare, log);
        ASSERT_TRUE(item);
        EXPECT_FALSE(item->getConfirmDownlinks().getValue());
    }
}

// Ids are lower-cased before they are ordered: as raw bytes "B1" would come before "a2", but "a2"
// comes before "b1". A null entry is kept and placed first, so code that walks items() has to
// check for null.
TEST(SensorProfileList, IdsAreLowerCaseAndOrdered) {
    const SensorProfileList list({Item("B1"), nullptr, Item("a2")});
    ASSERT_EQ(list.items().size(), 3u);
    EXPECT_FALSE(list.items()[0]);
    EXPECT_EQ(list.items()[1]->getId(), "a2");
    EXPECT_EQ(list.items()[2]->getId(), "b1");
    // ASCII letters are changed and É is left as it is, so two ids that differ in the case of such
    // a letter stay different.
    EXPECT_EQ(ProfileId::Normalize("AbC-É"), "abc-É");
    ProfileId id;
    // Assignment lower-cases like the constructor, so an id cannot pick up capitals later.
    id = "XY";
    EXPECT_EQ(id.getData(), "xy");
}

// Tries both sides of the limit of 255 characters: the codec of 300 is cut to 255 and gets "...",
// the mapping of exactly 255 is printed whole and without dots.
TEST(SensorProfileCreationBase, PrintCutsLongTexts) {
    ScopedRootLogger root;
    const SensorProfileCreationBase profile("n", SensorType(SensorType::Type::Tavrin), SensorJoinType(1),
                                            SensorClassType(0), LoraWanVersion(5), ConfirmDownlinks(true),
                                            std::string(300, 'c'), std::string(255, 'm'));
    std::ostringstream out;
    out << profile;
    EXPECT_EQ(out.str(),
              "SensorProfileCreationBase {\n  name: n\n  type: tavrin\n  joinType: OTAA\n  classType: A\n"
              "  loraWanVersion: 1.1.0\n  confirmDownlinks: true\n  jsCodecs: " +
                  std::string(255, 'c') + "...\n  jsonMapping: " + std::string(255, 'm') + "\n}");
}

// Each profile's mapping text is parsed on demand and the outcome kept, failures included, so
// repeated lookups neither parse nor warn again.
TEST(SensorProfilesMappings, ParsesOnceAndWarnsOncePerUnknownId) {
    // The id "good" appears twice, the second time with a text that does not parse. The lookup
    // below still succeeds, so the first entry is the one used; the null entry is skipped.
    SensorProfilesMappings mappings(
        {Item("good"), Item("broken", "{not json"), nullptr, Item("good", "{also not json")});
    RecordingLogger log;
    const auto* good = mappings.getMappings("good", log);
    ASSERT_NE(good, nullptr) << log.all();
    EXPECT_EQ(good->size(), 1u);
    log.clear();
    // Compares addresses, not contents: the second call must hand back the stored result.
    EXPECT_EQ(mappings.getMappings("good", log), good);
    EXPECT_TRUE(log.plainLines().empty()) << log.all();

    EXPECT_EQ(mappings.getMappings("broken", log), nullptr);
    // The number of lines is remembered instead of their texts, so the check does not depend on
    // how the parser words its errors.
    const auto afterFirst = log.plainLines().size();
    EXPECT_GT(afterFirst, 0u);
    EXPECT_EQ(mappings.getMappings("broken", log), nullptr);
    EXPECT_EQ(log.plainLines().size(), afterFirst);  // not parsed again

    log.clear();
    // Two lookups of an id that is not in the list, but a single warning, which keeps a stream of
    // messages from an unknown profile from flooding the log.
    EXPECT_EQ(mappings.getMappings("nope", log), nullptr);
    EXPECT_EQ(mappings.getMappings("nope", log), nullptr);
    EXPECT_EQ(log.plainLines(), (Lines{"WARN Sensor profile nope not found: its mappings are unknown"}));
}

// Both keys are present even when nothing was imported or rejected, as empty arrays and not null.
TEST(SensorProfilesImportResultData, ListsImportedAndRejected) {
    EXPECT_EQ(SensorProfilesImportResultData({}, {}).ToJson(),
              (nlohmann::json{{"imported", nlohmann::json::array()}, {"rejected", nlohmann::json::array()}}));
    const SensorProfilesImportResultData result({Item("x")},
                                                {ClientErrorData::BadRequest(3, "a.zip", "bad")});
    const auto json = result.ToJson();
    ASSERT_EQ(json["imported"].size(), 1u);
    EXPECT_EQ(json["imported"][0]["id"], "x");
    // Compared with the JSON of an equal error object, so the format of the error itself is not
    // fixed here.
    EXPECT_EQ(json["rejected"],
              nlohmann::json::array({ClientErrorData::BadRequest(3, "a.zip", "bad").ToJson()}));
}

}  // namespace
