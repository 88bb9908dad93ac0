// A ZIP upload to panel-server's profile import: the batch reader (archive, folders, nested archives,
// the three files of each profile), then each bundle it accepts made into the profile the import creates,
// with its mapping read as the bridge reads it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "apps/panel-server/models/SensorProfileModels.h"
#include "apps/panel-server/services/bundle/ThirdPartySensorProfileBundle.h"
#include "fuzz/common/Quiet.h"

using qim::fuzz::Quiet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qim::panel;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto read = ThirdPartySensorProfileBundle::FromBatchZip(bytes, Quiet());
    if (!read.accepted) {
        if (read.error.empty()) {
            __builtin_trap();  // a refusal without its reason
        }
        return 0;
    }
    for (const auto& item : read.bundles) {
        const auto* bundle = std::get_if<ThirdPartySensorProfileBundle>(&item);
        if (bundle == nullptr) {
            continue;
        }
        const SensorProfileCreation profile = SensorProfileCreation::FromThirdPartyBundle(*bundle);
        (void)profile.getMappings(Quiet());
        (void)profile.ToJson();
    }
    return 0;
}
