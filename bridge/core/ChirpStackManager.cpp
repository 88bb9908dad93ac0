/*
 * Owns the gRPC channel to ChirpStack, the API wrappers that use it, and the tenant and
 * application ids their callers need. open() checks the settings and builds the channel and the
 * wrappers; resolve() then asks ChirpStack for the ids, creating the application when the tenant
 * has none. init() does both in that order and makes a failure fatal, while a caller that retries
 * can run them apart. The ids are shared between threads under idsMutex_. The wrappers are handed
 * this manager, which sets call deadlines, takes note of outcomes that mean silence and strips the
 * token from texts.
 */
#include "bridge/core/ChirpStackManager.h"

#include <grpc/support/time.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bridge/core/ApplicationApi.h"
#include "bridge/core/ChirpStackAuthInterceptor.h"
#include "bridge/core/DeviceApi.h"
#include "bridge/core/DeviceProfileApi.h"
#include "bridge/core/TenantApi.h"
#include "bridge/model/ProtobufUtil.h"
#include "foundation/conf/ConfManager.h"
#include "foundation/logger/LoggerManager.h"
#include "foundation/sys/SystemCriticalSection.h"

namespace qim::bridge::core {

namespace {

constexpr const char* kChannelName = "ChirpStack gRPC channel";
// Programs exclude each other only while they lock the same name, so a change here has to reach
// all that may create the application.
constexpr const char* kAppCreationLock = "chirp-mgr-app-creation";
constexpr const char* kApplicationName = "KESTO LoRaWAN Application";
constexpr const char* kApplicationDescription = "Auto-created from KESTO LoRaWAN";

// The numbers are those of gRPC's grpc_connectivity_state, from GRPC_CHANNEL_IDLE (0) to
// GRPC_CHANNEL_SHUTDOWN (4).
const char* StateName(int state) {
    switch (state) {
        case 0:
            return "idle";
        case 1:
            return "connecting";
        case 2:
            return "ready";
        case 3:
            return "transient failure";
        case 4:
            return "shutdown";
        default:
            return "unknown";
    }
}

// An id shorter than eight characters appears whole before the dots, as substr cuts at the end of
// the string.
std::string ShortId(const std::string& id) { return id.substr(0, 8) + "..."; }

// The failure's line goes with the exception: init writes it as its fatal line, a caller that retries
// writes it when the reason changes.
[[noreturn]] void Fail(const std::string& line, const std::string& what,
                       ChirpStackUnusable::Reason reason = ChirpStackUnusable::Reason::Refused) {
    throw ChirpStackUnusable(reason, what, line);
}

// A failed call's reason: no answer at all, the token refused, or any other refusal.
ChirpStackUnusable::Reason ReasonOf(grpc::StatusCode code) {
    if (code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED) {
        return ChirpStackUnusable::Reason::Unreachable;
    }
    if (code == grpc::StatusCode::UNAUTHENTICATED || code == grpc::StatusCode::PERMISSION_DENIED) {
        return ChirpStackUnusable::Reason::TokenRefused;
    }
    // OK ends here as well: resolveApplicationId() passes it on when a create call succeeded but
    // brought no id.
    return ChirpStackUnusable::Reason::Refused;
}

}  // namespace

std::mutex ChirpStackManager::instanceMutex_;
std::unique_ptr<ChirpStackManager> ChirpStackManager::instance_;

bool ChirpStackManager::CreateInstance(const logger::LoggerManager& loggers,
                                       const foundation::ConfManager& conf) {
    // Held through the construction, so of two threads calling at once one creates the instance
    // and the other is rejected.
    std::lock_guard lock(instanceMutex_);
    if (instance_) {
        loggers.warn("ChirpStackManager instance already created, creation rejected.");
        return false;
    }
    instance_ = std::make_unique<ChirpStackManager>(loggers, conf);
    return true;
}

bool ChirpStackManager::CreateInstance(const foundation::AbsLogger& rootLogger, ChirpStackSettings settings) {
    std::lock_guard lock(instanceMutex_);
    if (instance_) {
        rootLogger.warn("ChirpStackManager instance already created, creation rejected.");
        return false;
    }
    instance_ = std::make_unique<ChirpStackManager>(rootLogger, std::move(settings));
    return true;
}

ChirpStackManager& ChirpStackManager::GetInstance() {
    std::lock_guard lock(instanceMutex_);
    if (!instance_) {
        std::cerr << "ChirpStackManager instance not created, call CreateInstance() first." << std::endl;
        throw std::runtime_error("ChirpStackManager instance not created");
    }
    // The lock covers the look-up, not the use: the reference stays valid until
    // ResetInstanceForTesting() destroys the instance.
    return *instance_;
}

void ChirpStackManager::ResetInstanceForTesting() {
    std::lock_guard lock(instanceMutex_);
    instance_.reset();
}

// The token and the timeout are read now, the URI not before open(). The configuration is kept by
// pointer, so it must still exist then.
ChirpStackManager::ChirpStackManager(const logger::LoggerManager& loggers,
                                     const foundation::ConfManager& conf)
    : conf_(&conf), logger_(loggers.createSubLogger("chirp", 0)) {
    settings_.apiToken = conf.getValueOrDefault(conf.chirpstackApiToken, std::string());
    // Not one of the stored keys of a new appliance: a missing row gives the default.
    const foundation::RConfItem<int> timeoutItem(conf.db(), kChirpStackGrpcTimeoutMsKey);
    settings_.callTimeoutMs = conf.getValueOrDefault(timeoutItem, kDefaultChirpStackCallTimeoutMs);
    callTimeoutMs_ = settings_.callTimeout().count();
}

ChirpStackManager::ChirpStackManager(const foundation::AbsLogger& rootLogger, ChirpStackSettings settings)
    : settings_(std::move(settings)),
      callTimeoutMs_(settings_.callTimeout().count()),
      logger_(rootLogger.createSubLogger("chirp", 0)) {}

ChirpStackManager::~ChirpStackManager() = default;

void ChirpStackManager::init() {
    // Only ChirpStackUnusable gets the fatal line. It is thrown on, so the caller still decides
    // what becomes of the program.
    try {
        open();
        resolve();
    } catch (const ChirpStackUnusable& e) {
        logger_->fatal(e.line());
        throw;
    }
}

void ChirpStackManager::open() {
    if (conf_ != nullptr) {
        settings_.uri = conf_->getOptionalValue(conf_->chirpstackGrpcUri);
    }
    // A missing and an empty URI count the same. Both settings are checked before a channel or
    // wrapper is built, so a NotConfigured failure leaves those members as they were.
    if (!settings_.uri || settings_.uri->empty()) {
        Fail("ChirpStack gRPC URI is not set.", "ChirpStack gRPC URI is not set.",
             ChirpStackUnusable::Reason::NotConfigured);
    }
    if (settings_.apiToken.empty()) {
        Fail("ChirpStack API token is not set.", "ChirpStack API token is not set.",
             ChirpStackUnusable::Reason::NotConfigured);
    }
    const std::string& uri = *settings_.uri;
    if (logger_->isLevelEnabled(1)) {
        logger_->debug() << "Will connect to ChirpStack gRPC at " << uri;
    }

    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> factories;
    factories.push_back(std::make_unique<ChirpStackAuthInterceptorFactory>(settings_.apiToken, *logger_));
    grpc::ChannelArguments arguments;
    // Zero or less leaves gRPC's own backoff in force. Otherwise the initial and the minimum
    // backoff are capped at one second and at the maximum: 5000 ms gives 1000, 1000 and 5000,
    // while 300 ms gives 300 for all three, so neither exceeds the maximum.
    if (settings_.maxReconnectBackoff.count() > 0) {
        const int backoff = static_cast<int>(settings_.maxReconnectBackoff.count());
        arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, backoff);
        arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, std::min(backoff, 1000));
        arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, std::min(backoff, 1000));
    }
    // Creating a channel does not connect it; gRPC does that with the first call or a
    // GetState(true). So open() succeeds while ChirpStack is away, and resolve() is the first to
    // notice.
    channel_ = grpc::experimental::CreateCustomChannelWithInterceptors(
        uri, grpc::InsecureChannelCredentials(), arguments, std::move(factories));

    deviceProfileApi_ = std::make_unique<DeviceProfileApi>(channel_, *logger_, *this);
    deviceApi_ = std::make_unique<DeviceApi>(channel_, *logger_, *this);
    tenantApi_ = std::make_unique<TenantApi>(channel_, *logger_, *this);
    applicationApi_ = std::make_unique<ApplicationApi>(channel_, *logger_, *this);
}

