/*
 * Serves the /sensors-profiles routes: paged listing, reading, creating, updating and deleting
 * device profiles, plus a ZIP import and an export of the third-party ones. Reads go through the
 * profiles manager; writes become an api::DeviceProfile message sent over the ChirpStack bridge,
 * whose status picks the HTTP answer. A single POST and a batch import share one creation path, so
 * both meet the same limit on stored profiles. Updates and deletions also take into account the
 * sensors held in a replace's backup, which ChirpStack does not report as linked. Requests share a
 * creation lock, the size of the last exported ZIP and the export holds counted per token holder.
 */
#include "apps/panel-server/services/SensorsProfilesApiService.h"

#include <algorithm>
#include <memory>
#include <set>
#include <variant>
#include <vector>

#include "api/device_profile.pb.h"
#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/ClientMistakeLogger.h"
#include "apps/panel-server/services/SensorsManager.h"
#include "apps/panel-server/services/SensorsProfilesManager.h"
#include "apps/panel-server/services/archive/StreamArchiveSink.h"
#include "apps/panel-server/services/bundle/ThirdPartySensorProfileBundle.h"
#include "apps/panel-server/services/bundle/ThirdPartySensorProfileBundleList.h"
#include "apps/panel-server/shell/BodySource.h"
#include "apps/panel-server/shell/Gates.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "apps/panel-server/shell/JwtManager.h"
#include "apps/panel-server/shell/RequestHelper.h"
#include "apps/panel-server/shell/TmpFileManager.h"
#include "bridge/core/ChirpStackBridgeManager.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/DeviceProfileApi.h"
#include "foundation/logger/LogLevel.h"
#include "foundation/util/JsonValue.h"

