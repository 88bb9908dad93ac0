/*
 * Serves ChirpStack's gRPC API from an in-memory StandInStore. Each service class only pairs a
 * method name with a store operation and hands both to Impl::handle, which does the journalling,
 * injected delays and errors, token check and hooks for all of them. The public methods seed, read
 * or disturb the same state while calls are being served, under the one mutex in Impl. A call
 * holds that mutex throughout, except while it waits out a delay and while its hook runs.
 */
#include "tools/chirpstack-standin/ChirpStackStandIn.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <mutex>

#include "api/application.grpc.pb.h"
#include "api/device.grpc.pb.h"
#include "api/device_profile.grpc.pb.h"
#include "api/tenant.grpc.pb.h"
#include "tools/chirpstack-standin/StandInStore.h"

namespace qim::testing {
namespace {

using google::protobuf::Empty;
using grpc::ServerContext;
using grpc::Status;

// What a test has set for one key of the injections map: an error, a delay or both. An error that
// is used up empties code but leaves the entry, so a delay set beside it goes on.
struct Injection {
    std::optional<grpc::StatusCode> code;
    std::string message;
    int times = -1;  // negative: until cleared
    std::chrono::milliseconds delay{0};
};

// The key of an injection for one object of a method; a plain method name for none.
std::string InjectionKey(const std::string& method, const std::string& objectId) {
    // For example "/api.DeviceService/Get" and "0102030405060708" give
    // "/api.DeviceService/Get#0102030405060708". injectStatusFor and handle must build the key
    // alike, or an injection is never found.
    return objectId.empty() ? method : method + "#" + objectId;
}

// The first non-empty text among the message's named string fields, in lower case; empty when none.
std::string FirstText(const google::protobuf::Message& message, std::initializer_list<const char*> names) {
    const auto* descriptor = message.GetDescriptor();
    for (const char* name : names) {
        // Looked up by reflection because the request types share no base with these fields; a
        // message without the field gives null and the next name is tried.
        const auto* field = descriptor->FindFieldByName(name);
        if (field != nullptr && field->type() == google::protobuf::FieldDescriptor::TYPE_STRING &&
            !field->is_repeated()) {
            std::string text = message.GetReflection()->GetString(message, field);
            // The cast to unsigned char is needed because tolower is undefined for negative
            // values. Lower case on both sides lets an id match however the client or the test
            // wrote it.
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!text.empty()) return text;
        }
    }
    return {};
}

// The object a request names: its own "id" or "dev_eui", or else the device ("dev_eui") or object
// ("id") that one of its message fields names: an Enqueue names its device in queue_item.dev_eui, beside
// the queue item's own id. Empty when none does.
std::string RequestObjectId(const google::protobuf::Message& request) {
    if (std::string id = FirstText(request, {"id", "dev_eui"}); !id.empty()) return id;
    const auto* descriptor = request.GetDescriptor();
    const auto* reflection = request.GetReflection();
    // Fields are tried in the order the message declares them. A device's Create request has no id
    // of its own, for instance, so the dev_eui inside its device field is the one returned.
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const auto* field = descriptor->field(i);
        if (field->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE || field->is_repeated() ||
            !reflection->HasField(request, field)) {
            continue;
        }
        const auto& part = reflection->GetMessage(request, field);
        if (std::string id = FirstText(part, {"dev_eui", "id"}); !id.empty()) return id;
    }
    return {};
}

}  // namespace

// The state shared by the gRPC threads, which come in through handle, and the test's threads,
// which come in through the public methods. It owns the services that refer back to it, so it must
// stay alive until the server has stopped.
struct ChirpStackStandIn::Impl {
    // Once the server runs, handle reads this and setToken replaces it with the mutex held.
    std::string token;
    std::string listenAddress;
    int port = 0;

    mutable std::mutex mutex;  // guards everything below
    // Signalled only by stop, to end injected delays early.
    std::condition_variable wake;
    bool stopping = false;
    StandInStore store;
    std::vector<StandInCall> journal;
    // Kept parallel to journal: the two are filled and cleared together, so the same index means
    // the same call in both.
    std::vector<std::uint64_t> journalSeq;  // call number of each journal entry
    // Never goes back, not even when the journal is cleared, so a call that is still waiting
    // cannot take a newer entry for its own.
    std::uint64_t nextSeq = 0;
    // Keyed by the method name alone, or by InjectionKey for one object of a method.
    std::map<std::string, Injection> injections;
    std::map<std::string, std::function<void(const StandInCall&)>> hooks;