void ChirpStackManager::resolve() {
    if (!tenantApi_ || !applicationApi_) {
        throw std::logic_error("ChirpStack connection resolved before it is open");
    }
    // Both look-ups run without idsMutex_, so the getters do not wait for the network. They throw
    // on failure, which leaves the ids from useKnownIds() in place for the next try.
    const std::string tenantId = resolveTenantId();
    if (logger_->isLevelEnabled(1)) {
        logger_->debug() << "Will connect to ChirpStack gRPC with Tenant ID " << ShortId(tenantId);
    }
    const std::string applicationId = resolveApplicationId(tenantId);
    if (logger_->isLevelEnabled(1)) {
        logger_->debug() << "Will connect to ChirpStack gRPC with Application ID " << ShortId(applicationId);
    }
    std::lock_guard lock(idsMutex_);
    tenantId_ = tenantId;
    applicationId_ = applicationId;
    // Set while the lock is held, so useKnownIds() sees either no answer yet or the complete one,
    // and cannot put kept ids over those ChirpStack gave.
    resolved_.store(true);
}

void ChirpStackManager::useKnownIds(const std::string& tenantId, const std::string& applicationId) {
    std::lock_guard lock(idsMutex_);
    if (resolved_.load()) {
        return;
    }
    tenantId_ = tenantId;
    applicationId_ = applicationId;
}

