// libFuzzer entry point (clang builds only).

#include <cstddef>
#include <cstdint>

#include "bacnet/stack/tests/fuzz/FuzzOne.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bacnet::fuzz::fuzzOne(std::span<const uint8_t>(data, size));
    return 0;
}