    // start and stop use the server without holding the mutex, because running handlers need the
    // mutex to finish while Shutdown and Wait are waiting for them. The two must therefore not run
    // at the same time.
    std::unique_ptr<grpc::Server> server;
    // The server keeps plain pointers to these, so they may go only after it: start clears them
    // only when there is no server.
    std::vector<std::unique_ptr<grpc::Service>> services;

    // ChirpStack's API-token check: one "authorization" entry, "Bearer " + the token. A client that sends
    // the token twice is refused, so that no test passes with a doubled header.
    Status checkAuthorization(const std::vector<std::string>& values) const {
        if (values.empty()) return {grpc::StatusCode::UNAUTHENTICATED, "authorization header missing"};
        if (values.size() > 1) {
            return {grpc::StatusCode::UNAUTHENTICATED, "authorization header given more than once"};
        }
        const std::string prefix = "Bearer ";
        // rfind with position 0 tests only the start of the text. The match is exact, so "bearer
        // abc" is refused, while "Bearer abc" leaves "abc" to compare with the token.
        if (values.front().rfind(prefix, 0) != 0) {
            return {grpc::StatusCode::UNAUTHENTICATED, "authorization header must be of type Bearer"};
        }
        if (values.front().substr(prefix.size()) != token) {
            return {grpc::StatusCode::UNAUTHENTICATED, "invalid token"};
        }
        return Status::OK;
    }

