/*
 * Keeps the node's one datalink in StackContext and puts plain functions in front of it.
 * dlenv_init reads the environment, opens BACnet/IP or MS/TP, describes the link in the Network
 * Port object and only then installs it with datalink_set. The other calls fetch it through
 * datalink_get and forward to it, or fall back to a harmless result when none is installed.
 */
#include "bacnet/stack/datalink/Datalink.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "bacnet/stack/Debug.h"
#include "bacnet/stack/StackContext.h"
#include "bacnet/stack/datalink/BipDatalink.h"
#include "bacnet/stack/datalink/MstpDatalink.h"

namespace bacnet {

void datalink_set(std::shared_ptr<IDatalink> datalink) {
    StackContext::Instance().datalink = std::move(datalink);
}

// Returns a shared reference, so a datalink in use by one call outlives its replacement by
// another.
std::shared_ptr<IDatalink> datalink_get() { return StackContext::Instance().datalink; }

namespace {

// An unset variable and an empty one look the same to the callers.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A number from the environment: the fallback when unset; empty, with an error line naming the
// variable, when it is not a decimal number within min..max.
std::optional<uint32_t> envNumber(const char* name, uint32_t fallback, uint32_t min, uint32_t max) {
    const std::string text = env(name);
    if (text.empty()) {
        return fallback;
    }
    uint32_t value = 0;
    // from_chars skips no blanks, takes no sign for an unsigned value and reports overflow; the
    // end test refuses leftovers. So "19200x", " 1" and "-1" all fail.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        debug_printf(BACNET_DEBUG_ERROR, "dlenv: %s \"%s\" is not a number from %u to %u\n", name,
                     text.c_str(), min, max);
        return std::nullopt;
    }
    return value;
}

bool openMstp() {
    MstpOptions options;
    options.device = env("BACNET_IFACE");
    if (options.device.empty()) {
        debug_printf(BACNET_DEBUG_ERROR, "dlenv: BACNET_IFACE names no serial device for MS/TP\n");
        return false;
    }
    // The full range is let through here because the speeds allowed are a list, not a range;
    // serialLineSpeed decides below.
    const auto baud = envNumber("BACNET_MSTP_BAUD", 38400, 0, UINT32_MAX);
    const auto mac = envNumber("BACNET_MSTP_MAC", 127, 0, kMstpMaxMasterAddress);
    const auto maxMaster = envNumber("BACNET_MAX_MASTER", 127, 0, kMstpMaxMasterAddress);
    const auto maxInfoFrames = envNumber("BACNET_MAX_INFO_FRAMES", 1, 1, 127);
    // Tested after all four are read, so one start names every variable that is wrong.
    if (!baud || !mac || !maxMaster || !maxInfoFrames) {
        return false;
    }
    if (!serialLineSpeed(*baud)) {
        debug_printf(BACNET_DEBUG_ERROR,
                     "dlenv: BACNET_MSTP_BAUD %u is not one of 9600, 19200, 38400, 57600, 76800, 115200\n",
                     *baud);
        return false;
    }
    options.baud = *baud;
    // The narrowing casts lose nothing: envNumber has held these three to 127 at most.
    options.mac = static_cast<uint8_t>(*mac);
    options.maxMaster = static_cast<uint8_t>(*maxMaster);
    options.maxInfoFrames = static_cast<uint8_t>(*maxInfoFrames);
    options.debug = env("BACNET_MSTP_DEBUG") == "1";
    auto mstp = MstpDatalink::Open(options);
    if (!mstp) {
        return false;
    }
    // Must come before the move below, which leaves mstp empty.
    mstp_network_port_init(*mstp);
    debug_printf(BACNET_DEBUG_INFO, "MS/TP: %s at %u bps, MAC %u, Max_Master %u, Max_Info_Frames %u\n",
                 options.device.c_str(), options.baud, options.mac, options.maxMaster, options.maxInfoFrames);
    datalink_set(std::move(mstp));
    return true;
}

}  // namespace

