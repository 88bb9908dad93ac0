#include "tools/chirpstack-standin/StandInSeed.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "tools/chirpstack-standin/StandInStore.h"

namespace qim::testing {
namespace {

using nlohmann::json;

// Writes the value back to text and lets protobuf parse it. The default parse options refuse
// unknown fields, so a misspelled key is an error, and keys that are no message field must be
// removed first.
template <class Msg>
Msg FromJson(const json& value, const std::string& where) {
    Msg msg;
    const auto status = google::protobuf::util::JsonStringToMessage(value.dump(), &msg);
    if (!status.ok()) throw std::runtime_error(where + ": " + std::string(status.message()));
    return msg;
}

// Binary mode keeps the file's bytes, line endings included, as they are.
std::string ReadFile(const std::filesystem::path& path, const std::string& where) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(where + ": cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

StandInSeed LoadSeed(const std::string& jsonText, const std::string& baseDir, ChirpStackStandIn& standIn) {
    json root;
    try {
        root = json::parse(jsonText);
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("seed: ") + e.what());
    }
    // An array or a bare number is valid JSON too, so the shape is checked before keys are looked
    // up.
    if (!root.is_object()) throw std::runtime_error("seed: not a JSON object");

    StandInSeed seed;
    seed.token = root.value("token", "");
    if (!root.contains("tenant")) throw std::runtime_error("seed: no tenant");

    try {
        seed.tenantId = standIn.addTenant(FromJson<api::Tenant>(root["tenant"], "tenant"));
        if (root.contains("application")) {
            auto app = FromJson<api::Application>(root["application"], "application");
            // Replaces a tenantId given in the seed, unlike the profiles below, which keep theirs.
            app.set_tenant_id(seed.tenantId);
            seed.applicationId = standIn.addApplication(std::move(app));
        }

        // Lets devices name a profile whose id is generated during this run. When two profiles
        // share a name, the later one is found.
        std::map<std::string, std::string> profileIds;  // by name
        const json profiles = root.value("deviceProfiles", json::array());
        for (size_t i = 0; i < profiles.size(); ++i) {
            const std::string where = "deviceProfiles[" + std::to_string(i) + "]";
            // A copy, because the file keys are erased from it before parsing.
            json entry = profiles[i];
            std::string description, codec;
            // Flags rather than a test for empty text, so that an empty file still replaces an
            // inline value.
            bool hasDescription = false, hasCodec = false;
            if (entry.contains("descriptionFile")) {
                // An absolute file name replaces baseDir, as the path operator defines it.
                description = ReadFile(
                    std::filesystem::path(baseDir) / entry["descriptionFile"].get<std::string>(), where);
                hasDescription = true;
                entry.erase("descriptionFile");
            }
            if (entry.contains("payloadCodecScriptFile")) {
                codec = ReadFile(
                    std::filesystem::path(baseDir) / entry["payloadCodecScriptFile"].get<std::string>(),
                    where);
                hasCodec = true;
                entry.erase("payloadCodecScriptFile");
            }
            auto profile = FromJson<api::DeviceProfile>(entry, where);
            if (hasDescription) profile.set_description(description);
            if (hasCodec) profile.set_payload_codec_script(codec);
            if (profile.tenant_id().empty()) profile.set_tenant_id(seed.tenantId);
            // Copied out first, since profile is moved from in the next statement.
            const std::string name = profile.name();
            profileIds[name] = standIn.addDeviceProfile(std::move(profile));
        }

        const json devices = root.value("devices", json::array());
        for (size_t i = 0; i < devices.size(); ++i) {
            const std::string where = "devices[" + std::to_string(i) + "]";
            const json& entry = devices[i];
            if (!entry.contains("device")) throw std::runtime_error(where + ": no device");
            auto device = FromJson<api::Device>(entry["device"], where);
            if (device.application_id().empty()) {
                if (seed.applicationId.empty())
                    throw std::runtime_error(where + ": no application to hold it");
                device.set_application_id(seed.applicationId);
            }
            if (entry.contains("deviceProfileName")) {
                const auto name = entry["deviceProfileName"].get<std::string>();
                auto it = profileIds.find(name);
                if (it == profileIds.end())
                    throw std::runtime_error(where + ": no device profile named " + name);
                // Wins over a deviceProfileId in the device message; without deviceProfileName
                // that id stands.
                device.set_device_profile_id(it->second);
            }
            standIn.addDevice(device);
            // Must follow addDevice, which throws on a malformed DevEUI, so the optional is only
            // dereferenced for an id that was accepted.
            const std::string devEui = *StandInStore::NormalizeEui(device.dev_eui());
            if (entry.contains("keys")) {
                auto keys = FromJson<api::DeviceKeys>(entry["keys"], where + ".keys");
                // The keys need not repeat the DevEUI, and one that differs is overwritten.
                keys.set_dev_eui(devEui);
                standIn.setDeviceKeys(std::move(keys));
            }
            SeedDevice simulated;
            simulated.devEui = devEui;
            const json uplinks = entry.value("uplinks", json::array());
            for (size_t u = 0; u < uplinks.size(); ++u) {
                const json& up = uplinks[u];
                // The second uplink of the first device is reported as devices[0].uplinks[1].
                const std::string upWhere = where + ".uplinks[" + std::to_string(u) + "]";
                SeedUplink uplink;
                uplink.fPort = up.value("fPort", 1u);
                if (up.contains("object"))
                    uplink.object = FromJson<google::protobuf::Struct>(up["object"], upWhere);
                if (up.contains("data")) {
                    // Decoded through a message so that the base64 form is protobuf's own.
                    json holder = {{"data", up["data"]}};
                    // The queue item is only a carrier and is never queued. "AQI=" gives the two
                    // bytes 01 02.
                    uplink.data = FromJson<api::DeviceQueueItem>(holder, upWhere).data();
                }
                simulated.uplinks.push_back(std::move(uplink));
            }
            if (!simulated.uplinks.empty()) seed.devices.push_back(std::move(simulated));
        }
    } catch (const std::invalid_argument& e) {
        // Errors thrown above with their entry's name are std::runtime_error, which neither
        // handler catches, so they pass unchanged.
        throw std::runtime_error(std::string("seed: ") + e.what());
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("seed: ") + e.what());
    }
    return seed;
}

integration::UplinkEvent BuildUplinkEvent(const api::Tenant& tenant, const api::Application& application,
                                          const api::DeviceProfile& profile, const api::Device& device,
                                          const SeedUplink& uplink, std::uint32_t fCnt) {
    integration::UplinkEvent ev;
    // New for each call, so the same uplink built twice gives two distinct events.
    ev.set_deduplication_id(StandInStore::NewUuid());
    *ev.mutable_time() = google::protobuf::util::TimeUtil::GetCurrentTime();
    auto* info = ev.mutable_device_info();
    info->set_tenant_id(tenant.id());
    info->set_tenant_name(tenant.name());
    info->set_application_id(application.id());
    info->set_application_name(application.name());
    info->set_device_profile_id(profile.id());
    info->set_device_profile_name(profile.name());
    info->set_device_name(device.name());
    info->set_dev_eui(device.dev_eui());
    info->set_device_class_enabled(common::CLASS_A);
    *info->mutable_tags() = device.tags();
    ev.set_dev_addr("01020304");
    ev.set_adr(true);
    // In EU868 data rate 5 is spreading factor 7 at 125 kHz; change it together with the
    // modulation and region below.
    ev.set_dr(5);
    ev.set_f_cnt(fCnt);
    ev.set_f_port(uplink.fPort);
    ev.set_data(uplink.data);
    // Left unset when there are no fields, so that has_object() tells whether the uplink has a
    // decoded object.
    if (uplink.object.fields_size() > 0) *ev.mutable_object() = uplink.object;
    auto* rx = ev.add_rx_info();
    rx->set_gateway_id("0016c001ff000001");
    rx->set_uplink_id(fCnt);
    rx->set_rssi(-57);
    rx->set_snr(9.5f);
    rx->set_crc_status(gw::CRC_OK);
    *rx->mutable_ns_time() = ev.time();
    auto* tx = ev.mutable_tx_info();
    tx->set_frequency(868100000);
    auto* lora = tx->mutable_modulation()->mutable_lora();
    lora->set_bandwidth(125000);
    lora->set_spreading_factor(7);
    lora->set_code_rate(gw::CR_4_5);
    ev.set_region_config_id("eu868");
    return ev;
}

// The ids go in unchecked and with their letter case unchanged, so pass the DevEUI in the form
// LoadSeed returns.
std::string UplinkTopic(const std::string& applicationId, const std::string& devEui) {
    return "application/" + applicationId + "/device/" + devEui + "/event/up";
}

}  // namespace qim::testing
