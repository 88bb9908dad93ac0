/*
 * Serves the administration routes by checking a request's form, handing the work to a manager and
 * turning the outcome into an HTTP status. Malformed input gets a 400 before a manager is called
 * for it, a command that outlasts its limit a 504, lack of disk space a 507 and other failures a
 * 500. Firmware updates and reboots go on after their answer, and a log download may be answered
 * later, once its bundle has ended. The service keeps no request state of its own: it holds
 * references to managers taken from GlobalManager, which have to exist before it is constructed
 * and outlive it.
 */
#include "apps/panel-server/services/AdminApiService.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <regex>

#include <nlohmann/json.hpp>

#include "apps/panel-server/models/ClientErrorData.h"
#include "apps/panel-server/models/DateTime.h"
#include "apps/panel-server/models/ServerErrorData.h"
#include "apps/panel-server/models/SystemModels.h"
#include "apps/panel-server/shell/FwUpdateManager.h"
#include "apps/panel-server/shell/GlobalManager.h"
#include "apps/panel-server/shell/RequestHelper.h"
#include "apps/panel-server/shell/SystemLogsManager.h"
#include "apps/panel-server/shell/TimeManager.h"
#include "apps/panel-server/shell/WorkDone.h"
#include "foundation/sys/SystemManager.h"
#include "foundation/util/JsonValue.h"
#include "foundation/util/TimeUtil.h"

namespace qim::panel {

namespace {

using foundation::ReusableThreadResult;

// The longest zone name of the time-zone database is well under this; the limit keeps a client's text
// short before anything looks at it.
constexpr std::size_t kMaxTimeZoneLength = 64;
// "2024-05-17 14:03:09", the longest form the clock command takes.
constexpr std::size_t kMaxLocalTimeLength = 19;

// Letters, digits and "_/+-", checked character by character: libstdc++'s regex recurses once per
// character of the text, and a long zone name would end the process.
bool IsTimeZoneText(const std::string& text) {
    // Explicit ranges keep the result independent of the locale. An empty text passes this check,
    // since all_of holds for an empty range, and so does a leading "-"; the callers combine it
    // with IsPlainArgument.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '/' || c == '+' || c == '-';
    });
}

// Only ever run on texts of at most kMaxLocalTimeLength characters.
const std::regex kLocalTimePattern(
    R"(^(\d{2}:\d{2}(:\d{2})?|(\d{4}\.)?\d{2}\.\d{2}-\d{2}:\d{2}(:\d{2})?|\d{4}-\d{2}-\d{2} \d{2}:\d{2}(:\d{2})?|(\d{12}|\d{10}|\d{8}|\d{6}|\d{4}|\d{2})(\.\d{2})?)$)");

constexpr int kRebootDelaySeconds = 1;

// The handlers below pass code 8 with the source "json" when the body as a whole cannot be used,
// and code 3 with the name of the member or header whose value is refused.
RestResponse BadRequest(int code, const std::string& source, const std::string& message) {
    return ClientErrorData::BadRequest(code, source, message).ToResponse();
}

}  // namespace

AdminApiService::AdminApiService(const foundation::AbsLogger& httpLogger)
    : AbsApiService("admin", httpLogger),
      fwUpdateManager_(GlobalManager::GetInstance().getFwUpdateManager()),
      systemLogsManager_(GlobalManager::GetInstance().getSystemLogsManager()),
      timeManager_(GlobalManager::GetInstance().getTimeManager()) {}

// The length comes first, so a long text is dropped before its characters are looked at.
// "Europe/Paris" has 12 characters, all in the set; "Europe Paris" fails on the space.
bool AdminApiService::IsValidTimeZone(const std::string& text) {
    return text.size() <= kMaxTimeZoneLength && IsPlainArgument(text) && IsTimeZoneText(text);
}

