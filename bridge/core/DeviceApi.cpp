/*
 * Reads and changes ChirpStack's devices, their keys, activations and downlink queues over gRPC. A
 * method fills a request and hands it to Impl, whose base class sets the deadline, notes the
 * outcome for the connection and, when given a failure text, logs a failed call. The status then
 * becomes an empty optional, a bool or the gRPC code, so a refused or unanswered call reaches the
 * caller as a value. Listing and counting take the application id from the connection, so that id
 * has to be known first. The batch methods run their calls concurrently but return only when the
 * last has ended.
 */
#include "bridge/core/DeviceApi.h"

#include <google/protobuf/empty.pb.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "api/device.grpc.pb.h"
#include "bridge/core/ChirpStackManager.h"
#include "bridge/core/ChirpStackServiceClient.h"
#include "bridge/model/DevEui.h"

namespace qim::bridge::core {

// The inherited constructors take the stub, sub-logger, connection and failure style as they are,
// so what is added here is only what several DeviceApi methods share.
struct DeviceApi::Impl : ChirpStackServiceClient<api::DeviceService::Stub> {
    using ChirpStackServiceClient::ChirpStackServiceClient;

    // The GetKeys answers of the DevEUIs, concurrently, nothing logged.
    std::vector<std::pair<grpc::Status, api::GetDeviceKeysResponse>> eachKeys(
        const std::vector<std::string>& devEuis, std::size_t maxInFlight) const {
        // Sized once and filled by index, so request i belongs to devEuis[i]; callEach keeps that
        // order in its answers. The calls get pointers into this vector, which stays valid because
        // callEach blocks until none is in flight.
        std::vector<api::GetDeviceKeysRequest> requests(devEuis.size());
        for (std::size_t i = 0; i < devEuis.size(); ++i) {
            requests[i].set_dev_eui(devEuis[i]);
        }
        // Request and Response are named because Response appears in no argument and so cannot be
        // deduced.
        return callEach<api::GetDeviceKeysRequest, api::GetDeviceKeysResponse>(
            requests, maxInFlight, [](auto& stub, auto* context, auto* request, auto* response, auto done) {
                stub.async()->GetKeys(context, request, response, std::move(done));
            });
    }
};

// The true puts the gRPC code in front of a failure line, as in "[gRPC status: 14] Failed to get
// devices: ". ERROR is the level for ordinary failures; the base class lowers NOT_FOUND and
// INVALID_ARGUMENT to WARN and a call cancelled by a stop to INFO.
DeviceApi::DeviceApi(std::shared_ptr<grpc::Channel> channel, const foundation::AbsLogger& parentLogger,
                     const ChirpStackManager& connection)
    : impl_(new Impl(api::DeviceService::NewStub(channel), parentLogger.createSubLogger("deviceApi", 0),
                     connection, {foundation::LogLevel::ERROR, true})) {}

// Defaulted here because Impl is a complete type only from this point on, which deleting it
// requires.
DeviceApi::~DeviceApi() = default;

std::optional<uint16_t> DeviceApi::getDevicesCount() const {
    api::ListDevicesRequest request;
    // Only the total is read below, so no device rows are asked for.
    request.set_limit(0);
    request.set_application_id(impl_->connection().getApplicationId());
    api::ListDevicesResponse response;
    const auto status =
        impl_->call(&api::DeviceService::Stub::List, request, response, "Failed to get devices count: ");
    if (!status.ok()) {
        // Nothing means the count is unknown, which a caller must keep apart from a count of 0.
        return std::nullopt;
    }
    // The total is narrowed to 16 bits, so the result is exact up to 65535.
    return static_cast<uint16_t>(response.total_count());
}

// One page of the application's devices. With limit 100 and offset 200 it holds the 201st to the
// 300th device in DevEUI order.
std::optional<api::ListDevicesResponse> DeviceApi::getDevices(
    uint32_t limit, uint32_t offset, const std::optional<std::string>& deviceProfileId) const {
    api::ListDevicesRequest request;
    request.set_limit(limit);
    request.set_offset(offset);
    request.set_application_id(impl_->connection().getApplicationId());
    // Consecutive pages fit together only if each call sorts alike; with a varying order a device
    // could show up on two pages or on none.
    request.set_order_by(api::ListDevicesRequest::DEV_EUI);
    request.set_order_by_desc(false);
    // Left unset, the field filters nothing and devices of all profiles are listed.
    if (deviceProfileId) {
        request.set_device_profile_id(*deviceProfileId);
    }
    impl_->traceRequest("ListDevicesRequest", request);
    api::ListDevicesResponse response;
    const auto status =
        impl_->call(&api::DeviceService::Stub::List, request, response, "Failed to get devices: ");
    if (!status.ok()) {
        return std::nullopt;
    }
    // Rewritten in place, so the rows carry DevEUIs in the same form as the answers of getDevice
    // and getEachDevice.
    for (auto& item : *response.mutable_result()) {
        item.set_dev_eui(model::NormalizedDevEui(item.dev_eui()));
    }
    return response;
}

// Sends the same limit of 0 as getDevicesCount, but narrowed to one profile and with the whole
// response handed back.
std::optional<api::ListDevicesResponse> DeviceApi::getDevicesByProfile(
    const std::string& deviceProfileId) const {
    return getDevices(0, 0, deviceProfileId);
}

// The code tells a caller why the optional is empty: NOT_FOUND for an unknown device, UNAVAILABLE
// or DEADLINE_EXCEEDED for a silent server. Either way the failure has been through the log
// already; deviceExists asks the same without logging NOT_FOUND.
std::pair<std::optional<api::GetDeviceResponse>, grpc::StatusCode> DeviceApi::getDevice(
    const std::string& devEui) const {
    api::GetDeviceRequest request;
    request.set_dev_eui(devEui);
    api::GetDeviceResponse response;
    const auto status =
        impl_->call(&api::DeviceService::Stub::Get, request, response, "Failed to get device data: ");
    if (!status.ok()) {
        return {std::nullopt, status.error_code()};
    }
    // Checked first because mutable_device() creates the message when it is absent, and an answer
    // without a device would then look like one with an empty device.
    if (response.has_device()) {
        response.mutable_device()->set_dev_eui(model::NormalizedDevEui(response.device().dev_eui()));
    }
    return {response, status.error_code()};
}

// Result i belongs to devEuis[i]. One failed call empties only its own entry, and an empty input
// gives an empty result without a call.
std::vector<std::pair<std::optional<api::GetDeviceResponse>, grpc::StatusCode>> DeviceApi::getEachDevice(
    const std::vector<std::string>& devEuis) const {
    std::vector<api::GetDeviceRequest> requests(devEuis.size());
    for (std::size_t i = 0; i < devEuis.size(); ++i) {
        requests[i].set_dev_eui(devEuis[i]);
    }
    auto answers = impl_->callEach<api::GetDeviceRequest, api::GetDeviceResponse>(
        requests, kCallsInFlight, [](auto& stub, auto* context, auto* request, auto* response, auto done) {
            stub.async()->Get(context, request, response, std::move(done));
        });
    std::vector<std::pair<std::optional<api::GetDeviceResponse>, grpc::StatusCode>> result;
    result.reserve(answers.size());
    for (auto& [status, response] : answers) {
        if (!status.ok()) {
            // callEach logs nothing itself, so each failure is told here, in the words getDevice
            // uses.
            impl_->logFailure(status, "Failed to get device data: ");
            result.emplace_back(std::nullopt, status.error_code());
            continue;
        }
        if (response.has_device()) {
            response.mutable_device()->set_dev_eui(model::NormalizedDevEui(response.device().dev_eui()));
        }
        result.emplace_back(std::move(response), status.error_code());
    }
    return result;
}

// Drops the status codes: a device without keys and a server that gave no answer both leave an
// empty entry, and both are logged as failures. Use lookUpEachDeviceKeys where the difference
// matters.
std::vector<std::optional<api::GetDeviceKeysResponse>> DeviceApi::getEachDeviceKeys(
    const std::vector<std::string>& devEuis) const {
    return impl_->answersOrNothing(impl_->eachKeys(devEuis, kCallsInFlight), "Failed to get device keys: ");
}

// For three devices, one with keys, one without and one whose call timed out, the result is {keys,
// OK}, {nothing, NOT_FOUND}, {nothing, DEADLINE_EXCEEDED}, and only the third is handed to the
// log.
std::vector<std::pair<std::optional<api::DeviceKeys>, grpc::StatusCode>> DeviceApi::lookUpEachDeviceKeys(
    const std::vector<std::string>& devEuis) const {
    auto answers = impl_->eachKeys(devEuis, kCallsInFlight);
    std::vector<std::pair<std::optional<api::DeviceKeys>, grpc::StatusCode>> result;
    result.reserve(answers.size());
    for (auto& [status, response] : answers) {
        // Having no keys can arrive as an error status or as an OK answer with the field unset;
        // both become NOT_FOUND, so OK comes only with keys. Tested before the general failure
        // branch, which would otherwise log it.
        if (status.error_code() == grpc::StatusCode::NOT_FOUND ||
            (status.ok() && !response.has_device_keys())) {
            result.emplace_back(std::nullopt, grpc::StatusCode::NOT_FOUND);
        } else if (!status.ok()) {
            impl_->logFailure(status, "Failed to get device keys: ");
            result.emplace_back(std::nullopt, status.error_code());
        } else {
            result.emplace_back(std::move(*response.mutable_device_keys()), grpc::StatusCode::OK);
        }
    }
    return result;
}

// Three answers: true, false, and nothing when the question could not be settled. Testing only for
// a value would take a false for an existing device.
std::optional<bool> DeviceApi::deviceExists(const std::string& devEui) const {
    api::GetDeviceRequest request;
    request.set_dev_eui(devEui);
    api::GetDeviceResponse response;
    // The overload without a failure text, since NOT_FOUND is an ordinary answer here and deserves
    // no log line. Other failures are logged by hand below.
    const auto status = impl_->call(&api::DeviceService::Stub::Get, request, response);
    if (status.error_code() == grpc::StatusCode::NOT_FOUND) {
        return false;
    }
    if (!status.ok()) {
        impl_->logFailure(status, "Failed to get device data: ");
        return std::nullopt;
    }
    return response.has_device();
}

// The code is returned untouched, so the caller can tell a refusal by the server from a server
// that did not answer; the failure line is already written.
grpc::StatusCode DeviceApi::createDevice(const api::Device& device) const {
    api::CreateDeviceRequest request;
    *request.mutable_device() = device;
    google::protobuf::Empty response;
    const auto status =
        impl_->call(&api::DeviceService::Stub::Create, request, response, "Failed to create device: ");
    return status.error_code();
}

// False covers every failure alike; only the log line holds the cause.
bool DeviceApi::updateDevice(const api::Device& device) const {
    api::UpdateDeviceRequest request;
    *request.mutable_device() = device;
    google::protobuf::Empty response;
    const auto status =
        impl_->call(&api::DeviceService::Stub::Update, request, response, "Failed to update device: ");
    if (!status.ok()) {
        return false;
    }
    return true;
}

// Deleting an unknown device comes back as NOT_FOUND, which a caller that only wants it gone may
// count as done.
grpc::StatusCode DeviceApi::deleteDevice(const std::string& devEui) const {
    api::DeleteDeviceRequest request;
    request.set_dev_eui(devEui);
    google::protobuf::Empty response;
    const auto status =
        impl_->call(&api::DeviceService::Stub::Delete, request, response, "Failed to delete device: ");
    return status.error_code();
}

grpc::StatusCode DeviceApi::createDeviceKeys(const api::DeviceKeys& keys) const {
    api::CreateDeviceKeysRequest request;
    *request.mutable_device_keys() = keys;
    google::protobuf::Empty response;
    const auto status = impl_->call(&api::DeviceService::Stub::CreateKeys, request, response,
                                    "Failed to create device keys data: ");
    return status.error_code();
}

// A value means the call succeeded, not that keys exist: the response may have has_device_keys()
// false. lookUpDeviceKeys makes that check.
std::optional<api::GetDeviceKeysResponse> DeviceApi::getDeviceKeys(const std::string& devEui) const {
    api::GetDeviceKeysRequest request;
    request.set_dev_eui(devEui);
    api::GetDeviceKeysResponse response;
    const auto status =
        impl_->call(&api::DeviceService::Stub::GetKeys, request, response, "Failed to get device keys: ");
    if (!status.ok()) {
        return std::nullopt;
    }
    return response;
}

// The single-device form of lookUpEachDeviceKeys, with the same rule: OK comes only together with
// keys, and missing keys are not logged.
std::pair<std::optional<api::DeviceKeys>, grpc::StatusCode> DeviceApi::lookUpDeviceKeys(
    const std::string& devEui) const {
    api::GetDeviceKeysRequest request;
    request.set_dev_eui(devEui);
    api::GetDeviceKeysResponse response;
    const auto status = impl_->call(&api::DeviceService::Stub::GetKeys, request, response);
    if (status.error_code() == grpc::StatusCode::NOT_FOUND) {
        return {std::nullopt, status.error_code()};
    }
    if (!status.ok()) {
        impl_->logFailure(status, "Failed to get device keys: ");
        return {std::nullopt, status.error_code()};
    }
    // The call succeeded but brought no keys, so its OK is replaced; passing it on would pair an
    // empty optional with success.
    if (!response.has_device_keys()) {
        return {std::nullopt, grpc::StatusCode::NOT_FOUND};
    }
    return {response.device_keys(), status.error_code()};
}

// Two calls, not one transaction. When the flush fails the keys stay untouched; when the update
// fails after it, the old keys remain but their nonces are already flushed. Both return false, and
// the log text tells which step failed.
bool DeviceApi::updateDeviceKeys(const api::DeviceKeys& keys) const {
    // A sensor re-provisioned with new keys would otherwise be refused at its next join for a reused nonce.
    if (!flushDevNonces(keys.dev_eui())) {
        return false;
    }
    api::UpdateDeviceKeysRequest request;
    *request.mutable_device_keys() = keys;
    google::protobuf::Empty response;
    const auto status = impl_->call(&api::DeviceService::Stub::UpdateKeys, request, response,
                                    "Failed to update device keys data: ");
    if (!status.ok()) {
        return false;
    }
    return true;
}

grpc::StatusCode DeviceApi::deleteDeviceKeys(const std::string& devEui) const {
    api::DeleteDeviceKeysRequest request;
    request.set_dev_eui(devEui);
    google::protobuf::Empty response;
    const auto status = impl_->call(&api::DeviceService::Stub::DeleteKeys, request, response,
                                    "Failed to delete device keys: ");
    return status.error_code();
}

// The DevEUI is part of the failure text, which is also part of the key by which repeated lines
// are held back, so one device's failures do not hide another's.
bool DeviceApi::flushDevNonces(const std::string& devEui) const {
    api::FlushDevNoncesRequest request;
    request.set_dev_eui(devEui);
    google::protobuf::Empty response;
    const auto status = impl_->call(&api::DeviceService::Stub::FlushDevNonces, request, response,
                                    "Failed to flush device " + devEui + " nonces: ");
    if (!status.ok()) {
        return false;
    }
    return true;
}

// An empty result means the call failed. A successful response is passed on as received, so the
// caller checks whether it holds an activation.
std::optional<api::GetDeviceActivationResponse> DeviceApi::getDeviceActivation(
    const std::string& devEui) const {
    api::GetDeviceActivationRequest request;
    request.set_dev_eui(devEui);
    api::GetDeviceActivationResponse response;
    const auto status = impl_->call(&api::DeviceService::Stub::GetActivation, request, response,
                                    "Failed to get device activation status: ");
    if (!status.ok()) {
        return std::nullopt;
    }
    return response;
}

// Names the device in the failure text, so repeated failures are throttled per device as in
// flushDevNonces.
grpc::StatusCode DeviceApi::activateDevice(const api::DeviceActivation& activation) const {
    api::ActivateDeviceRequest request;
    *request.mutable_device_activation() = activation;
    google::protobuf::Empty response;
    const auto status = impl_->call(&api::DeviceService::Stub::Activate, request, response,
                                    "Failed to activate device " + activation.dev_eui() + ": ");
    return status.error_code();
}

std::optional<api::GetDeviceQueueItemsResponse> DeviceApi::getDeviceQueueItems(
    const std::string& devEui) const {
    api::GetDeviceQueueItemsRequest request;
    request.set_dev_eui(devEui);
    api::GetDeviceQueueItemsResponse response;
    const auto status = impl_->call(&api::DeviceService::Stub::GetQueue, request, response,
                                    "Failed to get device queue items: ");
    if (!status.ok()) {
        return std::nullopt;
    }
    return response;
}

// The same call as getDeviceQueueItems, but the response is read for its total, not for its items.
std::optional<api::GetDeviceQueueItemsResponse> DeviceApi::getDeviceQueueItemsCount(
    const std::string& devEui) const {
    api::GetDeviceQueueItemsRequest request;
    request.set_dev_eui(devEui);
    request.set_count_only(true);
    api::GetDeviceQueueItemsResponse response;
    const auto status = impl_->call(&api::DeviceService::Stub::GetQueue, request, response,
                                    "Failed to get device queue items count: ");
    if (!status.ok()) {
        return std::nullopt;
    }
    return response;
}

// id is written only on success; on failure it keeps what the caller had in it, so check the code
// before using it.
grpc::StatusCode DeviceApi::enqueueDeviceQueueItem(const api::DeviceQueueItem& item, std::string& id) const {
    api::EnqueueDeviceQueueItemRequest request;
    *request.mutable_queue_item() = item;
    // Items already waiting for the device stay queued, and this one joins them.
    request.set_flush_queue(false);
    impl_->traceRequest("EnqueueDeviceQueueItemRequest", request);
    api::EnqueueDeviceQueueItemResponse response;
    const auto status = impl_->call(&api::DeviceService::Stub::Enqueue, request, response,
                                    "Failed to enqueue device queue item: ");
    if (!status.ok()) {
        return status.error_code();
    }
    impl_->logger().trace() << "Successfully enqueued downlink with ID: " << response.id();
    id = response.id();
    return status.error_code();
}

}  // namespace qim::bridge::core