std::string ChirpStackManager::getTenantId() const {
    // The copy is made under the lock because resolve() may replace the string on another thread.
    std::lock_guard lock(idsMutex_);
    return tenantId_;
}

std::string ChirpStackManager::getApplicationId() const {
    std::lock_guard lock(idsMutex_);
    return applicationId_;
}

std::string ChirpStackManager::resolveTenantId() {
    CallOutcome outcome;
    const api::ListTenantsResponse response = tenantApi_->getTenants(1, outcome);
    const grpc::StatusCode code = outcome.code;
    // A listing that failed says nothing about the tenants: the failure is the start's one fatal line,
    // with the call's own error text.
    if (code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED) {
        Fail("ChirpStack could not be reached at " + *settings_.uri +
                 " [gRPC status: " + std::to_string(static_cast<int>(code)) + "]: " + outcome.message,
             "ChirpStack could not be reached", ChirpStackUnusable::Reason::Unreachable);
    }
    if (code != grpc::StatusCode::OK) {
        Fail("ChirpStack refused to list its tenants [gRPC status: " +
                 std::to_string(static_cast<int>(code)) + "]: " + outcome.message,
             "ChirpStack tenant listing failed", ReasonOf(code));
    }
    if (logger_->isLevelEnabled(0)) {
        logger_->trace() << "ListTenantsResponse.DebugString(): " << model::protoMessageLogText(response);
    }
    // total_count is the number ChirpStack reports, result holds the entries it sent. A count of 3
    // with one entry logs an error and goes on with that entry; a count of 1 with no entry logs an
    // error and then fails like a count of 0.
    const uint32_t count = response.total_count();
    if (count >= 1 && response.result_size() == 0) {
        logger_->error() << "ChirpStack counted " << count << " Tenant(s) but listed none.";
    }
    if (count == 0 || response.result_size() == 0) {
        Fail("ChirpStack Tenant ID is not set. It should have been created along with the API token.",
             "ChirpStack Tenant ID not set");
    }
    if (count >= 2) {
        logger_->error() << count << " ChirpStack Tenant exists. This should not happen.";
    }
    return response.result(0).id();
}