// The length test has to stay before the regex: && stops there, which bounds the matcher's
// recursion. "14:03", "05.17-14:03", "2024-05-17 14:03:09" and "202405171403.09" fit the pattern.
// Only the form is checked, so "99:99" fits too and is left for the clock command to judge.
bool AdminApiService::IsValidLocalTime(const std::string& text) {
    return text.size() <= kMaxLocalTimeLength && IsPlainArgument(text) &&
           std::regex_match(text, kLocalTimePattern);
}

// The handlers capture this, so the service must stay alive and at the same address for as long as
// its routes can be called.
void AdminApiService::registerRoutes(ApiRoutes& v1) const {
    const auto gated = RouteGates::AuthAndPwdUpdate;
    v1.add("GET", "/firmware/status", gated, [this](const HttpRequest&) { return firmwareStatus(); });
    v1.add("POST", "/firmware/update", gated, [this](const HttpRequest& r) { return firmwareUpdate(r); });
    v1.add("POST", "/reboot", gated, [this](const HttpRequest& r) { return reboot(r); });
    v1.add("GET", "/logs", gated, [this](const HttpRequest&) { return logs(); });
    v1.add("GET", "/time", gated, [this](const HttpRequest&) { return getTime(); });
    v1.add("POST", "/time", gated, [this](const HttpRequest& r) { return postTime(r); });
    v1.add("GET", "/time/timezones", gated, [this](const HttpRequest&) { return timeZones(); });
    // Open before the first password change: the variant is chosen while setting the appliance up.
    v1.add("POST", "/product-variant", RouteGates::Auth,
           [this](const HttpRequest& r) { return productVariant(r); });
}

RestResponse AdminApiService::firmwareStatus() const {
    return Json(200, ToJsonText(FwUpdateStatus::ToJson(fwUpdateManager_.getStatus())));
}

// Only starts the update: 202 means that it was taken on, not that it worked. How it goes on is
// asked through firmwareStatus().
RestResponse AdminApiService::firmwareUpdate(const HttpRequest& request) const {
    const std::string contentType =
        RequestHelper::GetRequestHeaderValueString(request, "Content-Type", "", *logger);
    // A search instead of an equality test, so parameters after the media type are accepted. A
    // missing header reads as the empty default and is refused.
    if (contentType.find("application/octet-stream") == std::string::npos) {
        return BadRequest(3, "Content-Type",
                          "Content-Type must be 'application/octet-stream' for firmware update.");
    }
    // The server writes the bundle to its temporary file as it arrives; a body in memory is written then.
    const auto started = request.storedBody ? fwUpdateManager_.startFwUpdateProcess(request.storedBody)
                                            : fwUpdateManager_.startFwUpdateProcess(request.body);
    // STARTED and BUSY are final answers. Any other result leaves the switch so that the cause can
    // be looked up below.
    switch (started) {
        case ReusableThreadResult::STARTED:
            return RestResponse::Empty(202);
        case ReusableThreadResult::BUSY:
            return ClientErrorData::Conflict("A firmware update process is already in progress.")
                .ToResponse();
        default:
            break;
    }
    // The bundle could not be written: the reason, not the update's.
    switch (FwUpdateManager::UploadWriteError(request.storedBody)) {
        // No write error is known, so the start itself failed and only a general message can be
        // given.
        case 0:
            return ServerError(500, "An internal error occurred while starting the firmware update process.");
        // ENOSPC means that the partition is full, a state of the server, hence 507. EFBIG below
        // means that the file exceeds what one file may be, whatever the free space, so the
        // request is at fault and gets 413.
        case ENOSPC:
            return ServerError(507, "The firmware bundle does not fit the data partition.");
        case EFBIG:
            return ClientErrorData(413, ClientErrorCode::Generic, "Content-Length",
                                   "The firmware bundle is larger than a file may be on the data partition.")
                .ToResponse();
        default:
            return ServerError(500, "The firmware bundle could not be written to the data partition.");
    }
}

