/*
 * Turns a list of sensors into CSV text in two passes. The first, in Of(), drops the sensors that
 * cannot be written and collects the configuration columns, since a late sensor can bring a column
 * that the header must already name. The second, in appendLines(), makes rows against those
 * finished columns and moves next_ forward, so repeated calls go on where the last one stopped.
 * head() does not depend on next_; the caller puts its text in front.
 */
#include "apps/panel-server/models/SensorCsvFile.h"

#include <algorithm>
#include <utility>

#include "apps/panel-server/models/RootLogger.h"
#include "foundation/util/CsvUtil.h"

namespace qim::panel {

std::optional<SensorCsvFile> SensorCsvFile::Of(const SensorDataList& list,
                                               SensorProfileTextMap profileNamesById,
                                               SensorGlobalIndexes globalIndexes, SensorType::Type type,
                                               bool strict) {
    const auto logger = RootLogger::Get();
    SensorCsvColumns columns = DefaultConfigCsvColumns();
    std::vector<SensorDataList::Item> sensors;
    sensors.reserve(list.items().size());
    for (const auto& sensor : list.items()) {
        // Empty entries are passed over without a warning, even when strict.
        if (!sensor) {
            continue;
        }
        const auto& profileId = sensor->getProfileId().getData();
        const auto profile = profileNamesById.find(profileId);
        if (profile == profileNamesById.end()) {
            logger->warn("Sensor profile ID not found in provided map: " + profileId);
            if (strict) {
                return std::nullopt;
            }
            continue;
        }
        // The row is made again when its line is written; here it brings its configuration keys.
        if (type != SensorType::Type::ThirdParty) {
            // Called for its effect on columns, which takes in the keys it lacks; the returned row
            // is dropped.
            sensor->ToTavrinCsvRow(profile->second, columns);
        }
        sensors.push_back(sensor);
    }
    return SensorCsvFile(std::move(sensors), std::move(profileNamesById), std::move(globalIndexes), type,
                         std::move(columns));
}

SensorCsvFile::SensorCsvFile(std::vector<SensorDataList::Item> sensors, SensorProfileTextMap profileNamesById,
                             SensorGlobalIndexes globalIndexes, SensorType::Type type,
                             SensorCsvColumns columns)
    : sensors_(std::move(sensors)),
      profileNamesById_(std::move(profileNamesById)),
      globalIndexes_(std::move(globalIndexes)),
      type_(type),
      columns_(std::move(columns)),
      header_(type == SensorType::Type::ThirdParty ? SensorDataList::ThirdPartyCsvHeader()
                                                   : SensorDataList::TavrinCsvHeader(columns_)) {
    // header_ is built from the member columns_, as the parameter has been moved from by then;
    // this relies on columns_ being declared before header_.
    header_.insert(header_.begin(), kSensorGlobalIndexHeader);
}

std::string SensorCsvFile::head() const { return foundation::CsvUtil::BuildCsvLine(header_); }

bool SensorCsvFile::appendLines(std::string& text, std::size_t count) {
    const auto logger = RootLogger::Get();
    // next_ never exceeds the size, so the subtraction cannot wrap: with 10 sensors, next_ at 8
    // and count 5, end is 8 + 2 = 10.
    const std::size_t end = next_ + std::min(count, sensors_.size() - next_);
    for (; next_ < end; ++next_) {
        const auto& sensor = *sensors_[next_];
        // Of() kept only sensors whose profile is in this map, so at() finds the name.
        const std::string& profileName = profileNamesById_.at(sensor.getProfileId().getData());
        auto row = type_ == SensorType::Type::ThirdParty ? sensor.ToThirdPartyCsvRow(profileName)
                                                         : sensor.ToTavrinCsvRow(profileName, columns_);
        std::string indexCell;
        if (const auto index = globalIndexes_.find(sensor.getDevEui().getData());
            index != globalIndexes_.end()) {
            indexCell = std::to_string(index->second);
        } else {
            logger->warn("No sensor global index known for sensor " + sensor.getDevEui().getData() +
                         ", its CSV global index column is left empty.");
        }
        // Goes in before the resize, because header_ counts this cell too: tx_period, column 4 in
        // columns_, is cell 5 of the line.
        row.insert(row.begin(), std::move(indexCell));
        // The columns the sensors before it brought but it lacks.
        row.resize(std::max(row.size(), header_.size()));
        text += foundation::CsvUtil::BuildCsvLine(row);
    }
    return next_ < sensors_.size();
}

}  // namespace qim::panel
