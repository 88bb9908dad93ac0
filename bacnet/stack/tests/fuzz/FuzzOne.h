#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bacnet::fuzz {

// Feeds one input to every decoder (BVLC, NPDU, APDU header, service requests, tagged values) and
// to the node's whole receive path over an in-memory link. Must never crash, hang or overrun.
void fuzzOne(std::span<const uint8_t> data);

// Frames that real clients send, the starting points of mutation.
std::vector<std::vector<uint8_t>> seedInputs();

}  // namespace bacnet::fuzz