RestResponse AdminApiService::reboot(const HttpRequest& request) const {
    const auto ack = ReadBody<RebootAckModel>(request, *logger);
    if (!ack) {
        return BadRequest(8, "json", "Invalid reboot data");
    }
    // A well-formed false is told apart from an unreadable body: {"reboot": false} gets code 3 on
    // the member, {"reboot": "true"} gives no model and gets code 8 above.
    if (!ack->reboot()) {
        return BadRequest(3, "reboot", "Reboot must be true");
    }
    auto& global = GlobalManager::GetInstance();
    // Set before the command is started. Were it set afterwards, it could overwrite the failed
    // state that the callback may already have recorded.
    global.setRebootInProgress();
    // A command that fails leaves the system running: the reboot is needed again.
    const auto failed = [&global] { global.setRebootFailed(); };
    // Covers a reboot that could not even be started; the callback covers one that fails later.
    // BUSY is not an error here: it is answered with 204 like a fresh start.
    if (global.getSystemManager().reboot(kRebootDelaySeconds, failed) == ReusableThreadResult::FAILED) {
        global.setRebootFailed();
        return ServerError(500, "An internal error occurred while trying to reboot the system.");
    }
    return RestResponse::Empty(204);
}

RestResponse AdminApiService::logs() const {
    // The bundle may already have ended when it is returned, in which case it is answered at once.
    // Otherwise the same logsAnswer() runs later, so both paths give the same statuses.
    const auto bundle = systemLogsManager_.exportLogs();
    if (bundle->done->finished()) {
        return logsAnswer(bundle);
    }
    // The bundle being made: its connection waits for it without holding a thread.
    RestResponse waiting = RestResponse::Empty(200);
    // The lambda shares ownership of the bundle, so its result is still there when the answer is
    // built. It also holds this, so the service must outlive the wait.
    waiting.later = std::make_shared<LaterAnswer>(
        LaterAnswer{bundle->done, [this, bundle] { return logsAnswer(bundle); }});
    return waiting;
}

// To be called only once the bundle's done has finished: the result and the figures are read here
// without waiting. Cases that know their cause return their own message; the rest leave the switch
// for the general 500.
RestResponse AdminApiService::logsAnswer(
    const std::shared_ptr<const SystemLogsManager::Bundle>& bundle) const {
    switch (bundle->result) {
        case SystemLogsManager::Done: {
            // The bundle was made, but its archive may still be unavailable. That is treated as a
            // failed export instead of sending an empty download.
            auto archive = systemLogsManager_.archive(bundle);
            if (!archive) {
                break;
            }
            RestResponse response{200, {}, {}, {}, std::move(archive)};
            setAttachmentHeaders(response, "application/gzip", SystemLogsManager::ExportFileName());
            return response;
        }
        case SystemLogsManager::NoRoom:
            // The room is optional and is dereferenced only on the branch where it is set; without
            // it the message says that the free space could not be read. Dividing by 1024 rounds
            // down, so 1536 is shown as 1 KiB.
            return ServerError(
                507, bundle->room ? "The data partition has not room enough for the logs bundle (" +
                                        std::to_string(bundle->asked / 1024) + " KiB asked, " +
                                        std::to_string(*bundle->room / 1024) + " KiB left beside what " +
                                        "the stores keep and the writes under way)"
                                  : std::string("The data partition's free space cannot be read: no logs "
                                                "bundle is written there"));
        case SystemLogsManager::TooLarge:
            return ServerError(507, "The logs bundle reached the " + std::to_string(bundle->asked / 1024) +
                                        " KiB the data partition could give it beside what the stores keep: "
                                        "it was dropped, nothing of it is kept");
        case SystemLogsManager::TimedOut:
            return ServerError(
                504, CommandRunner::LateText(bundle->command, bundle->limit) + ": no logs bundle was made");
        default:
            break;
    }
    // Reached when the archive is missing or the result has no case of its own. The other failures
    // have returned by now, so this line is not logged for them.
    logger->warn("Failed to export system logs");
    return ServerError(500, "An internal error occurred while exporting system logs.");
}