namespace qim::panel {

using bridge::core::BridgeStatus;

namespace {

// Both the default page size and its upper bound.
constexpr std::int32_t kMaxPageSize = 100;

// A creation or update body: the whole model with a mapping that parses for its brand, else null. The
// mapping reader is the one of the stored profiles: what it refuses in a body is logged at WARN.
const SensorProfileCreation* UsableCreation(const std::unique_ptr<SensorProfileCreationBase>& model,
                                            const foundation::AbsLogger& logger) {
    // The cast gives null for a null model as well as for one that is only the base type, so
    // callers need not test for a failed parse first. The returned pointer is borrowed: it is
    // valid only while the caller's unique_ptr lives.
    const auto* full = dynamic_cast<const SensorProfileCreation*>(model.get());
    // The parsed mapping is thrown away here; only whether it parses matters.
    if (full == nullptr || !full->getMappings(ClientMistakeLogger(logger))) {
        return nullptr;
    }
    return full;
}

}  // namespace

// The managers are fetched from GlobalManager once, here, so it has to be able to hand them out
// before this service is built.
SensorsProfilesApiService::SensorsProfilesApiService(const foundation::AbsLogger& httpLogger)
    : AbsApiService("profiles", httpLogger),
      bridge_(GlobalManager::GetInstance().getChirpStackBridgeManager()),
      chirpStack_(GlobalManager::GetInstance().getChirpStackManager()),
      profiles_(GlobalManager::GetInstance().getSensorsProfilesManager()),
      sensors_(GlobalManager::GetInstance().getSensorsManager()) {}

// The handlers capture this, so the service must outlive the routes it registers. They all sit
// behind the same gate and leave authentication to it; only the export reads the token again, to
// learn whose it is.
void SensorsProfilesApiService::registerRoutes(ApiRoutes& v1) const {
    const auto gated = RouteGates::AuthAndPwdUpdate;
    v1.add("GET", "/sensors-profiles", gated, [this](const HttpRequest& r) { return getProfiles(r); });
    v1.add("POST", "/sensors-profiles", gated, [this](const HttpRequest& r) { return postProfile(r); });
    v1.add("GET", "/sensors-profiles/:id", gated, [this](const HttpRequest& r) {
        // A malformed id gets the same 404 as an unknown one, and a ProfileId is built only from
        // an id that passed the form check.
        const auto id = pathProfileId(r);
        return id ? getProfileResponse(ProfileId(*id))
                  : ClientErrorData::NotFound("Device profile not found.").ToResponse();
    });
    v1.add("PUT", "/sensors-profiles/:id", gated, [this](const HttpRequest& r) { return putProfile(r); });
    v1.add("DELETE", "/sensors-profiles/:id", gated,
           [this](const HttpRequest& r) { return deleteProfile(r); });
    v1.add("POST", "/sensors-profiles/import/zip", gated,
           [this](const HttpRequest& r) { return importZip(r); });
    v1.add("GET", "/sensors-profiles/export/zip", gated,
           [this](const HttpRequest& r) { return exportZip(r); });
}

RestResponse SensorsProfilesApiService::getProfiles(const HttpRequest& request) const {
    std::int32_t limit =
        RequestHelper::GetQueryStringParamInt(request.query, "limit", kMaxPageSize, clientLogger);
    // Out of range means the full page, not the nearest bound: -5 and 250 both become 100, while 0
    // is in range and stays 0.
    if (limit < 0 || limit > kMaxPageSize) {
        limit = kMaxPageSize;
    }
    // Negative offsets are raised to 0 before the cast below, which would turn -1 into 4294967295.
    const std::int32_t offset =
        std::max(RequestHelper::GetQueryStringParamInt(request.query, "offset", 0, clientLogger), 0);
    const auto page = profiles_.getSensorsProfilesPage(static_cast<std::uint32_t>(offset),
                                                       static_cast<std::uint32_t>(limit), false);
    // Only an absent page is a failure; a page without items still answers 200 with an empty list.
    if (!page) {
        return ServerError(500, "Failed to convert sensor profiles list from ChirpStack");
    }
    return Json(200, ToJsonText(SensorProfileList(page->items).ToJson()));
}

// Gives the path's id only when it has the form of a profile id. The handlers turn nullopt into a
// 404, so a malformed id is not sent on to ChirpStack. An absent parameter is tested like an empty
// segment.
std::optional<std::string> SensorsProfilesApiService::pathProfileId(const HttpRequest& request) const {
    std::string id = request.pathParam("id").value_or("");
    if (!ProfileId::HasIdForm(id)) {
        // Not the segment itself: a client chooses its length and its characters.
        clientMistake("malformed profile id", "A path's sensor profile id is not a UUID");
        return std::nullopt;
    }
    return id;
}

// Found without a profile falls through to the 500 along with every status other than NotFound.
// The POST handler reuses this answer and tells success by its 200, so that status must not change
// alone.
RestResponse SensorsProfilesApiService::getProfileResponse(const ProfileId& id) const {
    const auto [profile, status] = profiles_.getSensorProfileItem(id);
    if (status == LookupStatus::NotFound) {
        logger->trace("Device profile id '" + id.getData() + "' not found.");
        return ClientErrorData::NotFound("Device profile not found.").ToResponse();
    }
    if (status == LookupStatus::Found && profile) {
        return Json(200, ToJsonText(profile->ToJson()));
    }
    return ServerError(500, "Device profile cannot be parsed.");
}

// Returns the new id with Success, or no id with the reason. The limit is reported as
// FailedPrecondition, a status the bridge may return for its own reasons, so full is what tells
// the two apart: callers have to look at it before the status.
std::pair<std::optional<ProfileId>, BridgeStatus> SensorsProfilesApiService::createProfile(
    const SensorProfileCreation& profile, bool& full) const {
    api::DeviceProfile message;
    profile.ToChirpStack(message, chirpStack_.getTenantId());
    std::string newId;
    BridgeStatus status = BridgeStatus::Success;
    full = false;
    {
        // Counting and creating form one step under the lock. With a single place left, two
        // requests could otherwise both count it as free and both create, ending one above the
        // limit.
        const std::lock_guard<std::mutex> lock(creationMutex_);
        // Without a count the limit cannot be checked, so the creation fails instead of going
        // ahead.
        const auto stored = chirpStack_.getDeviceProfileApi().getDeviceProfilesCount();
        if (!stored) {
            return {std::nullopt, BridgeStatus::OtherFailure};
        }
        // The count is taken before the creation, hence the >=: a gateway already holding exactly
        // the maximum refuses the next profile.
        if (*stored >= kMaxStoredProfiles) {
            full = true;
            return {std::nullopt, BridgeStatus::FailedPrecondition};
        }
        // The bridge writes the id into newId, which is read only after Success.
        status = bridge_.createDeviceProfile(message, newId);
    }
    if (status != BridgeStatus::Success) {
        return {std::nullopt, status};
    }
    return {ProfileId(newId), status};
}

// Sends the whole profile under the given id. With kept sensors, a change of description or codec
// script is refused before the bridge is asked to update; a change to other fields, such as the
// name, still goes through.
BridgeStatus SensorsProfilesApiService::updateProfile(const ProfileId& id,
                                                      const SensorProfileCreation& profile) const {
    api::DeviceProfile message;
    profile.ToChirpStack(message, chirpStack_.getTenantId());
    // Set after the conversion, so that the path's id is the one that counts.
    message.set_id(id.getData());
    // The registers of the sensors a replace keeps in its backup were made from the current mapping and
    // codec, as those of the listed ones were.
    if (!sensors_.keptSensorsOfProfile(id.getData()).empty()) {
        const auto current = bridge_.lookUpDeviceProfile(id.getData());
        // When the current profile cannot be looked up there is nothing to compare, and the status
        // of the update itself decides the answer.
        if (current.profile && (current.profile->description() != message.description() ||
                                current.profile->payload_codec_script() != message.payload_codec_script())) {
            // The same status as a refusal by the bridge, so that the PUT handler answers both
            // with the linked sensors.
            return BridgeStatus::FailedPrecondition;
        }
    }
    return bridge_.updateDeviceProfile(message);
}

// Builds the 400 that tells how many sensors still hold the profile, once an update or a deletion
// has been refused. If the devices cannot be listed, the answer is a 500 instead.
RestResponse SensorsProfilesApiService::linkedSensorsResponse(const std::string& id) const {
    const auto listed = bridge_.listDevicesByProfile(id);
    if (!listed) {
        return ServerError(500, "Failed to check profile linked devices");
    }
    const auto count = bridge_.countDevicesUsingProfile(id);
    // A set of EUIs, so a sensor that is both listed by ChirpStack and kept in the backup counts
    // once.
    std::set<std::string> linked;
    for (const auto& device : *listed) {
        linked.insert(device.dev_eui());
    }
    for (const auto& devEui : sensors_.keptSensorsOfProfile(id)) {
        linked.insert(devEui);
    }
    // ChirpStack lists one page: beyond it, its count.
    const std::size_t total = std::max<std::size_t>(linked.size(), count.value_or(0));
    // Ten listed sensors and two kept ones, one of them also listed, make 11 in the set. A
    // ChirpStack count of 10 leaves 11, a count of 40 gives 40, and an unreadable count is taken
    // as 0 and leaves 11.
    return ClientErrorData::BadRequest(ClientErrorCode::ReferenceError, "linkedSensors",
                                       std::to_string(total))
        .ToResponse();
}

// Shared by the single creation and by an import that meets the limit before any profile was
// imported.
RestResponse SensorsProfilesApiService::FullAnswer() {
    return ClientErrorData(409, ClientErrorCode::AboveMaximum, "sensorsProfiles",
                           "The gateway keeps at most " + std::to_string(kMaxStoredProfiles) +
                               " sensor profiles: delete one before adding another")
        .ToResponse();
}

RestResponse SensorsProfilesApiService::postProfile(const HttpRequest& request) const {
    logger->trace() << "POST /sensors-profiles req.body: " << request.body;
    const auto body = ObjectBody(request);
    const auto model = body ? SensorProfileCreation::FromJsonObject(*body, *logger) : nullptr;
    // profile points into model, which therefore has to stay in scope until the creation is over.
    // Null covers a body that is no object, an incomplete model and a mapping that does not parse;
    // all get the same 400.
    const SensorProfileCreation* profile = UsableCreation(model, *logger);
    if (profile == nullptr) {
        return ClientErrorData::BadRequest(ClientErrorCode::MissingOrMalformed, "json",
                                           "Invalid sensor profile data")
            .ToResponse();
    }
    // The level is tested first so that the profile is not serialised to JSON when nobody reads
    // the trace.
    if (logger->isLevelEnabled(foundation::LogLevel::TRACE)) {
        logger->trace("POST /sensors-profiles sensorProfileCreation: " + ToJsonText(profile->ToJson()));
    }
    bool full = false;
    const auto [id, status] = createProfile(*profile, full);
    // Tested before the status: the limit comes back as FailedPrecondition, which would otherwise
    // end in the generic 500 below.
    if (full) {
        return FullAnswer();
    }
    if (status == BridgeStatus::AlreadyExists) {
        return ClientErrorData::Conflict("A sensor profile with this name already exists").ToResponse();
    }
    if (status != BridgeStatus::Success || !id) {
        return ServerError(500, "Failed to create sensor profile.");
    }
    // Created all the same when it cannot be read back: the creation's status, without a body.
    RestResponse response = getProfileResponse(*id);
    if (response.status != 200) {
        return RestResponse::Empty(201);
    }
    // The body stays that of the read; only the status turns from 200 into 201.
    response.status = 201;
    return response;
}

// The body is checked before the path, so a request with both a bad body and a malformed id gets
// the 400, not the 404. Each way the body can fail is tested apart here to give its own message
// where possible.
RestResponse SensorsProfilesApiService::putProfile(const HttpRequest& request) const {
    logger->trace() << "PUT /sensors-profiles body: " << request.body;
    const auto body = foundation::JsonValue::Parse(request.body);
    if (!body.isValid()) {
        return ClientErrorData::BadRequest(ClientErrorCode::MissingOrMalformed, "json",
                                           "Invalid JSON in request body")
            .ToResponse();
    }
    // The reader's member lookups throw for a body that is JSON but no object (null, a number).
    const auto model = body.type() == foundation::JsonType::Object
                           ? SensorProfileCreation::FromJsonObject(body, *logger)
                           : nullptr;
    if (!model) {
        return ClientErrorData::BadRequest(ClientErrorCode::MissingOrMalformed, "json",
                                           "Failed to parse sensor profile data from request")
            .ToResponse();
    }
    // A model was read but holds only the base type. It would fail the next check too; testing it
    // here gives it a message of its own.
    if (dynamic_cast<const SensorProfileCreation*>(model.get()) == nullptr) {
        return ClientErrorData::BadRequest(ClientErrorCode::MissingOrMalformed, "json",
                                           "Invalid sensor profile creation data - missing data base fields")
            .ToResponse();
    }
    // The model is known to be complete at this point, so null now means that its mapping does not
    // parse for its brand.
    const SensorProfileCreation* profile = UsableCreation(model, *logger);
    if (profile == nullptr) {
        return ClientErrorData::BadRequest(ClientErrorCode::MissingOrMalformed, "json",
                                           "Failed to parse sensor profile data from request")
            .ToResponse();
    }
    const auto segment = pathProfileId(request);
    if (!segment) {
        return ClientErrorData::NotFound("Device profile not found.").ToResponse();
    }
    const ProfileId id(*segment);
    const BridgeStatus status = updateProfile(id, *profile);
    if (status != BridgeStatus::Success) {
        logger->trace() << "[status: " << status << "] Failed to update sensor profile, id: " << id.getData();
        if (status == BridgeStatus::NotFound) {
            return ClientErrorData::NotFound("Device profile not found.").ToResponse();
        }
        // FailedPrecondition comes either from the check on kept sensors or from the bridge; in
        // both cases the client is told the number of sensors concerned.
        return status == BridgeStatus::FailedPrecondition
                   ? linkedSensorsResponse(id.getData())
                   : ServerError(500, "Failed to update sensor profile");
    }
    // Read back so that the answer shows the stored profile, not the body sent. A failure here
    // answers 500 although the update has already been made.
    const auto [updated, found] = profiles_.getSensorProfileItem(id);
    if (found != LookupStatus::Found || !updated) {
        return ServerError(500, "Failed to retrieve updated profile");
    }
    return Json(200, ToJsonText(updated->ToJson()));
}

RestResponse SensorsProfilesApiService::deleteProfile(const HttpRequest& request) const {
    // ChirpStack gets the id as the client wrote it.
    const auto segment = pathProfileId(request);
    if (!segment) {
        return ClientErrorData::NotFound("Sensor not found").ToResponse();
    }
    const std::string& id = *segment;
    // The sensors a replace keeps in its backup come back with this profile.
    if (!sensors_.keptSensorsOfProfile(id).empty()) {
        // Refused before ChirpStack is asked: it could accept the deletion, and the kept sensors
        // would then have no profile to come back to.
        return linkedSensorsResponse(id);
    }
    // Unlike creation and update, deletion reports a raw gRPC code, so the tests below compare
    // with grpc::StatusCode.
    const grpc::StatusCode code = bridge_.deleteDeviceProfile(id);
    if (code == grpc::StatusCode::OK) {
        return RestResponse::Empty(204);
    }
    logger->trace() << "[gRPC status: " << static_cast<int>(code) << "] Failed to delete sensor, id: " << id;
    if (code == grpc::StatusCode::NOT_FOUND) {
        return ClientErrorData::NotFound("Sensor not found").ToResponse();
    }
    if (code == grpc::StatusCode::FAILED_PRECONDITION) {
        return linkedSensorsResponse(id);
    }
    return ServerError(500, "Failed to delete sensor.");
}

// Creates the archive's profiles one by one, without a rollback: a bundle that is refused leaves
// the earlier ones in place. Once the archive is accepted the answer is 200 with both lists, even
// if everything was rejected, except when the limit is met before a first import.
RestResponse SensorsProfilesApiService::importZip(const HttpRequest& request) const {
    // The archive is the client's: what its reading says goes to the tallied logger.
    const auto read = ThirdPartySensorProfileBundle::FromBatchZip(request.body, clientLogger);
    // An archive refused as a whole ends here, before any profile is created.
    if (!read.accepted) {
        clientLogger.tell("import refused", foundation::LogLevel::WARN,
                          "Sensors profiles import refused: " + read.error);
        return ClientErrorData::BadRequest(ClientErrorCode::InvalidValue, "body", read.error).ToResponse();
    }
    std::vector<std::shared_ptr<const SensorProfileItem>> imported;
    std::vector<ClientErrorData> rejected;
    for (const auto& item : read.bundles) {
        // An item is either a readable bundle or the error the reader made for it; the error goes
        // into the answer as it is.
        const auto* bundle = std::get_if<ThirdPartySensorProfileBundle>(&item);
        if (bundle == nullptr) {
            rejected.push_back(std::get<ClientErrorData>(item));
            continue;
        }
        bool full = false;
        const auto [id, status] = createProfile(SensorProfileCreation::FromThirdPartyBundle(*bundle), full);
        if (full && imported.empty()) {
            // Nothing of it can be kept.
            return FullAnswer();
        }
        // With room for two profiles, an archive of five valid ones gives two imported and three
        // rejected. The loop goes on after the limit is met, and each later bundle has the stored
        // profiles counted again.
        if (full) {
            rejected.push_back(bundle->toClientError(
                ClientErrorCode::Generic,
                "the gateway keeps at most " + std::to_string(kMaxStoredProfiles) + " sensor profiles"));
            continue;
        }
        if (status == BridgeStatus::AlreadyExists) {
            rejected.push_back(bundle->toClientError(ClientErrorCode::AlreadyExists,
                                                     "a sensor profile with this name already exists"));
            continue;
        }
        if (status != BridgeStatus::Success || !id) {
            rejected.push_back(
                bundle->toClientError(ClientErrorCode::Generic, "the sensor profile creation failed"));
            continue;
        }
        const auto [profile, found] = profiles_.getSensorProfileData(*id);
        // The profile exists in ChirpStack by now and is not removed, although the client sees it
        // among the rejected. The error log therefore carries its new id.
        if (found != LookupStatus::Found || !profile) {
            logger->error("Sensors profiles import: the sensor profile '" + bundle->name +
                          "' is created as " + id->getData() + ", but can't be read back");
            rejected.push_back(bundle->toClientError(ClientErrorCode::Generic,
                                                     "the created sensor profile can't be read back"));
            continue;
        }
        imported.push_back(profile);
    }
    for (const auto& rejection : rejected) {
        clientLogger.tell("import rejected", foundation::LogLevel::WARN,
                          "Sensors profiles import, rejected: " + ToJsonText(rejection.ToJson()));
    }
    // The sizes have to be read before the vectors are moved into the result below.
    logger->info() << "Sensors profiles import: " << imported.size() << " imported, " << rejected.size()
                   << " rejected";
    const SensorProfilesImportResultData result(std::move(imported), std::move(rejected));
    return Json(200, ToJsonText(result.ToJson()));
}

// Takes a hold for the token, gathers the profiles, reserves disk room, writes the ZIP, settles
// the reservation with the real size and hands the file to the response. Each step that fails ends
// the export with an error answer.
RestResponse SensorsProfilesApiService::exportZip(const HttpRequest& request) const {
    // The route's gate let only a valid token through; its holds are that token's, however the header
    // that carries it is spelt.
    const auto token = AuthCheckMiddleware::BearerToken(request.header("Authorization").value_or(""));
    // Verified again to learn the token's holder, by which exports are counted. A token that no
    // longer verifies here gets a 401 even though the gate let it through.
    const auto tokenGrant =
        token ? GlobalManager::GetInstance().getJwtManager().verify(*token, false) : std::nullopt;
    if (!tokenGrant) {
        return ClientErrorData::Unauthorized("Bad, expired or missing authentication").ToResponse();
    }
    // Taken before the profiles are read and the file is written, so that a holder already at the
    // limit costs neither.
    auto hold = zipHolds_.take(tokenGrant->holder);
    if (!hold) {
        RestResponse busy =
            ServerError(503, std::to_string(zipHolds_.perHolder()) +
                                 " sensors profiles ZIP exports of this token are still being "
                                 "sent: try again once one is over");
        // In seconds.
        busy.headers.emplace_back("Retry-After", "10");
        return busy;
    }
    const auto listed = profiles_.getAllSensorsProfiles(SensorType::Type::ThirdParty, true);
    if (!listed) {
        return ServerError(500, "Failed to retrieve the third-party sensors profiles");
    }
    // The list serves for ids and names; the data to export is looked up profile by profile. One
    // failed lookup, such as for a profile deleted since the listing, ends the export rather than
    // leave a profile out of the archive unnoticed.
    std::vector<std::shared_ptr<const SensorProfileData>> full;
    for (const auto& item : *listed) {
        const auto [profile, status] = profiles_.getSensorProfileData(item->getProfileId());
        if (status != LookupStatus::Found || !profile) {
            return ServerError(500, "Failed to retrieve the sensor profile '" + item->getName() + "'");
        }
        full.push_back(profile);
    }
    const auto notWritten = [] {
        return ServerError(500, "Failed to create the ZIP archive of the sensors profiles");
    };
    // Written to a file of the exports' folder, then sent from it: the answer keeps its length, and the
    // file is gone from the folder once sent.
    auto& tmpFiles = GlobalManager::GetInstance().getTmpFileManager();
    const std::string& folder = tmpFiles.sysLogsExportFolder();
    std::optional<std::uint64_t> room;
    // Guesses the size from the last export plus a quarter: after a ZIP of 400 KiB, 500 KiB are
    // asked. With no size recorded, kFirstZipRoom is used. The lock covers only this read, not the
    // export.
    const std::uint64_t need = [&] {
        const std::lock_guard lock(zipMutex_);
        return lastZipBytes_ == 0 ? kFirstZipRoom : lastZipBytes_ + lastZipBytes_ / 4;
    }();
    auto grant = tmpFiles.room().reserve(folder, need, room);
    // Captures by reference, so the text depends on room at the time of the call: empty means the
    // free space could not be read. Sizes are cut down to whole KiB, so 1536 bytes show as 1.
    const auto noRoom = [&] {
        return ServerError(
            507, room ? "The data partition has not room enough for the sensors profiles ZIP (" +
                            std::to_string(need / 1024) + " KiB asked, " + std::to_string(*room / 1024) +
                            " KiB left beside what the " + "stores keep and the writes under way)"
                      : std::string("The data partition's free space cannot be read: no ZIP "
                                    "is written there"));
    };
    if (!grant) {
        return noRoom();
    }
    const auto file =
        tmpFiles.createTmpFile(folder, ".zip", std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file) {
        return notWritten();
    }
    archive::StreamArchiveSink sink(file->stream());
    // The flush has to succeed before the file is opened again by its path for sending: bytes
    // still in the stream's buffer would be absent from the answer.
    if (!ThirdPartySensorProfileBundleList::FromSensorProfiles(full, *logger).writeZip(sink, *logger) ||
        !file->stream().flush()) {
        return notWritten();
    }
    // tellp gives -1 on failure, which the cast would turn into a huge size. Raised to 0, it makes
    // the next export start from kFirstZipRoom again.
    const auto written = static_cast<std::uint64_t>(std::max<std::streamoff>(file->stream().tellp(), 0));
    {
        // With exports running side by side, the last to get here sets the size. It only feeds the
        // next estimate, so either value will do.
        const std::lock_guard lock(zipMutex_);
        lastZipBytes_ = written;
    }
    // Settles the reservation with the size really written, which may exceed the estimate. On
    // refusal room is set to 0, so the 507 speaks of no space left instead of the figure from
    // before the writing. The size is already recorded, so a retry asks for enough.
    if (!tmpFiles.room().ended(grant, folder, written)) {
        room = 0;
        return noRoom();
    }
    // The hold moves into the body source, so the export keeps counting against its token while
    // the file is being sent, after this method has returned.
    auto zip = BodySource::OfFile(file->getPath(), std::move(hold));
    if (!zip) {
        logger->warn("Failed to open the sensors profiles ZIP file: " + file->getPath());
        return notWritten();
    }
    logger->debug() << "Third-party sensors profiles ZIP export: " << full.size() << " profile(s)";
    RestResponse response{200, {}, {}, {}, std::move(zip)};
    setAttachmentHeaders(response, "application/zip", "sensors_profiles_export.zip");
    return response;
}

}  // namespace qim::panel
