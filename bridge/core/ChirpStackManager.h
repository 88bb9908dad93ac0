#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <grpcpp/support/status_code_enum.h>

#include "bridge/core/ChirpStackSettings.h"
#include "foundation/logger/AbsLogger.h"
#include "foundation/logger/SubLoggerHelper.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace qim::foundation {
class ConfManager;
}
namespace qim::logger {
class LoggerManager;
}

namespace qim::bridge::core {

class TenantApi;
class ApplicationApi;
class DeviceApi;
class DeviceProfileApi;

// Why ChirpStack cannot be used at start: thrown by ChirpStackManager::init after its fatal line.
class ChirpStackUnusable : public std::runtime_error {
public:
    enum class Reason {
        NotConfigured,  // no URI or no API token
        Unreachable,    // the server did not answer
        Refused,        // it answered, but no tenant or application can be had
        TokenRefused,   // it refused the API token
    };
    ChirpStackUnusable(Reason reason, const std::string& what, std::string line = {})
        : std::runtime_error(what), reason_(reason), line_(line.empty() ? what : std::move(line)) {}
    Reason reason() const { return reason_; }
    // The log line that says why, with the call's own status and text.
    const std::string& line() const { return line_; }

private:
    Reason reason_;
    std::string line_;
};

// The program's one connection to ChirpStack's gRPC API: a single channel whose every call carries the
// API token once (put on by the channel's interceptor), the four API wrappers on it, and the tenant and
// application that hold the system's devices.
class ChirpStackManager {
public:
    // The program-wide instance; false (with a warning) when one exists already. The configuration
    // must outlive it.
    static bool CreateInstance(const logger::LoggerManager& loggers, const foundation::ConfManager& conf);
    static bool CreateInstance(const foundation::AbsLogger& rootLogger, ChirpStackSettings settings);
    // Throws std::runtime_error (after a line on standard error) when no instance was created.
    static ChirpStackManager& GetInstance();
    // Drops the program-wide instance, so that each test can create its own.
    static void ResetInstanceForTesting();

    // A connection of its own; the program uses the instance of CreateInstance. Token and call timeout are
    // read now, the URI at init. Both must outlive the connection.
    ChirpStackManager(const logger::LoggerManager& loggers, const foundation::ConfManager& conf);
    // The same with the settings given instead of read. The logger must outlive the connection.
    ChirpStackManager(const foundation::AbsLogger& rootLogger, ChirpStackSettings settings);
    virtual ~ChirpStackManager();
    ChirpStackManager(const ChirpStackManager&) = delete;
    ChirpStackManager& operator=(const ChirpStackManager&) = delete;

    // Opens the channel, creates the wrappers and resolves tenant and application (creating the
    // application, once across processes, when the tenant has none). Throws ChirpStackUnusable when the
    // URI or token is missing, ChirpStack cannot be reached or listed, there is no tenant, or no
    // application can be had; its one fatal line is written first.
    void init();
    // The first half of init: the channel and the wrappers, without a call. Throws ChirpStackUnusable
    // (NotConfigured, no line written) when the URI or token is missing.
    void open();
    // The second half of init, which a program that starts without ChirpStack repeats until it
    // succeeds: tenant and application resolved. Throws ChirpStackUnusable without writing its line.
    // Safe while other threads call the wrappers; the ids are set once, when both are known.
    void resolve();
    // Whether the channel and the wrappers are there.
    bool isOpen() const { return channel_ != nullptr; }
    // Whether tenant and application are known.
    bool resolved() const { return resolved_.load(); }
    // The ids an earlier run found, for the calls that need them until resolve succeeds (which
    // replaces them); nothing changes once resolved.
    void useKnownIds(const std::string& tenantId, const std::string& applicationId);
    // Sets the longest wait between two connection attempts of the channel; before open.
    void setMaxReconnectBackoff(std::chrono::milliseconds backoff) {
        settings_.maxReconnectBackoff = backoff;
    }

    // The deadline every call of the wrappers gets before it is sent; the channel's interceptor adds
    // "authorization: Bearer <token>" to each call.
    void prepareCall(grpc::ClientContext& context) const;
    std::chrono::milliseconds getCallTimeout() const {
        return std::chrono::milliseconds(callTimeoutMs_.load());
    }
    // Gives the calls prepared from now on another deadline, so that a test can connect with the ordinary
    // one and give a short one only to the call it is about.
    void setCallTimeoutForTesting(std::chrono::milliseconds timeout) { callTimeoutMs_ = timeout.count(); }
    // How every call of the wrappers ended: one that found ChirpStack silent (UNAVAILABLE,
    // DEADLINE_EXCEEDED) tells the listener, and is remembered on the calling thread (SilenceSeen).
    void noteOutcome(grpc::StatusCode code) const;
    // Told of each call that found ChirpStack silent, on the thread of the call.
    void setSilenceListener(std::function<void()> listener);
    // Whether a call of this thread found ChirpStack silent since the last ClearSilenceSeen of it.
    static bool SilenceSeen();
    static void ClearSilenceSeen();
    // The text with every occurrence of the token blanked out, for server texts that reach a log line.
    std::string withoutSecret(const std::string& text) const;

    TenantApi& getTenantApi() const;
    ApplicationApi& getApplicationApi() const;
    DeviceApi& getDeviceApi() const;
    DeviceProfileApi& getDeviceProfileApi() const;
    // Empty until resolved (or given by useKnownIds).
    std::string getTenantId() const;
    std::string getApplicationId() const;

    // False (with an ERROR line) also when ChirpStack gave no answer.
    bool deviceExists(const std::string& devEui) const;

    // Whether the channel is ready (state 2); tryToConnect starts connecting an idle channel.
    bool isReady(bool tryToConnect);
    // Waits up to timeoutMs, checking about once a second; 0 checks once.
    bool waitReady(int timeoutMs);

private:
    std::string resolveTenantId();
    std::string resolveApplicationId(const std::string& tenantId);
    void reportState(int state);

    const foundation::ConfManager* conf_ = nullptr;
    ChirpStackSettings settings_;
    std::atomic<std::int64_t> callTimeoutMs_;
    std::shared_ptr<logger::SubLoggerHelper> logger_;
    mutable std::mutex idsMutex_;  // the ids, written by resolve while other threads may read them
    std::string tenantId_;
    std::string applicationId_;
    std::atomic<bool> resolved_{false};
    mutable std::mutex silenceMutex_;
    std::function<void()> silenceListener_;
    std::shared_ptr<grpc::Channel> channel_;
    std::atomic<int> lastState_{-1};
    std::atomic<bool> stateKnown_{false};
    std::unique_ptr<TenantApi> tenantApi_;
    std::unique_ptr<ApplicationApi> applicationApi_;
    std::unique_ptr<DeviceProfileApi> deviceProfileApi_;
    std::unique_ptr<DeviceApi> deviceApi_;

    static std::mutex instanceMutex_;
    static std::unique_ptr<ChirpStackManager> instance_;
};

}  // namespace qim::bridge::core