RestResponse AdminApiService::Late(const CommandRunner::Result& run) {
    return ServerError(504, CommandRunner::LateText(run.command, run.limit));
}

RestResponse AdminApiService::getTime() const {
    // The clock is read before the zone command runs, so the time in the answer is older than the
    // answer by as long as that command takes.
    const std::string localTime =
        FormatLocalDateTime(foundation::TimeUtil::NowSeconds().time_since_epoch().count());
    // Filled in by the manager and looked at only when there is no zone, to tell a command that
    // ran out of time (504) from one that failed (500).
    CommandRunner::Result run;
    const auto zone = timeManager_.getTimeZone(&run);
    if (!zone) {
        return run.timedOut()
                   ? Late(run)
                   : ServerError(500, "An internal error occurred while trying to get system time zone.");
    }
    return Json(200, ToJsonText(TimeModel(localTime, *zone).ToJson()));
}

RestResponse AdminApiService::postTime(const HttpRequest& request) const {
    const auto time = ReadBody<TimeModel>(request, *logger);
    // The model accepts {} and then holds neither member, so that case has to be refused here;
    // otherwise a request that changes nothing would get a 204.
    if (!time || (!time->localTime() && !time->timezone())) {
        return BadRequest(8, "json", "Invalid time sync data");
    }
    // The zone is applied before the local time is looked at: a refused local time leaves it set.
    if (const auto& zone = time->timezone()) {
        if (!IsValidTimeZone(*zone)) {
            return BadRequest(3, "timezone", "Invalid time zone format");
        }
        CommandRunner::Result run;
        // A failure returns at once, so the clock is not touched when the zone sent with it could
        // not be set.
        if (!timeManager_.setTimeZone(*zone, &run)) {
            return run.timedOut()
                       ? Late(run)
                       : ServerError(500, "An internal error occurred while trying to set time zone.");
        }
    }
    // By now a zone sent in the same request is in force, so the local time is set under the new
    // zone. Swapping the two blocks would set the clock under the old one.
    if (const auto& localTime = time->localTime()) {
        if (!IsValidLocalTime(*localTime)) {
            return BadRequest(3, "localTime", "Invalid time format");
        }
        CommandRunner::Result run;
        if (!timeManager_.setLocalTime(*localTime, &run)) {
            return run.timedOut()
                       ? Late(run)
                       : ServerError(500, "An internal error occurred while trying to set system time.");
        }
    }
    return RestResponse::Empty(204);
}

RestResponse AdminApiService::timeZones() const {
    CommandRunner::Result run;
    const auto zones = timeManager_.listTimeZones(&run);
    if (!zones) {
        return run.timedOut()
                   ? Late(run)
                   : ServerError(500, "An internal error occurred while trying to list system time zones.");
    }
    // The list goes out as the manager's text inside one string member, not as a JSON array.
    return Json(200, ToJsonText(TimeZonesModel(*zones).ToJson()));
}

RestResponse AdminApiService::productVariant(const HttpRequest& request) const {
    const auto body = foundation::JsonValue::Parse(request.body);
    // The model's lookups throw for a body that is no object and for a member that is no string.
    if (!body.isValid() || body.type() != foundation::JsonType::Object || !body.has("productVariant") ||
        body["productVariant"].type() != foundation::JsonType::String) {
        return BadRequest(8, "json", "Missing or invalid productVariant field");
    }
    // The member is known to be a string by now. A text that names no variant, such as "lora",
    // still gives no model and gets code 3, while a missing or mistyped member got code 8 above.
    const auto model = ProductVariantModel::FromJsonObject(body, *logger);
    if (!model) {
        return BadRequest(3, "productVariant", "Invalid productVariant value");
    }
    // The request is answered with 204 only after the update has reported success.
    if (!GlobalManager::GetInstance().updateProductVariant(*model)) {
        return ServerError(500, "Failed to update product variant");
    }
    return RestResponse::Empty(204);
}

}  // namespace qim::panel