bool dlenv_init() {
    // Comes first so that the messages of the opening itself follow the raised level.
    if (env("BACNET_IP_DEBUG") == "1") {
        debug_level_set(BACNET_DEBUG_DEBUG);
    }
    std::string kind = env("BACNET_DATALINK");
    if (kind.empty()) {
        kind = "bip";
    }
    if (kind == "mstp") {
        return openMstp();
    }
    if (kind != "bip") {
        debug_printf(BACNET_DEBUG_ERROR, "dlenv: datalink \"%s\" is not available\n", kind.c_str());
        return false;
    }
    BipOptions options;
    options.iface = env("BACNET_IFACE");
    const std::string portText = env("BACNET_IP_PORT");
    if (!portText.empty()) {
        // Parsed wider than a port: 70000 is then caught by the range test, where a plain cast
        // would wrap it to 4464.
        unsigned port = 0;
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc() || end != portText.data() + portText.size() || port > 0xFFFF) {
            debug_printf(BACNET_DEBUG_ERROR, "dlenv: BACNET_IP_PORT \"%s\" is not a UDP port\n",
                         portText.c_str());
            return false;
        }
        options.port = static_cast<uint16_t>(port);
    }
    auto bip = BipDatalink::Open(options);
    if (!bip) {
        return false;
    }
    bip_network_port_init(*bip);
    datalink_set(std::move(bip));
    return true;
}

void dlenv_maintenance_timer(uint16_t /*seconds*/) {
    // The node registers with no BBMD, so there is no registration to renew.
}

int datalink_send_pdu(BACNET_ADDRESS* dest, BACNET_NPDU_DATA* /*npdu_data*/, uint8_t* pdu, unsigned pdu_len) {
    auto d = datalink_get();
    if (!d || !dest || !pdu) {
        return -1;
    }
    // The separate npdu_data is not needed: a link that wants a flag reads it from the NPDU's own
    // control octet, as MstpDatalink::sendPdu does.
    return d->sendPdu(*dest, std::span<const uint8_t>(pdu, pdu_len));
}

uint16_t datalink_receive(BACNET_ADDRESS* src, uint8_t* pdu, uint16_t max_pdu, unsigned timeout_ms) {
    auto d = datalink_get();
    if (!d) {
        // Nothing can arrive; still honour the wait so that a loop around this does not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return 0;
    }
    if (!src || !pdu) {
        return 0;
    }
    const int n = d->receive(*src, std::span<uint8_t>(pdu, max_pdu), std::chrono::milliseconds(timeout_ms));
    // Set on each call, so a timeout or a wake puts back the default of true and no earlier
    // unicast lingers.
    StackContext::Instance().receivedBroadcast = n <= 0 || d->lastReceiveBroadcast();
    // Errors and timeouts both become 0 for the caller, whose return type has no room for a
    // negative value.
    return n > 0 ? static_cast<uint16_t>(n) : 0;
}

void datalink_wake() {
    if (auto d = datalink_get()) {
        d->wake();
    }
}

void datalink_get_my_address(BACNET_ADDRESS* my_address) {
    if (!my_address) return;
    auto d = datalink_get();
    *my_address = d ? d->myAddress() : BacnetAddress{};
}

void datalink_get_broadcast_address(BACNET_ADDRESS* dest) {
    if (!dest) return;
    auto d = datalink_get();
    if (d) {
        *dest = d->broadcastAddress();
    } else {
        *dest = BacnetAddress{};
        // Network 65535 makes the address a global broadcast even with no link to give a MAC.
        dest->net = BACNET_BROADCAST_NETWORK;
    }
}

void datalink_maintenance_timer(uint16_t seconds) {
    if (auto d = datalink_get()) {
        d->maintenanceTimer(seconds);
    }
}

// Drops only the context's reference: a call still running on the datalink keeps it open until
// that call returns.
void datalink_cleanup() { datalink_set(nullptr); }

void address_init() {}

}  // namespace bacnet
