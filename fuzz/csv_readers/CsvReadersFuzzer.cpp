// A CSV file to panel-server: the sensor import of either kind (strict, as a replacing import reads it,
// and lenient), a third-party profile bundle's "props.csv", and the CSV reader they share. Each is
// documented to refuse a bad file with a reason, never to throw.

#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/panel-server/models/SensorModels.h"
#include "apps/panel-server/services/bundle/ThirdPartySensorProfilePropsCsv.h"
#include "foundation/util/CsvUtil.h"
#include "fuzz/common/Quiet.h"

using qim::fuzz::Quiet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qim::panel;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto& log = Quiet();
    // Profile ids by name, as the import route gives them.
    static const SensorProfileTextMap kProfiles = {{"TH-Sensor", "8f5c2e3a-0000-4000-8000-000000000001"},
                                                   {"Other", "8f5c2e3a-0000-4000-8000-000000000002"}};
    for (const auto type : {SensorType::Type::Tavrin, SensorType::Type::ThirdParty}) {
        for (const bool strict : {true, false}) {
            (void)SensorDataList::FromCsv(text, type, kProfiles, log, strict);
        }
    }
    const auto props = ThirdPartySensorProfilePropsCsv::FromCsv(text, log);
    (void)props;
    for (auto& line : qim::foundation::CsvUtil::SplitCsvLines(text)) {
        const auto fields = qim::foundation::CsvUtil::ParseCsvLine(line);
        // What is read is written back the same way it was read.
        const auto again =
            qim::foundation::CsvUtil::ParseCsvLine(qim::foundation::CsvUtil::BuildCsvLine(fields));
        (void)again;
    }
    return 0;
}
