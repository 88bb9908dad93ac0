#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qim::modbusgate::fuzz {

// Feeds one input to the request decoder (as a PDU of exactly its size) and to the TCP framing (as the
// byte stream of one connection, received in pieces, every complete request decoded). Must never
// crash, hang or read outside its input.
void fuzzOne(std::span<const std::uint8_t> data);

// Requests that pollers send, the starting points of mutation.
std::vector<std::vector<std::uint8_t>> seedInputs();

}  // namespace qim::modbusgate::fuzz