    // Journals the call, applies what a test injected, checks the token, then runs the call on the state.
    template <class Req, class Fn>
    Status handle(ServerContext* ctx, const char* method, const Req& req, Fn&& fn) {
        // Client metadata is a multimap, so every "authorization" entry is collected for
        // checkAuthorization to count. The values are not null-terminated, hence the copy by
        // pointer and length.
        std::vector<std::string> auth;
        const auto range = ctx->client_metadata().equal_range("authorization");
        for (auto it = range.first; it != range.second; ++it)
            auth.emplace_back(it->second.data(), it->second.size());

        // Held from here to the end except during the delay and the hook, so store operations run
        // one at a time.
        std::unique_lock lock(mutex);
        // Identifies the journal entry later on; its index would not do, since the journal can be
        // cleared or grow while the lock is released.
        const std::uint64_t seq = nextSeq++;
        StandInCall call;
        call.method = method;
        // A copy, because the request belongs to gRPC and the journal outlives the call.
        call.request = std::make_shared<Req>(req);
        call.authorization = auth;
        // Entered before the delay, so a test can see a call that has arrived but is not answered
        // yet.
        journal.push_back(std::move(call));
        journalSeq.push_back(seq);

        Injection inj;
        // Delays are set per method only, so this one applies even when the error below is chosen
        // for a single object.
        if (auto it = injections.find(method); it != injections.end()) inj.delay = it->second.delay;
        // A status injected for the object the request names comes before one for the whole method.
        auto it = injections.find(InjectionKey(method, RequestObjectId(req)));
        // Falls back to the whole method when the object has no entry, or has one whose error is
        // used up.
        if (it == injections.end() || !it->second.code) it = injections.find(method);
        if (it != injections.end() && it->second.code) {
            inj.code = it->second.code;
            inj.message = it->second.message;
            // With times = 2 the first call leaves 1 and the second leaves 0 and removes the
            // error; a negative count is never touched. The use is counted before the delay, so a
            // call cancelled while it waits has still spent one.
            if (it->second.times > 0 && --it->second.times == 0) it->second.code.reset();
        }

        if (inj.delay.count() > 0) {
            // Waits in small steps so that a caller giving up or the server stopping ends the wait.
            const auto until = std::chrono::steady_clock::now() + inj.delay;
            // All three conditions are checked again after each step, because the mutex was free
            // in between and cancellation does not signal wake.
            while (!stopping && !ctx->IsCancelled() && std::chrono::steady_clock::now() < until) {
                // Releases the mutex while it sleeps, so other calls and the test's own methods go
                // on during the delay. A 25 ms delay is waited in steps of about 10, 10 and 5 ms.
                wake.wait_until(
                    lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
            }
        }

        Status status;
        // The order decides which answer wins: stopping, then cancellation, then the injected
        // error, then the token, and the store last. An injected error is thus returned even to a
        // client with a wrong token, and a refused call never changes the store.
        if (stopping) {
            status = Status(grpc::StatusCode::UNAVAILABLE, "server is stopping");
        } else if (ctx->IsCancelled()) {
            status = Status(grpc::StatusCode::CANCELLED, "call cancelled by the caller");
        } else if (inj.code) {
            status = Status(*inj.code, inj.message);
        } else if (auto auth_status = checkAuthorization(auth); !auth_status.ok()) {
            status = auth_status;
        } else {
            status = fn();
        }

        std::optional<StandInCall> served;
        // Searched from the newest entry back, as the call's own is most likely near the end. If
        // the journal was cleared during the delay nothing matches, served stays empty and the
        // hook is not run.
        for (size_t i = journal.size(); i-- > 0;) {
            if (journalSeq[i] == seq) {
                journal[i].completed = true;
                journal[i].status = status.error_code();
                journal[i].statusMessage = status.error_message();
                served = journal[i];
                break;
            }
        }
        if (const auto hook = hooks.find(method); hook != hooks.end() && served) {
            const auto run = hook->second;
            lock.unlock();
            run(*served);
        }
        return status;
    }
};

namespace {

using Impl = ChirpStackStandIn::Impl;

class TenantServiceImpl final : public api::TenantService::Service {
public:
    explicit TenantServiceImpl(Impl& impl) : impl_(impl) {}
    Status List(ServerContext* ctx, const api::ListTenantsRequest* req,
                api::ListTenantsResponse* resp) override {
        // This full method name is the key for the journal, injections and hooks, so tests must
        // pass exactly the same text. The lambda may capture by reference because handle runs it,
        // if at all, before returning.
        return impl_.handle(ctx, "/api.TenantService/List", *req,
                            [&] { return impl_.store.listTenants(*req, *resp); });
    }

private:
    Impl& impl_;
};

class ApplicationServiceImpl final : public api::ApplicationService::Service {
public:
    explicit ApplicationServiceImpl(Impl& impl) : impl_(impl) {}
    Status Create(ServerContext* ctx, const api::CreateApplicationRequest* req,
                  api::CreateApplicationResponse* resp) override {
        return impl_.handle(ctx, "/api.ApplicationService/Create", *req,
                            [&] { return impl_.store.createApplication(*req, *resp); });
    }
    Status List(ServerContext* ctx, const api::ListApplicationsRequest* req,
                api::ListApplicationsResponse* resp) override {
        return impl_.handle(ctx, "/api.ApplicationService/List", *req,
                            [&] { return impl_.store.listApplications(*req, *resp); });
    }

private:
    Impl& impl_;
};

// Operations that answer with Empty leave that argument unnamed: the status is their whole result,
// so the store is given only the request.
class DeviceServiceImpl final : public api::DeviceService::Service {
public:
    explicit DeviceServiceImpl(Impl& impl) : impl_(impl) {}
    Status Create(ServerContext* ctx, const api::CreateDeviceRequest* req, Empty*) override {
        return impl_.handle(ctx, "/api.DeviceService/Create", *req,
                            [&] { return impl_.store.createDevice(*req); });
    }
    Status Get(ServerContext* ctx, const api::GetDeviceRequest* req, api::GetDeviceResponse* resp) override {
        return impl_.handle(ctx, "/api.DeviceService/Get", *req,
                            [&] { return impl_.store.getDevice(*req, *resp); });
    }
    Status Update(ServerContext* ctx, const api::UpdateDeviceRequest* req, Empty*) override {
        return impl_.handle(ctx, "/api.DeviceService/Update", *req,
                            [&] { return impl_.store.updateDevice(*req); });
    }
    Status Delete(ServerContext* ctx, const api::DeleteDeviceRequest* req, Empty*) override {
        return impl_.handle(ctx, "/api.DeviceService/Delete", *req,
                            [&] { return impl_.store.deleteDevice(*req); });
    }
    Status List(ServerContext* ctx, const api::ListDevicesRequest* req,
                api::ListDevicesResponse* resp) override {
        return impl_.handle(ctx, "/api.DeviceService/List", *req,
                            [&] { return impl_.store.listDevices(*req, *resp); });
    }
    Status CreateKeys(ServerContext* ctx, const api::CreateDeviceKeysRequest* req, Empty*) override {
        return impl_.handle(ctx, "/api.DeviceService/CreateKeys", *req,
                            [&] { return impl_.store.createDeviceKeys(*req); });
    }
    Status GetKeys(ServerContext* ctx, const api::GetDeviceKeysRequest* req,
                   api::GetDeviceKeysResponse* resp) override {
        return impl_.handle(ctx, "/api.DeviceService/GetKeys", *req,
                            [&] { return impl_.store.getDeviceKeys(*req, *resp); });
    }
    Status UpdateKeys(ServerContext* ctx, const api::UpdateDeviceKeysRequest* req, Empty*) override {
        return impl_.handle(ctx, "/api.DeviceService/UpdateKeys", *req,
                            [&] { return impl_.store.updateDeviceKeys(*req); });
    }
    Status DeleteKeys(ServerContext* ctx, const api::DeleteDeviceKeysRequest* req, Empty*) override {
        return impl_.handle(ctx, "/api.DeviceService/DeleteKeys", *req,
                            [&] { return impl_.store.deleteDeviceKeys(*req); });
    }
    Status FlushDevNonces(ServerContext* ctx, const api::FlushDevNoncesRequest* req, Empty*) override {
        return impl_.handle(ctx, "/api.DeviceService/FlushDevNonces", *req,
                            [&] { return impl_.store.flushDevNonces(*req); });
    }
    Status Activate(ServerContext* ctx, const api::ActivateDeviceRequest* req, Empty*) override {
        return impl_.handle(ctx, "/api.DeviceService/Activate", *req,
                            [&] { return impl_.store.activateDevice(*req); });
    }
    Status GetActivation(ServerContext* ctx, const api::GetDeviceActivationRequest* req,
                         api::GetDeviceActivationResponse* resp) override {
        return impl_.handle(ctx, "/api.DeviceService/GetActivation", *req,
                            [&] { return impl_.store.getDeviceActivation(*req, *resp); });
    }
    Status Enqueue(ServerContext* ctx, const api::EnqueueDeviceQueueItemRequest* req,
                   api::EnqueueDeviceQueueItemResponse* resp) override {
        return impl_.handle(ctx, "/api.DeviceService/Enqueue", *req,
                            [&] { return impl_.store.enqueue(*req, *resp); });
    }
    Status FlushQueue(ServerContext* ctx, const api::FlushDeviceQueueRequest* req, Empty*) override {
        return impl_.handle(ctx, "/api.DeviceService/FlushQueue", *req,
                            [&] { return impl_.store.flushQueue(*req); });
    }
    Status GetQueue(ServerContext* ctx, const api::GetDeviceQueueItemsRequest* req,
                    api::GetDeviceQueueItemsResponse* resp) override {
        return impl_.handle(ctx, "/api.DeviceService/GetQueue", *req,
                            [&] { return impl_.store.getQueue(*req, *resp); });
    }

private:
    Impl& impl_;
};

// An error injected for one profile id reaches Get and Delete through the request's own id, and
// Update through the id inside its profile. List names no profile, so only an error for the whole
// method applies to it.
class DeviceProfileServiceImpl final : public api::DeviceProfileService::Service {
public:
    explicit DeviceProfileServiceImpl(Impl& impl) : impl_(impl) {}
    Status Create(ServerContext* ctx, const api::CreateDeviceProfileRequest* req,
                  api::CreateDeviceProfileResponse* resp) override {
        return impl_.handle(ctx, "/api.DeviceProfileService/Create", *req,
                            [&] { return impl_.store.createDeviceProfile(*req, *resp); });
    }
    Status Get(ServerContext* ctx, const api::GetDeviceProfileRequest* req,
               api::GetDeviceProfileResponse* resp) override {
        return impl_.handle(ctx, "/api.DeviceProfileService/Get", *req,
                            [&] { return impl_.store.getDeviceProfile(*req, *resp); });
    }
    Status Update(ServerContext* ctx, const api::UpdateDeviceProfileRequest* req, Empty*) override {
        return impl_.handle(ctx, "/api.DeviceProfileService/Update", *req,
                            [&] { return impl_.store.updateDeviceProfile(*req); });
    }
    Status Delete(ServerContext* ctx, const api::DeleteDeviceProfileRequest* req, Empty*) override {
        return impl_.handle(ctx, "/api.DeviceProfileService/Delete", *req,
                            [&] { return impl_.store.deleteDeviceProfile(*req); });
    }
    Status List(ServerContext* ctx, const api::ListDeviceProfilesRequest* req,
                api::ListDeviceProfilesResponse* resp) override {
        return impl_.handle(ctx, "/api.DeviceProfileService/List", *req,
                            [&] { return impl_.store.listDeviceProfiles(*req, *resp); });
    }

private:
    Impl& impl_;
};

}  // namespace

// Only stores the settings; nothing listens until start.
ChirpStackStandIn::ChirpStackStandIn(std::string token, std::string listenAddress)
    : impl_(std::make_unique<Impl>()) {
    impl_->token = std::move(token);
    impl_->listenAddress = std::move(listenAddress);
}

// Stops while impl_ still exists, because handlers in progress use it to the end.
ChirpStackStandIn::~ChirpStackStandIn() { stop(); }

bool ChirpStackStandIn::start() {
    // A second start while running succeeds without binding again.
    if (impl_->server) return true;
    {
        std::lock_guard lock(impl_->mutex);
        // Still true after an earlier stop, and every call would then be answered UNAVAILABLE.
        impl_->stopping = false;
    }
    // Only the services are made anew. The store, journal and injections live in Impl and survive
    // a stop and start.
    impl_->services.clear();
    impl_->services.push_back(std::make_unique<TenantServiceImpl>(*impl_));
    impl_->services.push_back(std::make_unique<ApplicationServiceImpl>(*impl_));
    impl_->services.push_back(std::make_unique<DeviceServiceImpl>(*impl_));
    impl_->services.push_back(std::make_unique<DeviceProfileServiceImpl>(*impl_));

    grpc::ServerBuilder builder;
    int boundPort = 0;
    // boundPort is filled in by BuildAndStart, so it says nothing before that call; it stays 0
    // when the address could not be bound.
    builder.AddListeningPort(impl_->listenAddress, grpc::InsecureServerCredentials(), &boundPort);
    for (auto& service : impl_->services) builder.RegisterService(service.get());
    impl_->server = builder.BuildAndStart();
    if (!impl_->server || boundPort == 0) {
        impl_->server.reset();
        return false;
    }
    // Kept after stop, so target goes on naming the same address while the server is away.
    impl_->port = boundPort;
    // A start after a stop takes the same port again, as a ChirpStack that comes back does.
    const std::string anyPort = ":0";
    const std::string& address = impl_->listenAddress;
    if (address.size() > anyPort.size() &&
        address.compare(address.size() - anyPort.size(), anyPort.size(), anyPort) == 0) {
        impl_->listenAddress = address.substr(0, address.size() - 1) + std::to_string(boundPort);
    }
    return true;
}

// Must not be called from an onServed hook: Wait lasts until the handlers are done, and the one
// running the hook would be waiting for itself.
void ChirpStackStandIn::stop() {
    if (!impl_->server) return;
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex so that a call about to wait either sees the flag or is already
        // waiting when wake is signalled.
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    // Calls in progress get up to two seconds to finish before gRPC cancels them.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server->Wait();
    impl_->server.reset();
}

int ChirpStackStandIn::port() const { return impl_->port; }

// Names the loopback address whatever host listenAddress has, and port 0 until a start has
// succeeded.
std::string ChirpStackStandIn::target() const { return "127.0.0.1:" + std::to_string(impl_->port); }

// Counts for calls already waiting out a delay too, since handle checks the token after the wait.
void ChirpStackStandIn::setToken(std::string token) {
    std::lock_guard lock(impl_->mutex);
    impl_->token = std::move(token);
}

namespace {

// Runs one store operation under the stand-in's lock.
template <class Fn>
auto WithStore(Impl& impl, Fn&& fn) {
    std::lock_guard lock(impl.mutex);
    return fn(impl.store);
}

}  // namespace

// This and the other seeding methods go straight to the store, past handle: they leave no journal
// entry, need no token and meet no injected error or delay.
std::string ChirpStackStandIn::addTenant(api::Tenant tenant) {
    return WithStore(*impl_, [&](StandInStore& s) { return s.addTenant(std::move(tenant)); });
}
std::string ChirpStackStandIn::addApplication(api::Application application) {
    return WithStore(*impl_, [&](StandInStore& s) { return s.addApplication(std::move(application)); });
}
std::string ChirpStackStandIn::addDeviceProfile(api::DeviceProfile profile) {
    return WithStore(*impl_, [&](StandInStore& s) { return s.addDeviceProfile(std::move(profile)); });
}
void ChirpStackStandIn::addDevice(api::Device device) {
    return WithStore(*impl_, [&](StandInStore& s) { return s.addDevice(std::move(device)); });
}
void ChirpStackStandIn::changeDevice(api::Device device) {
    return WithStore(*impl_, [&](StandInStore& s) { return s.changeDevice(std::move(device)); });
}
void ChirpStackStandIn::setDeviceKeys(api::DeviceKeys keys) {
    return WithStore(*impl_, [&](StandInStore& s) { return s.setDeviceKeys(std::move(keys)); });
}
void ChirpStackStandIn::setDeviceActivation(api::DeviceActivation activation) {
    return WithStore(*impl_, [&](StandInStore& s) { return s.setDeviceActivation(std::move(activation)); });
}
std::string ChirpStackStandIn::addQueueItem(api::DeviceQueueItem item) {
    return WithStore(*impl_, [&](StandInStore& s) { return s.addQueueItem(std::move(item)); });
}
void ChirpStackStandIn::joinDevice(const std::string& devEui, const std::string& joinEui,
                                   const std::string& devAddr) {
    return WithStore(*impl_, [&](StandInStore& s) { return s.joinDevice(devEui, joinEui, devAddr); });
}

void ChirpStackStandIn::touchDevice(const std::string& devEui) {
    return WithStore(*impl_, [&](StandInStore& s) { return s.touchDevice(devEui); });
}
// Uses the same store operation as the FlushQueue call but drops its status, so the caller is not
// told whether it succeeded.
void ChirpStackStandIn::emptyQueue(const std::string& devEui) {
    api::FlushDeviceQueueRequest request;
    request.set_dev_eui(devEui);
    WithStore(*impl_, [&](StandInStore& s) { return s.flushQueue(request); });
}
std::vector<std::string> ChirpStackStandIn::addDevices(const std::string& applicationId,
                                                       const std::string& profileId, std::size_t count,
                                                       std::uint64_t firstDevEui) {
    // The whole batch is added under one lock, so a List call sees either none or all of the
    // devices.
    return WithStore(*impl_, [&](StandInStore& s) {
        std::vector<std::string> devEuis;
        devEuis.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Room for 16 hex digits and the terminating null.
            char eui[17];
            // Zero-padded lower-case hex: a firstDevEui of 16 gives "0000000000000010", then
            // "0000000000000011". The sum is unsigned, so it wraps to zero past the largest 64-bit
            // value.
            std::snprintf(eui, sizeof eui, "%016llx", static_cast<unsigned long long>(firstDevEui + i));
            api::Device device;
            device.set_dev_eui(eui);
            device.set_name(eui);
            device.set_application_id(applicationId);
            device.set_device_profile_id(profileId);
            device.set_join_eui("0000000000000000");
            (*device.mutable_tags())["LOCATION"] = "seeded";
            s.addDevice(device);
            api::DeviceKeys keys;
            keys.set_dev_eui(eui);
            // ChirpStack keeps the AppKey of a LoRaWAN 1.0.x device in nwk_key, so app_key is left
            // unset.
            keys.set_nwk_key(SeededAppKey(eui));
            s.setDeviceKeys(keys);
            devEuis.emplace_back(eui);
        }
        return devEuis;
    });
}
// The readers from here on each return a snapshot taken under the lock. Two of them called in a
// row may show different moments if calls are served in between.
std::vector<api::Tenant> ChirpStackStandIn::tenants() const {
    return WithStore(*impl_, [&](StandInStore& s) { return s.tenants(); });
}
std::vector<api::Application> ChirpStackStandIn::applications() const {
    return WithStore(*impl_, [&](StandInStore& s) { return s.applications(); });
}
std::vector<api::DeviceProfile> ChirpStackStandIn::deviceProfiles() const {
    return WithStore(*impl_, [&](StandInStore& s) { return s.deviceProfiles(); });
}
std::optional<api::DeviceProfile> ChirpStackStandIn::deviceProfile(const std::string& id) const {
    return WithStore(*impl_, [&](StandInStore& s) { return s.deviceProfile(id); });
}
std::vector<api::Device> ChirpStackStandIn::devices() const {
    return WithStore(*impl_, [&](StandInStore& s) { return s.devices(); });
}
std::optional<api::Device> ChirpStackStandIn::device(const std::string& devEui) const {
    return WithStore(*impl_, [&](StandInStore& s) { return s.device(devEui); });
}
std::optional<api::DeviceKeys> ChirpStackStandIn::deviceKeys(const std::string& devEui) const {
    return WithStore(*impl_, [&](StandInStore& s) { return s.deviceKeys(devEui); });
}