std::string ChirpStackManager::resolveApplicationId(const std::string& tenantId) {
    // A listing that failed says nothing about the tenant's applications: creating one then could make a
    // second application beside an existing one.
    const auto list = [this, &tenantId]() {
        CallOutcome outcome;
        api::ListApplicationsResponse response = applicationApi_->getApplications(1, tenantId, outcome);
        if (outcome.code != grpc::StatusCode::OK) {
            Fail("ChirpStack Applications of Tenant " + ShortId(tenantId) +
                     " could not be listed [gRPC status: " + std::to_string(static_cast<int>(outcome.code)) +
                     "]: " + outcome.message,
                 "ChirpStack Application listing failed", ReasonOf(outcome.code));
        }
        if (response.total_count() >= 1 && response.result_size() == 0) {
            Fail("ChirpStack counted " + std::to_string(response.total_count()) +
                     " Application(s) for Tenant " + ShortId(tenantId) + " but listed none.",
                 "ChirpStack Application listing failed");
        }
        return response;
    };

    // When list() returns, the call was OK and a count of 1 or more comes with at least one entry,
    // so result(0) exists in both places below. Finding an application here spares the start the
    // lock between programs.
    const api::ListApplicationsResponse first = list();
    if (first.total_count() > 1) {
        logger_->warn() << "More han one ChirpStack Application exists for Tenant " << ShortId(tenantId)
                        << " This should not happen.";
    }
    if (first.total_count() >= 1) {
        return first.result(0).id();
    }

    // Every program of the appliance starts at boot: one at a time looks again and creates.
    foundation::SystemCriticalSection section(kAppCreationLock, *logger_);
    section.lock();
    // Two programs may both have counted 0 above. The first to get the lock creates the
    // application; the second then counts 1 here and takes that id instead of creating another.
    const api::ListApplicationsResponse second = list();
    if (second.total_count() >= 1) {
        return second.result(0).id();
    }
    CallOutcome outcome;
    const api::CreateApplicationResponse created =
        applicationApi_->createApplication(kApplicationName, kApplicationDescription, tenantId, outcome);
    if (logger_->isLevelEnabled(0)) {
        logger_->trace() << "CreateApplicationResponse.DebugString(): "
                         << model::protoMessageLogText(created);
    }
    // The id decides, not the status: an OK answer without an id fails too, and its line then
    // carries no gRPC status.
    if (created.id().empty()) {
        // The one line of this failure: the call's own status and text follow the fatal words.
        std::string line = "Failed to create ChirpStack Application.";
        if (outcome.code != grpc::StatusCode::OK) {
            line +=
                " [gRPC status: " + std::to_string(static_cast<int>(outcome.code)) + "]: " + outcome.message;
        }
        Fail(line, "ChirpStack Application creation failed", ReasonOf(outcome.code));
    }
    return created.id();
}

// The deadline is a point in time, not a length, so a context is to be prepared right before its
// call: with a timeout of 5000 ms, one prepared 2 s early leaves the call 3 s.
void ChirpStackManager::prepareCall(grpc::ClientContext& context) const {
    // The token is not added here: the channel's interceptor puts it on every call, once.
    // On the monotonic clock: a wall-clock deadline would move with every setting of the clock.
    context.set_deadline(gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                                      gpr_time_from_millis(callTimeoutMs_.load(), GPR_TIMESPAN)));
}

namespace {
// Set by noteOutcome() on the thread that calls it and kept until that thread clears it, so a
// later successful call does not reset it.
thread_local bool silenceSeen = false;
}  // namespace

void ChirpStackManager::noteOutcome(grpc::StatusCode code) const {
    if (code != grpc::StatusCode::UNAVAILABLE && code != grpc::StatusCode::DEADLINE_EXCEEDED) {
        return;
    }
    silenceSeen = true;
    std::function<void()> listener;
    {
        std::lock_guard lock(silenceMutex_);
        // Copied under the lock and called outside it, so a listener may itself call
        // setSilenceListener() without a deadlock. A listener being replaced at that moment can
        // therefore still run once after the setter has returned.
        listener = silenceListener_;
    }
    if (listener) {
        // Runs on the thread that reported the outcome and for every such outcome, not just the
        // first, so a slow listener holds up that thread.
        listener();
    }
}

void ChirpStackManager::setSilenceListener(std::function<void()> listener) {
    std::lock_guard lock(silenceMutex_);
    silenceListener_ = std::move(listener);
}

bool ChirpStackManager::SilenceSeen() { return silenceSeen; }

