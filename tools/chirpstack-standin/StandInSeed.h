#pragma once

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "integration/integration.pb.h"
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

namespace qim::testing {

// One simulated uplink of a seeded device: the port, the raw bytes and the decoded object ChirpStack's
// codec would have produced.
struct SeedUplink {
    std::uint32_t fPort = 1;
    std::string data;
    google::protobuf::Struct object;
};

struct SeedDevice {
    std::string devEui;
    std::vector<SeedUplink> uplinks;  // published in turn, round and round
};

// What a seed file set up, for the program and its uplink simulation.
struct StandInSeed {
    std::string token;
    std::string tenantId;
    std::string applicationId;  // empty when the file has no application
    std::vector<SeedDevice> devices;
};

// Reads a seed file's JSON text into the stand-in. Message parts are ChirpStack's API messages in
// protobuf's JSON form (lowerCamelCase names, enum names):
//   { "token": "...",
//     "tenant": <api.Tenant>,
//     "application": <api.Application>,                       (optional; tenantId is filled in)
//     "deviceProfiles": [ <api.DeviceProfile> + optional "descriptionFile", "payloadCodecScriptFile" ],
//     "devices": [ { "device": <api.Device>, "deviceProfileName": "...", "keys": <api.DeviceKeys>,
//                    "uplinks": [ { "fPort": 2, "data": "<base64>", "object": { ... } } ] } ] }
// File names are relative to baseDir. Throws std::runtime_error naming the faulty entry.
StandInSeed LoadSeed(const std::string& jsonText, const std::string& baseDir, ChirpStackStandIn& standIn);

// The UplinkEvent ChirpStack would publish for this device and uplink, with the next frame counter.
integration::UplinkEvent BuildUplinkEvent(const api::Tenant& tenant, const api::Application& application,
                                          const api::DeviceProfile& profile, const api::Device& device,
                                          const SeedUplink& uplink, std::uint32_t fCnt);

// "application/<application id>/device/<DevEUI>/event/up", ChirpStack's default event topic.
std::string UplinkTopic(const std::string& applicationId, const std::string& devEui);

}  // namespace qim::testing
