// libFuzzer entry point (clang builds only).

#include <cstddef>
#include <cstdint>

#include "apps/panel-server/services/archive/tests/fuzz/ArchiveFuzzOne.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qim::archive::fuzz::fuzzOne(std::span<const std::uint8_t>(data, size));
    return 0;
}