std::optional<api::DeviceActivation> ChirpStackStandIn::deviceActivation(const std::string& devEui) const {
    return WithStore(*impl_, [&](StandInStore& s) { return s.deviceActivation(devEui); });
}
std::vector<api::DeviceQueueItem> ChirpStackStandIn::queue(const std::string& devEui) const {
    return WithStore(*impl_, [&](StandInStore& s) { return s.queue(devEui); });
}
int ChirpStackStandIn::devNonceFlushes(const std::string& devEui) const {
    return WithStore(*impl_, [&](StandInStore& s) { return s.devNonceFlushes(devEui); });
}

// Includes calls that are still waiting, whose completed flag is not set yet. The copied entries
// share their request messages with the journal.
std::vector<StandInCall> ChirpStackStandIn::journal() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->journal;
}

std::vector<StandInCall> ChirpStackStandIn::calls(const std::string& method) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<StandInCall> out;
    for (const auto& call : impl_->journal) {
        // Compares the full name, such as "/api.DeviceService/Create", and keeps the order of
        // arrival.
        if (call.method == method) out.push_back(call);
    }
    return out;
}

// Counts refused and unfinished calls as well as served ones; a misspelt name simply gives 0.
std::size_t ChirpStackStandIn::callCount(const std::string& method) const { return calls(method).size(); }

