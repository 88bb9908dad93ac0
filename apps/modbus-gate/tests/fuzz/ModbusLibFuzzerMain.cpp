// libFuzzer entry point (clang builds only).

#include <cstddef>
#include <cstdint>

#include "apps/modbus-gate/tests/fuzz/ModbusFuzzOne.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qim::modbusgate::fuzz::fuzzOne(std::span<const std::uint8_t>(data, size));
    return 0;
}
