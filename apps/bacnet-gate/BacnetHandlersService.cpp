/*
 * Registers the gateway's service handlers with the BACnet library, sets the library's password
 * and network number, and answers ReinitializeDevice with an error reply. The set-up runs as two
 * steps, each under its own guard on device 0. A ReinitializeDevice request later comes in through
 * a plain function, which finds the service through the running manager. The reply is built in a
 * local buffer, network header first, and sent through the datalink.
 */
#include "apps/bacnet-gate/BacnetHandlersService.h"

#include <array>

#include "apps/bacnet-gate/AbsBacnetViewModeService.h"
#include "apps/bacnet-gate/BacnetManager.h"
#include "apps/bacnet-gate/BacnetServiceHandlers.h"
#include "apps/bacnet-gate/DeviceIndexGuard.h"
#include "apps/bacnet-gate/IBacnetManagerHolder.h"
#include "bacnet/stack/Stack.h"

namespace qim::bacnetgate {

namespace {

constexpr std::size_t kReplyBufferSize = bacnet::MAX_PDU;

// The library gets a bare function with no object attached, so the service is looked up at each
// call. Without a running manager or a handlers service the request is dropped with no reply.
void reinitializeDeviceHandler(std::uint8_t* request, std::uint16_t length, bacnet::BACNET_ADDRESS* src,
                               bacnet::BACNET_CONFIRMED_SERVICE_DATA* serviceData) {
    BacnetManager* manager = RunningBacnetManager();
    if (manager != nullptr && manager->handlersService() != nullptr) {
        manager->handlersService()->onReinitializeDevice(request, length, src, serviceData);
    }
}

}  // namespace

BacnetHandlersService::BacnetHandlersService(BacnetManager& manager, foundation::ConfManager& conf)
    : manager_(manager), conf_(conf), logger_(manager.logger().createSubLogger("handlers", 0)) {}

bool BacnetHandlersService::setup() {
    // Both results are taken before they are joined, so a failed registration does not keep the
    // network layer from being configured.
    const bool registered = registerServiceHandlers();
    const bool configured = configureNetworkLayer();
    return registered && configured;
}

bool BacnetHandlersService::registerServiceHandlers() {
    DeviceIndexGuard guard(manager_, 0);
    if (!guard) {
        return false;
    }
    registerGatewayServiceHandlers(manager_.stackCalls().covSubscribeHandler, reinitializeDeviceHandler);
    return true;
}

bool BacnetHandlersService::configureNetworkLayer() {
    DeviceIndexGuard guard(manager_, 0);
    if (!guard) {
        return false;
    }
    // No password: the gateway accepts every DeviceCommunicationControl; the library's own built-in
    // password is never in force.
    bacnet::handler_dcc_password_set(nullptr);
    // The password is already cleared here, so a missing view mode or network number returns false
    // with DeviceCommunicationControl still open.
    AbsBacnetViewModeService* viewMode = manager_.viewModeService();
    const auto network = viewMode != nullptr ? viewMode->gatewayNetwork() : std::nullopt;
    if (!network) {
        return false;
    }
    bacnet::npdu_network_number_set(*network);
    bacnet::npdu_network_number_status_set(1);
    return true;
}

void BacnetHandlersService::onReinitializeDevice(std::uint8_t* /*request*/, std::uint16_t /*length*/,
                                                 bacnet::BACNET_ADDRESS* src,
                                                 bacnet::BACNET_CONFIRMED_SERVICE_DATA* serviceData) {
    using namespace bacnet;
    // The reply needs src as its destination, and the invoke id and priority from serviceData.
    if (src == nullptr || serviceData == nullptr) {
        return;
    }
    std::array<std::uint8_t, kReplyBufferSize> buffer{};
    BACNET_NPDU_DATA npdu;
    // The reply itself awaits no answer, hence false; it goes out at the request's priority.
    npdu_encode_npdu_data(&npdu, false, serviceData->priority);
    BACNET_ADDRESS me;
    datalink_get_my_address(&me);
    const int headerLength =
        bacnet_npdu_encode_pdu(buffer.data(), static_cast<std::uint16_t>(buffer.size()), src, &me, &npdu);
    if (headerLength < 1 || static_cast<std::size_t>(headerLength) > buffer.size()) {
        logger_->error() << "Failed to encode RD reply PDU";
        return;
    }
    // An Error APDU is 2 bytes of header, the service choice and two enumerations: 8 bytes at most.
    std::array<std::uint8_t, 16> apdu{};
    const int apduLength =
        bacerror_encode_apdu(apdu.data(), serviceData->invoke_id, SERVICE_CONFIRMED_REINITIALIZE_DEVICE,
                             ERROR_CLASS_SERVICES, ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED);
    if (apduLength < 1 || static_cast<std::size_t>(apduLength) > apdu.size()) {
        logger_->error() << "Failed to encode RD reply APDU";
        return;
    }
    if (static_cast<std::size_t>(headerLength + apduLength) > buffer.size()) {
        logger_->error() << "RD reply overflowed its buffer";
        return;
    }
    // The APDU starts right behind the network header: with a 6-byte header and a 7-byte APDU,
    // bytes 6 to 12 are filled and 13 are sent.
    std::copy_n(apdu.begin(), apduLength, buffer.begin() + headerLength);
    if (datalink_send_pdu(src, &npdu, buffer.data(), static_cast<unsigned>(headerLength + apduLength)) < 1) {
        logger_->error() << "Failed to send RD reply";
    }
}

}  // namespace qim::bacnetgate
