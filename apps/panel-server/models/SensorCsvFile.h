#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "apps/panel-server/models/SensorCsv.h"
#include "apps/panel-server/models/SensorModels.h"

namespace qim::panel {

// The CSV file of one brand's sensors, the global index in front of each line, made a few lines at a
// time: the configuration columns of all the sensors (and, when strict, their profiles) are known before
// the header line, so that the lines made later fit it.
class SensorCsvFile {
public:
    // A sensor whose profile the map lacks is left out with a warning, or, when strict, there is no file.
    static std::optional<SensorCsvFile> Of(const SensorDataList& list, SensorProfileTextMap profileNamesById,
                                           SensorGlobalIndexes globalIndexes, SensorType::Type type,
                                           bool strict);

    // The header line.
    std::string head() const;
    // The lines of the next `count` sensors appended to `text` (none past the last); whether sensors are
    // left after them.
    bool appendLines(std::string& text, std::size_t count);

private:
    SensorCsvFile(std::vector<SensorDataList::Item> sensors, SensorProfileTextMap profileNamesById,
                  SensorGlobalIndexes globalIndexes, SensorType::Type type, SensorCsvColumns columns);

    std::vector<SensorDataList::Item> sensors_;  // those of a known profile
    SensorProfileTextMap profileNamesById_;
    SensorGlobalIndexes globalIndexes_;
    SensorType::Type type_;
    SensorCsvColumns columns_;
    std::vector<std::string> header_;
    std::size_t next_ = 0;
};

}  // namespace qim::panel