// A call still in progress is forgotten too: it gets its answer, but its hook will not run.
void ChirpStackStandIn::clearJournal() {
    std::lock_guard lock(impl_->mutex);
    impl_->journal.clear();
    impl_->journalSeq.clear();
}

void ChirpStackStandIn::injectStatus(const std::string& method, grpc::StatusCode code, std::string message,
                                     int times) {
    std::lock_guard lock(impl_->mutex);
    // Reuses an existing entry, so a delay set earlier for the method stays in force.
    auto& inj = impl_->injections[method];
    inj.code = code;
    inj.message = std::move(message);
    inj.times = times;
    // Zero times withdraws an earlier error without touching the delay.
    if (times == 0) inj.code.reset();
}

void ChirpStackStandIn::injectStatusFor(const std::string& method, const std::string& objectId,
                                        grpc::StatusCode code, std::string message, int times) {
    std::string id = objectId;
    // RequestObjectId gives ids in lower case, so an id stored in upper case would never match.
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Without an id the key would be the method's own. This returns before the lock is taken,
    // because injectStatus takes it itself.
    if (id.empty()) return injectStatus(method, code, std::move(message), times);
    std::lock_guard lock(impl_->mutex);
    auto& inj = impl_->injections[InjectionKey(method, id)];
    inj.code = code;
    inj.message = std::move(message);
    inj.times = times;
    if (times == 0) inj.code.reset();
}

// Adds to whatever error the method has; a delay of zero removes it. Calls already waiting keep
// the delay they read on arrival.
void ChirpStackStandIn::injectDelay(const std::string& method, std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->injections[method].delay = delay;
}

// One hook per method: a later one replaces the earlier. It runs on the gRPC thread that serves
// the call, for refused calls as well as successful ones.
void ChirpStackStandIn::onServed(const std::string& method, std::function<void(const StandInCall&)> hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->hooks[method] = std::move(hook);
}

// Removes delays and hooks along with the errors. A call that has already picked up its delay or
// error still carries it out.
void ChirpStackStandIn::clearInjections() {
    std::lock_guard lock(impl_->mutex);
    impl_->injections.clear();
    impl_->hooks.clear();
}

// Leaves the token, the port and a running server as they are. nextSeq also goes on counting, so a
// call begun before the reset cannot complete an entry made after it.
void ChirpStackStandIn::reset() {
    std::lock_guard lock(impl_->mutex);
    impl_->store.clear();
    impl_->journal.clear();
    impl_->journalSeq.clear();
    impl_->injections.clear();
    impl_->hooks.clear();
}

}  // namespace qim::testing
