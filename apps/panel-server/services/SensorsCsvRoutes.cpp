// The CSV export and import of the sensors of one brand. The files carry AppKeys: neither a body nor a
// line of one is logged here (the CSV reader logs lines with their AppKey cell emptied).
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/SensorCsv.h"
#include "apps/panel-server/models/SensorModels.h"
#include "apps/panel-server/models/ServerErrorData.h"
#include "apps/panel-server/services/ChirpStackAvailability.h"
#include "apps/panel-server/services/SensorsApiService.h"
#include "apps/panel-server/services/SensorsManager.h"
#include "apps/panel-server/services/SensorsProfilesManager.h"
#include "apps/panel-server/shell/BodySource.h"
#include "apps/panel-server/shell/FreeMemory.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "apps/panel-server/shell/RequestHelper.h"
#include "bridge/core/BridgeCoreManager.h"
#include "bridge/db/BridgeDbDevicesService.h"
#include "bridge/db/BridgeDbManager.h"
#include "foundation/util/StringUtil.h"

namespace qim::panel {

namespace {

constexpr int kInvalidValue = 3;

RestResponse BadRequest(const std::string& source, const std::string& message) {
    return ClientErrorData::BadRequest(kInvalidValue, source, message).ToResponse();
}

RestResponse ServerFailure(const std::string& message) { return ServerErrorData(500, message).ToResponse(); }

// An answer that asks the client to try again later.
RestResponse WithRetryAfter(RestResponse response) {
    response.headers.emplace_back("Retry-After", std::to_string(ChirpStackAvailability::kRetryAfterSeconds));
    return response;
}

// The lines of the file left out, each with its reason, in the order of the file: those the reader
// could not take and those the import did not make. limit tells whether the sensor limit is among the
// reasons.
nlohmann::json NotImportedLines(const SensorsImportResult& result, const std::vector<SkippedCsvLine>& skipped,
                                bool& limit) {
    struct Left {
        std::size_t line;
        const std::string* devEui;
        const std::string* reason;
    };
    std::vector<Left> left;
    for (const auto& line : skipped) {
        left.push_back({line.line, nullptr, &line.reason});
    }
    for (const auto& line : result.refusedLines) {
        left.push_back({line.line, &line.devEui, &line.reason});
    }
    std::stable_sort(left.begin(), left.end(), [](const Left& a, const Left& b) { return a.line < b.line; });
    nlohmann::json lines = nlohmann::json::array();
    limit = false;
    for (const auto& entry : left) {
        nlohmann::json line = {{"line", entry.line}, {"reason", *entry.reason}};
        if (entry.devEui != nullptr) {
            line["deveui"] = *entry.devEui;
        }
        limit = limit || entry.reason->find("its limit") != std::string::npos;
        lines.push_back(std::move(line));
    }
    return lines;
}

// An import that left lines of its file out: not a success, whatever it created. 400 when each line left
// out is the file's doing (code 6 when the sensor limit is among the reasons), 500 when the gateway failed
// one; the sensors created and each line left out with its reason, in the order of the file. A replace
// undone for want of any sensor made says so first.
RestResponse PartialImport(const SensorsImportResult& result, const std::vector<SkippedCsvLine>& skipped,
                           const nlohmann::json& created) {
    bool limit = false;
    nlohmann::json lines = NotImportedLines(result, skipped, limit);
    const std::string listed = "listed under \"notImported\" with the reason";
    const std::string message = result.outcome == SensorsImportResult::Outcome::Undone
                                    ? result.message + ". The file's sensor lines are " + listed
                                    : std::to_string(created.size()) + " of the file's " +
                                          std::to_string(lines.size() + created.size()) +
                                          " sensor lines are imported; the others are " + listed;
    const bool failedHere = result.failedHere || !result.lost.empty();
    nlohmann::json body;
    if (failedHere) {
        body = {{"code", 500}, {"message", message}};
    } else {
        body = {{"code", limit ? 6 : kInvalidValue},
                {"source", limit ? "max_limit_sensors" : "CSV content"},
                {"message", message}};
    }
    body["created"] = created;
    body["notImported"] = std::move(lines);
    return RestResponse::Json(failedHere ? 500 : 400, ToJsonText(body));
}

// An "add" that ChirpStack left half way: 503 with the reason, the sensors created and the lines not
// imported, and when to ask again.
RestResponse StoppedImport(const SensorsImportResult& result, const std::vector<SkippedCsvLine>& skipped,
                           const nlohmann::json& created) {
    bool limit = false;
    nlohmann::json body = {{"code", 503}, {"message", result.message}, {"created", created}};
    body["notImported"] = NotImportedLines(result, skipped, limit);
    return WithRetryAfter(RestResponse::Json(503, ToJsonText(body)));
}

std::optional<SensorType::Type> ProfileTypeParam(const HttpRequest& request,
                                                 const foundation::AbsLogger& logger) {
    const auto text = RequestHelper::GetQueryStringParamString(request.query, "profileType", logger);
    return text ? SensorType::FromString(*text) : std::nullopt;
}

}  // namespace

RestResponse SensorsApiService::exportSensorsCsv(const HttpRequest& request) const {
    const auto type = ProfileTypeParam(request, *logger);
    if (!type) {
        return BadRequest("profileType", "The sensors profile type to export is missing or invalid");
    }
    // The file is a backup: it holds every sensor of the brand or the export fails, with the sensors
    // (or profiles) that could not be read in the log.
    const auto profiles = profiles_.getAllSensorsProfiles(*type, true);
    if (!profiles) {
        logger->warn("Unable to get sensor profiles for sensor type filtering.");
        return ServerFailure("Failed to retrieve sensor profiles for filtering");
    }
    // What ChirpStack knows of the sensors is read here, on the route's worker; their registers (the
    // maker's files carry the configuration values) a page of sensors at a time, as the connection
    // sends the file, so that an export holds a page of them, not every sensor's.
    const auto sensors = sensors_.getAllSensors(*profiles, std::nullopt, true);
    if (!sensors) {
        return ServerFailure("Failed to retrieve sensor list");
    }
    const auto detailed = sensors_.getSensorsData(*sensors, true);
    if (!detailed) {
        return ServerFailure("Failed to retrieve detailed sensor list");
    }
    auto indexes = bridge::db::getAllGlobalDeviceIndexes(
        GlobalManager::GetInstance().getBridgeCoreManager().getBridgeDbManager().devicesService());
    if (!indexes) {
        return ServerFailure("Failed to retrieve the sensors global indexes");
    }
    auto pages = std::make_shared<SensorCsvPages>(
        SensorCsvPages{SensorDataList(*detailed).items(), SensorsProfilesManager::MapNamesById(*profiles),
                       std::move(*indexes), *type, DefaultConfigCsvColumns(), 0});
    // The header names every configuration key of the sensors: their pages are read once for it.
    if (*type == SensorType::Type::Tavrin) {
        for (std::size_t from = 0; from < pages->sensors.size(); from += kSensorCsvPageSensors) {
            const auto page = sensorCsvPage(*pages, from);
            if (!page) {
                return ServerFailure("Failed to retrieve the sensors configuration values");
            }
            SensorDataList::AddCsvConfigColumns(*page, pages->profileNames, pages->columns);
        }
    }
    // The first page here, so that a store that cannot be read is still answered 500.
    auto first = nextSensorCsvPage(*pages);
    if (!first) {
        return ServerFailure("Failed to convert sensor data to CSV format");
    }
    logger->debug() << "Sensors CSV export of " << pages->sensors.size() << " sensor(s)";
    RestResponse response{200, {}, {}, {}};
    response.source = BodySource::After(SensorDataList::CsvHeadLine(*type, pages->columns) + *first,
                                        [this, pages](std::string& run) {
                                            const auto page = nextSensorCsvPage(*pages);
                                            if (page) {
                                                run += *page;
                                            }
                                            if (!page || page->empty()) {
                                                // The file is made: what it was made of goes back.
                                                pages->sensors = {};
                                                pages->indexes = {};
                                                pages->profileNames = {};
                                                GiveBackFreeMemory();
                                            }
                                            return page.has_value();
                                        });
    setAttachmentHeaders(response, "text/csv", "sensors_export.csv");
    return response;
}

std::optional<SensorDataList> SensorsApiService::sensorCsvPage(const SensorCsvPages& pages,
                                                               std::size_t from) const {
    const std::size_t end = std::min(pages.sensors.size(), from + kSensorCsvPageSensors);
    std::vector<std::shared_ptr<SensorItem>> filled;
    std::vector<std::string> devEuis;
    std::vector<SensorDataList::Item> page;
    for (std::size_t i = from; i < end; ++i) {
        auto sensor = std::make_shared<SensorData>(*pages.sensors[i]);
        devEuis.push_back(sensor->getDevEui().getData());
        filled.push_back(sensor);
        page.push_back(std::move(sensor));
    }
    if (pages.type == SensorType::Type::Tavrin &&
        !sensors_.fillSensorsConfig(filled, devEuis, RegisterFilter(std::in_place), true)) {
        return std::nullopt;
    }
    return SensorDataList(std::move(page));
}

std::optional<std::string> SensorsApiService::nextSensorCsvPage(SensorCsvPages& pages) const {
    std::string lines;
    while (lines.empty() && pages.next < pages.sensors.size()) {
        const auto page = sensorCsvPage(pages, pages.next);
        if (!page) {
            logger->warn("The sensors CSV export could not read the registers past its first " +
                         std::to_string(pages.next) + " sensors");
            return std::nullopt;
        }
        pages.next = std::min(pages.sensors.size(), pages.next + kSensorCsvPageSensors);
        auto made = SensorDataList::CsvLines(*page, pages.profileNames, pages.indexes, pages.type, true,
                                             pages.columns);
        if (!made) {
            return std::nullopt;
        }
        lines = std::move(*made);
    }
    return lines;
}

RestResponse SensorsApiService::importSensorsCsv(const HttpRequest& request) const {
    if (request.header("Content-Type").value_or("").find("text/csv") == std::string::npos) {
        return BadRequest("Content-Type", "Content-Type must be 'text/csv' for CSV import.");
    }
    const auto type = ProfileTypeParam(request, *logger);
    if (!type) {
        return BadRequest("profileType", "Invalid sensors profile type to import");
    }
    const auto modeText = RequestHelper::GetQueryStringParamString(request.query, "mode", *logger);
    const auto mode = modeText ? SensorsCsvImportMode::FromString(*modeText) : std::nullopt;
    if (!mode) {
        return BadRequest("mode", "Invalid sensors import mode");
    }
    const auto profiles = profiles_.getAllSensorsProfiles(*type, false);
    if (!profiles) {
        return ServerFailure("Failed to retrieve sensor profiles for importing sensors");
    }
    const bool replace = *mode == SensorsCsvImportMode::Enum::Replace;
    std::vector<SkippedCsvLine> skipped;
    const auto entries = SensorDataList::FromCsv(
        request.body, *type, SensorsProfilesManager::MapIdsByName(*profiles), *logger, replace, &skipped);
    if (!entries) {
        return BadRequest("CSV content",
                          skipped.empty()
                              ? "Failed to parse CSV content. Please check the file format and "
                                "content."
                              : "Failed to parse CSV content: line " + std::to_string(skipped.back().line) +
                                    ": " + skipped.back().reason + ". Nothing is imported.");
    }
    // Replacing with nothing would only delete: the current sensors stay.
    if (replace && entries->empty()) {
        return BadRequest(
            "CSV content",
            "The CSV content holds no valid sensor of this type: the current sensors are kept.");
    }
    const auto result = sensors_.importSensors(*entries, *type, *mode);
    // A list shows its sensors without their AppKeys.
    const auto createdJson = [&result] {
        std::vector<SensorList::Item> items;
        items.reserve(result.created.size());
        for (const auto& sensor : result.created) {
            items.push_back(std::make_shared<const SensorItem>(static_cast<const SensorItem&>(*sensor)));
        }
        return SensorList(std::move(items)).ToJson();
    };
    switch (result.outcome) {
        case SensorsImportResult::Outcome::Busy:
            return WithRetryAfter(RestResponse::Json(
                409, ToJsonText({{"code", 409},
                                 {"message",
                                  "A sensors import process is already in progress: send this one "
                                  "again once it is over"}})));
        case SensorsImportResult::Outcome::Unavailable:
            if (!replace) {
                return StoppedImport(result, skipped, createdJson());
            }
            return WithRetryAfter(ServerErrorData(503, result.message).ToResponse());
        case SensorsImportResult::Outcome::Undone:
            return PartialImport(result, skipped, createdJson());
        case SensorsImportResult::Outcome::Refused:
            return ClientErrorData::BadRequest(result.code, result.source, result.message).ToResponse();
        case SensorsImportResult::Outcome::Failed:
            return ServerFailure(result.message);
        case SensorsImportResult::Outcome::Done:
            break;
    }
    // A replace that deleted sensors it could not put back yet has failed: the answer names them (they are
    // put back in the background).
    if (!result.lost.empty()) {
        return ServerFailure(
            "These sensors of the file could not be imported: " +
            foundation::StringUtil::Join(result.notImported, ", ") +
            ". These sensors with the same DevEUI that existed before could not be put back "
            "yet: " +
            foundation::StringUtil::Join(result.lost, ", ") +
            "; the undo is pending and is tried again in the background (the sensor routes "
            "answer 503 until it is done). Any other that existed before is kept as it was.");
    }
    nlohmann::json created = createdJson();
    if (!result.refusedLines.empty() || !skipped.empty()) {
        return PartialImport(result, skipped, created);
    }
    // Every line imported, but a sensor whose changed values wait for ChirpStack does not run them yet:
    // 202, each such sensor marked (its downlink goes once ChirpStack takes it).
    std::vector<std::string> devEuis;
    for (const auto& sensor : result.created) {
        devEuis.push_back(sensor->getDevEui().getData());
    }
    const auto pending = devEuis.empty() ? std::set<std::string>() : sensors_.downlinksPending(devEuis);
    for (auto& item : created) {
        if (item.is_object() && pending.count(item.value("deveui", "")) != 0) {
            item["configDownlinkPending"] = true;
        }
    }
    return Json(pending.empty() ? 200 : 202, ToJsonText(created));
}

}  // namespace qim::panel
