#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/application.pb.h"
#include "api/device.pb.h"
#include "api/device_profile.pb.h"
#include "api/tenant.pb.h"

namespace qim::testing {

// One call the stand-in received, as a test reads it back.
struct StandInCall {
    std::string method;                                        // "/api.DeviceService/Create"
    std::shared_ptr<const google::protobuf::Message> request;  // a copy of the request message
    std::vector<std::string> authorization;                    // every "authorization" value, in order
    bool completed = false;                                    // false while the call is still running
    grpc::StatusCode status = grpc::StatusCode::UNKNOWN;       // what the caller got, once completed
    std::string statusMessage;

    // The request as its concrete type, or null when it is another one.
    template <class T>
    const T* requestAs() const {
        return dynamic_cast<const T*>(request.get());
    }
};

// A ChirpStack v4 gRPC server for tests and the local run: the tenant, application, device and
// device-profile calls the gateway makes, on in-memory state, with ChirpStack's status codes. Every call
// must carry "authorization: Bearer <token>". Calls are journaled; a test can make a method fail or wait.
//
// Ids follow ChirpStack: tenant, application, profile and queue-item ids are UUIDs (generated when
// left empty), DevEUIs 16 hexadecimal digits; both are kept and answered in lower case. The seeding
// functions throw std::invalid_argument on a malformed id, a duplicate or an unknown parent.
class ChirpStackStandIn {
public:
    explicit ChirpStackStandIn(std::string token, std::string listenAddress = "127.0.0.1:0");
    ~ChirpStackStandIn();
    ChirpStackStandIn(const ChirpStackStandIn&) = delete;
    ChirpStackStandIn& operator=(const ChirpStackStandIn&) = delete;

    // Binds and starts serving; false when the address cannot be bound. The bound port is then port(),
    // and a start after a stop binds the same port again (the state is kept across them).
    bool start();
    // Ends delayed calls, then stops the server; safe to call twice.
    void stop();
    int port() const;
    // "127.0.0.1:<port>", the target a client connects to.
    std::string target() const;
    // The token later calls must carry.
    void setToken(std::string token);

    // State, seeded by tests (or by the program's seed file) and read back.
    std::string addTenant(api::Tenant tenant);
    std::string addApplication(api::Application application);
    std::string addDeviceProfile(api::DeviceProfile profile);
    void addDevice(api::Device device);
    // An update as ChirpStack's own interface makes it: the device replaced, its update time now.
    void changeDevice(api::Device device);
    void setDeviceKeys(api::DeviceKeys keys);
    void setDeviceActivation(api::DeviceActivation activation);
    std::string addQueueItem(api::DeviceQueueItem item);
    // Marks a device as heard now (what an uplink does in ChirpStack).
    void touchDevice(const std::string& devEui);
    // Empties the device's queue, as a sensor that took its downlinks does; no call is journaled.
    void emptyQueue(const std::string& devEui);
    // What an OTAA join does in ChirpStack: the device takes the JoinEUI of the join request and an
    // activation with the DevAddr; its update time stays as it was.
    void joinDevice(const std::string& devEui, const std::string& joinEui, const std::string& devAddr);
    // Seeds count devices of the application and profile with their keys, in one step (a benchmark's
    // thousand sensors): DevEUIs counting up from firstDevEui, each device named after its DevEUI, with
    // the JoinEUI of zeros, the tag "LOCATION" "seeded" and SeededAppKey as nwk_key. The DevEUIs in order.
    std::vector<std::string> addDevices(const std::string& applicationId, const std::string& profileId,
                                        std::size_t count, std::uint64_t firstDevEui = 0x70b3d57ed0000000ULL);
    // The AppKey addDevices gives a device: its DevEUI written twice.
    static std::string SeededAppKey(const std::string& devEui) { return devEui + devEui; }

    std::vector<api::Tenant> tenants() const;
    std::vector<api::Application> applications() const;
    std::vector<api::DeviceProfile> deviceProfiles() const;
    std::optional<api::DeviceProfile> deviceProfile(const std::string& id) const;
    std::vector<api::Device> devices() const;
    std::optional<api::Device> device(const std::string& devEui) const;
    std::optional<api::DeviceKeys> deviceKeys(const std::string& devEui) const;
    // Empty for an unknown device or one that has no activation (not joined).
    std::optional<api::DeviceActivation> deviceActivation(const std::string& devEui) const;
    std::vector<api::DeviceQueueItem> queue(const std::string& devEui) const;
    int devNonceFlushes(const std::string& devEui) const;

    // The call journal, oldest first.
    std::vector<StandInCall> journal() const;
    std::vector<StandInCall> calls(const std::string& method) const;
    std::size_t callCount(const std::string& method) const;
    void clearJournal();

    // Makes the next `times` calls of the method (all of them when negative) answer with the status,
    // before the token check and without touching the state.
    void injectStatus(const std::string& method, grpc::StatusCode code, std::string message, int times = -1);
    // The same for the calls whose request names one object by its "id" or "dev_eui" (letter case
    // ignored), or, when it has neither, whose message part names one so (an Enqueue's queue_item, a
    // Create's device); other calls of the method are answered as before.
    void injectStatusFor(const std::string& method, const std::string& objectId, grpc::StatusCode code,
                         std::string message, int times = -1);
    // Makes every call of the method wait this long before it is answered.
    void injectDelay(const std::string& method, std::chrono::milliseconds delay);
    // Runs hook for every call of the method once the stand-in has served it (state changed, journal
    // written) and before the caller gets the answer, outside the stand-in's lock: the hook may call the
    // stand-in. One hook per method, the last one set; cleared with the injections.
    void onServed(const std::string& method, std::function<void(const StandInCall&)> hook);
    void clearInjections();

    // Empties the state, the journal and the injections; the server keeps running on its port.
    void reset();

    struct Impl;  // defined with the services, the only place that sees the gRPC headers

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qim::testing