void ChirpStackManager::ClearSilenceSeen() { silenceSeen = false; }

std::string ChirpStackManager::withoutSecret(const std::string& text) const {
    const std::string& token = settings_.apiToken;
    // find() matches an empty string at every position, so without this return the loop would go
    // on inserting the mark.
    if (token.empty()) {
        return text;
    }
    std::string out = text;
    for (auto pos = out.find(token); pos != std::string::npos; pos = out.find(token, pos)) {
        out.replace(pos, token.size(), "<hidden>");
        // Steps over the eight characters of the mark, so the search does not look into text it
        // has just put in. With the token "abc", "x abc y" is matched at 2, becomes "x <hidden>
        // y", and the search resumes at 10.
        pos += 8;
    }
    return out;
}

namespace {
// The wrappers exist from open() on, so the getters below work before resolve() has found the ids.
// Before open() they throw instead of dereferencing a null pointer.
template <class T>
T& Require(const std::unique_ptr<T>& api) {
    if (!api) {
        throw std::logic_error("ChirpStack connection used before init");
    }
    return *api;
}
}  // namespace

TenantApi& ChirpStackManager::getTenantApi() const { return Require(tenantApi_); }
ApplicationApi& ChirpStackManager::getApplicationApi() const { return Require(applicationApi_); }
DeviceApi& ChirpStackManager::getDeviceApi() const { return Require(deviceApi_); }
DeviceProfileApi& ChirpStackManager::getDeviceProfileApi() const { return Require(deviceProfileApi_); }

bool ChirpStackManager::deviceExists(const std::string& devEui) const {
    const std::optional<bool> exists = getDeviceApi().deviceExists(devEui);
    if (!exists) {
        logger_->error() << "A problem occurred when tried to get device with devEui: " << devEui
                         << ", we don't know if it exists.";
        // False stands both for a device that is not there and for an answer that could not be
        // had. A caller that must tell the two apart asks the DeviceApi, whose empty optional
        // means unknown.
        return false;
    }
    return *exists;
}

void ChirpStackManager::reportState(int state) {
    // Writes the first state seen and then each change, so the polling in waitReady() does not
    // repeat the same line every second.
    if (!stateKnown_.load() || lastState_.load() != state) {
        logger_->debug() << "gRPC connectivity state of " << kChannelName << " is " << StateName(state);
        lastState_.store(state);
        stateKnown_.store(true);
    }
}

bool ChirpStackManager::isReady(bool tryToConnect) {
    if (!channel_) {
        return false;
    }
    // GetState returns the present state without waiting; with true it also asks an idle channel
    // to start connecting. A first call may thus return false and a later one true.
    const int state = static_cast<int>(channel_->GetState(tryToConnect));
    reportState(state);
    return state == GRPC_CHANNEL_READY;
}

// Polls once a second until the channel is ready or the time is up; a timeout of 0 looks once and
// returns without waiting. It blocks the calling thread and has no early way out other than the
// channel becoming ready.
bool ChirpStackManager::waitReady(int timeoutMs) {
    if (!channel_) {
        return false;
    }
    int state = static_cast<int>(channel_->GetState(true));
    reportState(state);
    if (timeoutMs == 0) {
        return state == GRPC_CHANNEL_READY;
    }
    const auto start = std::chrono::steady_clock::now();
    // Widened before the multiplication, as 3000 ms already makes 3000000000 ns, more than a
    // 32-bit int holds.
    const auto limit = std::chrono::nanoseconds(static_cast<int64_t>(timeoutMs) * 1000000);
    bool ready = state == GRPC_CHANNEL_READY;
    while (!ready) {
        // Tested before each sleep, so the wait can run past the timeout by up to about a second:
        // with 2500 ms the state is read at about 0, 1, 2 and 3 s. A negative timeout ends here on
        // the first pass.
        if (std::chrono::steady_clock::now() - start >= limit) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        state = static_cast<int>(channel_->GetState(true));
        reportState(state);
        ready = state == GRPC_CHANNEL_READY;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    logger_->debug() << "ChirpStack gRPC channel is " << (ready ? "ready" : "not ready") << " after "
                     << elapsed.count() << " ms";
    return ready;
}

}  // namespace qim::bridge::core
